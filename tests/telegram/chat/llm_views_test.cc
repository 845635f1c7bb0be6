/*
 * Calls the panel's view builders directly with small hand-made lists and compares their text and
 * button rows, with no bot or host in between. Two factory functions fill channels and models with
 * defaults, so a test spells out just the fields it is about, and pairs() turns a built keyboard
 * into plain pairs that compare with ==. The later tests cover what surrounds the views: the
 * length limit on the text, the update sent by a toggle, and the wording chosen from a test or
 * sync result. The tests share only constants and helpers, so they can run in any order.
 */
#include "telegram/chat/llm_views.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "telegram/chat/callback_refs.h"
#include "telegram/chat/keyboard_rows.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;

// The id stays 0 because only the route lookup needs it; RoutesView sets it by hand. An absent
// state and an empty one are different inputs, and ModelListTextAndMarkers passes both.
LLMModelView model(std::string key, bool enabled = true, std::optional<std::string> state = {},
                   uint64_t channel = 1, std::string channelName = "main") {
  return {.id = 0, .channelID = channel, .channelName = std::move(channelName), .modelKey = std::move(key),
          .enabled = enabled, .state = std::move(state)};
}

// modelCount is fixed at 2 whatever models a test passes along, so "2 模型" and "Models: 2" in the
// expected texts come from this field and not from counting a list.
LLMChannelView channel(uint64_t id, std::string name, bool enabled = true, std::optional<std::string> state = {}) {
  return {.id = id, .name = std::move(name), .provider = "openai", .protocol = "chat", .apiBase = "https://api.x",
          .enabled = enabled, .modelCount = 2, .state = std::move(state)};
}

// Counts characters, not bytes: "通a" is 4 bytes and gives 2. The minimum step of 1 keeps the loop
// moving even if a decoded length were 0.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += std::max<size_t>(1, base::decodeRune(s, i).len);
  return n;
}

using testsupport::repeat;

// Bottom row of the model list: a link to each of the other four views, none to the list itself.
const std::vector<std::pair<std::string, std::string>> kModelsViewRow = {
    {"📡 渠道", "models_view:channels"},
    {"🛣 用途路由", "models_view:routes"},
    {"📋 用途分配", "models_view:assignments"},
    {"🩺 健康", "models_view:health"}};

// Names must match exactly. A capital letter or a trailing space already makes a name unknown, and
// unknown or empty names select the model list.
TEST(LLMViewsTest, ViewByName) {
  struct Case {
    std::string name;
    ModelsPanelView view;
  } cases[] = {
      {"health", ModelsPanelView::Health},         {"routes", ModelsPanelView::Routes},
      {"channels", ModelsPanelView::Channels},     {"assignments", ModelsPanelView::Assignments},
      {"models", ModelsPanelView::Models},         {"", ModelsPanelView::Models},
      {"Health", ModelsPanelView::Models},         {"channels ", ModelsPanelView::Models},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modelsPanelViewByName(c.name), c.view);
  }
}

// The JSON lists its keys in a different order from the expected lines, and "extra" has no line of
// its own, so it is dropped.
TEST(LLMViewsTest, HealthViewPrintsPresentKeysInFixedOrder) {
  Json overview = Json::parse(R"({"avg_latency_ms_24h": 0.5, "calls_24h": 1000000, "models": 12,
      "channels": 3, "healthy_models": 10, "cooling_models": 2, "success_24h": "99%", "extra": 1})");
  panelView v = healthView(overview);
  // Numbers print in short form, so 12 stays 12 but 1000000 becomes 1e+06. The string "99%" is
  // printed as it is, and only the latency line gets a unit.
  EXPECT_EQ(v.text,
            "🩺 **LLM 健康概览**\n\n渠道: 3\n模型: 12\n健康模型: 10\n冷却模型: 2\n"
            "24h 调用: 1e+06\n24h 成功: 99%\n24h 平均延迟: 0.5ms\n");
  buttonPairs want = {
      {{"🔄 重置健康", "llm_reset_health"}},
      {{"🧠 模型列表", "models_view:models"},
       {"📡 渠道", "models_view:channels"},
       {"🛣 用途路由", "models_view:routes"},
       {"📋 用途分配", "models_view:assignments"}},
      {{"📋 用途分配", "models_view:assignments"}},
  };
  EXPECT_EQ(pairs(v.rows), want);

  // Absent keys leave no line, and a boolean prints as a word. The array and the null below give
  // the bare header instead of an error.
  EXPECT_EQ(healthView(Json::parse(R"({"routes": true})")).text, "🩺 **LLM 健康概览**\n\n路由: true\n");
  EXPECT_EQ(healthView(Json::parse("[1,2]")).text, "🩺 **LLM 健康概览**\n\n");
  EXPECT_EQ(healthView(Json()).text, "🩺 **LLM 健康概览**\n\n");
}

// 17 models at 8 a page make pages of 8, 8 and 1. The input runs from m17 down to m01, so the
// expected first and last keys hold only if the builder sorts before it cuts out a page.
TEST(LLMViewsTest, ModelListPaging) {
  std::vector<LLMModelView> models;
  for (int i = 17; i >= 1; --i) models.push_back(model(fmt::format("m{:02}", i)));  // given in reverse
  struct Case {
    // The page asked for; shown is the page after clamping to 0..2. So 9 becomes 2 and -1 becomes
    // 0, and the buttons are built from the clamped page.
    int64_t page;
    int shown;
    std::string first, last;  // first and last model line keys
    // The first page has no back button and the last no forward button. The counter sits between
    // them and does nothing when pressed.
    std::vector<std::pair<std::string, std::string>> nav;
  } cases[] = {
      {0, 0, "m01", "m08", {{"1/3", "noop"}, {"➡️ 下一页", "models_page:models:1"}}},
      {1, 1, "m09", "m16",
       {{"⬅️ 上一页", "models_page:models:0"}, {"2/3", "noop"}, {"➡️ 下一页", "models_page:models:2"}}},
      {2, 2, "m17", "m17", {{"⬅️ 上一页", "models_page:models:1"}, {"3/3", "noop"}}},
      {9, 2, "m17", "m17", {{"⬅️ 上一页", "models_page:models:1"}, {"3/3", "noop"}}},
      {-1, 0, "m01", "m08", {{"1/3", "noop"}, {"➡️ 下一页", "models_page:models:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(clampModelPage(c.page, models.size()), c.shown);
    panelView v = modelListView(models, {}, c.page);
    // The line break right after "@ main" matters: it shows that a model without a state gets no
    // bracket.
    EXPECT_NE(v.text.find("✅ " + c.first + " @ main\n"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("✅ " + c.last + " @ main\n"), std::string::npos) << v.text;
    size_t lines = std::count(v.text.begin(), v.text.end(), '\n') - 3;  // minus the header's three
    EXPECT_EQ(lines, c.shown == 2 ? 1u : 8u);
    EXPECT_EQ(pairs(v.rows), (buttonPairs{c.nav, kModelsViewRow}));
  }
}

// A disabled model shows ⬜ and hides its state, as h-off does although it is cooling. For enabled
// models "healthy", an empty state and an absent one look alike; other states are printed in
// brackets, and an unknown one gets ❔. The name after @ is the model's own channelName: channel 1
// is called "a" here, yet the lines say "main".
TEST(LLMViewsTest, ModelListTextAndMarkers) {
  std::vector<LLMChannelView> channels = {channel(1, "a"), channel(2, "b", false), channel(3, "c")};
  std::vector<LLMModelView> models = {
      model("a-healthy", true, "healthy"),  model("b-absent", true),
      model("c-empty", true, ""),           model("d-cool", true, "cooling", 2, "b"),
      model("e-degraded", true, "degraded"), model("f-disabled", true, "disabled"),
      model("g-odd", true, "warming"),       model("h-off", false, "cooling"),
  };
  panelView v = modelListView(models, channels, 0);
  EXPECT_EQ(v.text,
            "🧠 **模型与渠道**\n渠道 3 个（启用 2）· 模型 8 个\n\n"
            "✅ a-healthy @ main\n"
            "✅ b-absent @ main\n"
            "✅ c-empty @ main\n"
            "🌡 d-cool @ b [cooling]\n"
            "🟡 e-degraded @ main [degraded]\n"
            "⛔ f-disabled @ main [disabled]\n"
            "❔ g-odd @ main [warming]\n"
            "⬜ h-off @ main\n");

  // Page 3 of an empty list is clamped to the first page, and the counter reads 1/1, so there is
  // one page even with no models.
  panelView empty = modelListView({}, {}, 3);
  EXPECT_EQ(empty.text, "🧠 **模型与渠道**\n渠道 0 个（启用 0）· 模型 0 个\n\n暂无已配置的模型\n");
  EXPECT_EQ(pairs(empty.rows), (buttonPairs{{{"1/1", "noop"}}, kModelsViewRow}));
}

// Rows are sorted by id as a number: 3, 7, 12, where sorting as text would put 12 first. The state
// "healthy" is left out of the line while "degraded" is shown. The long name is cut on its button
// only; the text keeps all 40 characters.
TEST(LLMViewsTest, ChannelsViewTextAndButtons) {
  std::string name40 = repeat("x", 40);
  panelView v = channelsView({channel(12, "slow", false, "degraded"), channel(3, "fast", true, "healthy"),
                              channel(7, name40)});
  EXPECT_EQ(v.text,
            "📡 **LLM 渠道**\n\n"
            "✅ #3 fast (openai) — 2 模型\n"
            "✅ #7 " + name40 + " (openai) — 2 模型\n"
            "⬜ #12 slow (openai) — 2 模型 [degraded]\n");
  buttonPairs want = {
      {{"#3 fast", "llm_channel:3"}},
      {{"#7 " + repeat("x", 26) + "…", "llm_channel:7"}},  // "#7 " + 26 = 29 characters
      {{"#12 slow", "llm_channel:12"}},
      {{"🧠 模型列表", "models_view:models"},
       {"🛣 用途路由", "models_view:routes"},
       {"📋 用途分配", "models_view:assignments"},
       {"🩺 健康", "models_view:health"}},
  };
  EXPECT_EQ(pairs(v.rows), want);

  EXPECT_EQ(channelsView({}).text, "📡 **LLM 渠道**\n\n暂无渠道\n");
  // Just the row of links to the other views.
  EXPECT_EQ(channelsView({}).rows.size(), 1u);
}

// The limit is 30 characters including the "#1 " prefix, not bytes: 27 CJK characters make a label
// of 84 bytes that is still kept whole. A cut label is 29 characters and "…", so it is 30 long
// again.
TEST(LLMViewsTest, ChannelButtonKeepsThirtyCharactersAndCutsLonger) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {repeat("通", 27), "#1 " + repeat("通", 27)},             // 30 characters: whole
      {repeat("通", 28), "#1 " + repeat("通", 26) + "…"},       // 31: first 29 and "…"
      {"", "#1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panelView v = channelsView({channel(1, c.name)});
    EXPECT_EQ(v.rows[0][0].Text, c.text);
  }
}

TEST(LLMViewsTest, ChannelDetail) {
  LLMChannelView ch = channel(5, "primary", true, "healthy");
  // "other" belongs to channel 6 and must be filtered out. The remaining three keep the given
  // order, unlike in the model list. "Models: 2" above them is the channel's own modelCount.
  std::vector<LLMModelView> models = {
      model("z-model", true, "cooling", 5), model("other", true, {}, 6),
      model("a-model", false, {}, 5), model("h-model", true, "healthy", 5)};
  panelView v = channelDetailView(ch, models);
  EXPECT_EQ(v.text,
            "✅ **渠道 #5: primary**\n"
            "Provider: openai | Protocol: chat\n"
            "API Base: https://api.x\n"
            "State: healthy\n"
            "Models: 2\n\n"
            "  ✅ z-model [cooling]\n"
            "  ⬜ a-model\n"
            "  ✅ h-model\n");
  buttonPairs want = {
      {{"⏸ 禁用渠道", "llm_toggle_channel:5"}, {"🧪 测试", "llm_test:5"}, {"🔄 同步模型", "llm_sync:5"}},
      {{"⬅️ 返回渠道列表", "models_view:channels"}, {"🩺 健康", "models_view:health"}},
  };
  EXPECT_EQ(pairs(v.rows), want);

  // The largest 64-bit id has 20 digits and so gives the longest callback data: with the 19 bytes
  // of "llm_toggle_channel:" that makes 39 bytes. This channel also has no state, so the State
  // line has to disappear.
  LLMChannelView off = channel(18446744073709551615u, "off", false);
  panelView w = channelDetailView(off, {});
  EXPECT_EQ(w.text.find("State:"), std::string::npos);
  EXPECT_EQ(w.rows[0][0].Text, "⬜ 启用渠道");
  for (const auto& b : w.rows[0]) EXPECT_LE(b.CallbackData.size(), kMaxCallbackDataBytes) << b.CallbackData;
  EXPECT_EQ(w.rows[0][0].CallbackData, "llm_toggle_channel:18446744073709551615");
}

// A name found by id wins over the candidate's own modelKey, so "ignored" is not shown. If the
// lookup finds nothing or an empty name, the number is shown, even when a modelKey is present, as
// with id 8. The modelKey counts only without an id. With neither, or with an unknown type such as
// "pool", the raw type is printed.
TEST(LLMViewsTest, DescribeRouteTarget) {
  std::map<uint64_t, std::string> names = {{1, "alpha"}, {2, ""}};
  std::map<uint64_t, std::string> keys = {{7, "gpt-x"}, {8, ""}};
  struct Case {
    LLMRouteCandidate c;
    std::string text;
  } cases[] = {
      {{.targetType = "group", .groupID = 3}, "分组 #3"},
      {{.targetType = "group"}, "group"},
      {{.targetType = "model", .channelModelID = 7, .modelKey = "ignored"}, "模型 gpt-x"},
      {{.targetType = "model", .channelModelID = 8, .modelKey = "fallback"}, "模型 #8"},
      {{.targetType = "model", .channelModelID = 9}, "模型 #9"},
      {{.targetType = "model", .modelKey = "by-key"}, "模型 by-key"},
      {{.targetType = "model"}, "model"},
      {{.targetType = "channel", .channelID = 1}, "渠道 alpha"},
      {{.targetType = "channel", .channelID = 2}, "渠道 #2"},
      {{.targetType = "channel", .channelID = 4}, "渠道 #4"},
      {{.targetType = "channel"}, "channel"},
      {{.targetType = "pool", .groupID = 3, .channelID = 1}, "pool"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describeRouteTarget(c.c, names, keys), c.text);
  }
}

TEST(LLMViewsTest, RoutesView) {
  // Given as summary, chat but expected as chat, summary: routes are sorted by purpose. Candidates
  // are not sorted by position, so #2 stays ahead of #1. A disabled candidate gets ✗ in place of
  // the dot.
  std::vector<LLMRouteView> routes = {
      {.purpose = "summary", .enabled = false, .candidates = {{.position = 1, .targetType = "group", .groupID = 2,
                                                               .enabled = true}}},
      {.purpose = "chat",
       .enabled = true,
       .candidates = {{.position = 2, .targetType = "channel", .channelID = 1, .enabled = false},
                      {.position = 1, .targetType = "model", .channelModelID = 10, .enabled = true}}},
  };
  std::vector<LLMChannelView> channels = {channel(1, "alpha")};
  LLMModelView m = model("gpt-x");
  // Must equal the candidate's channelModelID, or the target would read 模型 #10 instead of the key.
  m.id = 10;
  panelView v = routesView(routes, channels, {m});
  EXPECT_EQ(v.text,
            "🛣 **用途路由**\n共 2 条用途\n\n"
            "✅ **chat**\n"
            "    ✗ #2 渠道 alpha\n"
            "    · #1 模型 gpt-x\n"
            "\n"
            "⬜ **summary**\n"
            "    · #1 分组 #2\n"
            "\n");
  // The button of the view being shown stays in place but carries "noop", so pressing it loads
  // nothing.
  buttonPairs want = {
      {{"📦 模型列表", "models_view:models"}},
      {{"🛣 用途路由", "noop"}},
      {{"📡 渠道", "models_view:channels"}},
      {{"📋 用途分配", "models_view:assignments"}, {"🩺 健康", "models_view:health"}},
  };
  EXPECT_EQ(pairs(v.rows), want);

  // Without the lookups the targets fall back to their numbers.
  EXPECT_NE(routesView(routes, {}, {}).text.find("    ✗ #2 渠道 #1\n    · #1 模型 #10\n"), std::string::npos);
  EXPECT_EQ(routesView({}, {}, {}).text, "🛣 **用途路由**\n共 0 条用途\n\n暂无用途路由配置\n");
}

// Sorted by purpose, so chat, embed, vision. 🔄 marks streaming, and "embed" has no fallback and
// therefore no ↳ line. Configurations 9 and 4 are not listed and show as numbers; configuration 2
// is listed but disabled, which is noted behind its name.
TEST(LLMViewsTest, AssignmentsView) {
  std::vector<ModelAssignmentInfo> assignments = {
      {.purpose = "vision", .modelConfigID = 9, .fallbackID = 4, .useStreaming = false, .enabled = false},
      {.purpose = "chat", .modelConfigID = 1, .fallbackID = 2, .useStreaming = true, .enabled = true},
      {.purpose = "embed", .modelConfigID = 2, .enabled = true},
  };
  std::vector<ModelConfigInfo> configs = {
      {.id = 1, .provider = "openai", .modelID = "gpt-4o", .enabled = true},
      {.id = 2, .provider = "local", .modelID = "qwen", .enabled = false},
  };
  panelView v = assignmentsView(assignments, configs);
  EXPECT_EQ(v.text,
            "📋 **用途分配**\n共 3 条分配\n\n"
            "✅ **chat** 🔄\n   → openai/gpt-4o\n   ↳ local/qwen (禁用)\n\n"
            "✅ **embed**\n   → local/qwen (禁用)\n\n"
            "⬜ **vision**\n   → 模型 #9\n   ↳ 模型 #4\n\n");
  buttonPairs want = {
      {{"📦 模型列表", "models_view:models"}},
      {{"🛣 用途路由", "models_view:routes"}, {"📡 渠道", "models_view:channels"}, {"📋 用途分配", "noop"}},
  };
  EXPECT_EQ(pairs(v.rows), want);
  EXPECT_EQ(assignmentsView({}, {}).text, "📋 **用途分配**\n共 0 条分配\n\n暂无用途分配配置\n");
}

// More than 3800 bytes trigger the limit, but the cut itself counts characters. 2000 CJK
// characters are 6000 bytes, so they get the suffix, yet nothing is removed and no "…" appears. An
// emoji takes two UTF-16 units, so 4000 units end the kept part after 2000 of them. Each invalid
// byte becomes one U+FFFD, so 3900 of them are cut to 3800.
TEST(LLMViewsTest, TextLimit) {
  const std::string suffix = "\n…（过长截断）";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly 3800 bytes", std::string(3800, 'a'), std::string(3800, 'a')},
      {"3801 bytes of ASCII", std::string(3801, 'a'), std::string(3800, 'a') + "…" + suffix},
      {"5000 bytes of ASCII", std::string(5000, 'a'), std::string(3800, 'a') + "…" + suffix},
      {"2000 CJK characters: long in bytes, kept whole", repeat("中", 2000), repeat("中", 2000) + suffix},
      {"3801 CJK characters", repeat("中", 3801), repeat("中", 3800) + "…" + suffix},
      // Characters outside the BMP count two UTF-16 units at Telegram: the kept
      // part stops at 4000 units.
      {"3000 emoji", repeat("😀", 3000), repeat("😀", 2000) + "…" + suffix},
      {"invalid bytes count as characters", std::string(3900, '\xff'),
       repeat("\uFFFD", 3800) + "…" + suffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyPanelTextLimit(c.text), c.want);
  }
}

// The channel list is cut; the model list and the health view are not, however long they get. Each
// channel line has over 50 characters, so 200 of them far exceed the limit.
TEST(LLMViewsTest, LimitAppliesToListViewsOnly) {
  std::vector<LLMChannelView> many;
  for (uint64_t i = 1; i <= 200; ++i) many.push_back(channel(i, "channel-with-a-rather-long-name"));
  panelView v = channelsView(many);
  EXPECT_TRUE(v.text.ends_with("…\n…（过长截断）"));
  EXPECT_EQ(runes(v.text), 3800u + 1 + runes("\n…（过长截断）"));
  EXPECT_EQ(v.rows.size(), 201u);  // the keyboard is never cut

  // One page holds 8 of these models, so 8 keys of 600 bytes give at least 4800 bytes, past the
  // point where the channel list would be cut.
  std::vector<LLMModelView> models(40, model(repeat("k", 600)));
  panelView m = modelListView(models, {}, 0);
  EXPECT_GT(m.text.size(), 3800u);
  EXPECT_FALSE(m.text.ends_with("（过长截断）"));

  Json big = {{"channels", std::string(5000, 'c')}};
  EXPECT_FALSE(healthView(big).text.ends_with("（过长截断）"));
}

TEST(LLMViewsTest, ToggleInputCarriesOnlyNameAndNewState) {
  LLMChannelView ch = channel(4, "backup", false);
  // Set to a value that must not turn up in the update: the expected JSON has an empty protocol.
  ch.protocol = "anthropic";
  Json got = Json::parse(pluginsdk::toJSON(toggleChannelInput(ch)).dump());
  // The whole object is compared, so a field that is added to or dropped from the serialized input
  // fails here too, not just a wrong value.
  Json want = Json::parse(R"({"name": "backup", "provider": "", "protocol": "", "api_base": "", "api_key": "",
      "enabled": true, "auto_health_enabled": null, "health_check_interval_seconds": 0,
      "health_check_timeout_seconds": 0, "connect_timeout_seconds": null, "first_token_timeout_seconds": null,
      "read_idle_timeout_seconds": null, "total_timeout_seconds": null, "extra": null, "group_ids": null})");
  EXPECT_EQ(got, want);
  // The input carries the opposite of the channel's current state, while toggleChannelAnswer takes
  // the new state.
  EXPECT_EQ(toggleChannelInput(channel(4, "x", true)).enabled, false);
  EXPECT_EQ(toggleChannelAnswer(true), "✅ 渠道已启用");
  EXPECT_EQ(toggleChannelAnswer(false), "⏸ 渠道已禁用");

  std::vector<LLMChannelView> list = {channel(1, "a"), channel(4, "b")};
  // The result points into the list passed in, so it is valid only as long as that list lives and
  // is not resized. An id that is not found gives null.
  EXPECT_EQ(findChannel(list, 4), &list[1]);
  EXPECT_EQ(findChannel(list, 5), nullptr);
}

// Types are checked strictly. Only a boolean true counts as passed, and then the error is ignored;
// a failure is reported only with a non-empty error string. Everything else, including the string
// "true" and results that are not objects, gets the neutral text.
TEST(LLMViewsTest, TestAndSyncAnswers) {
  struct Case {
    std::string result, answer;
  } tests[] = {
      {R"({"ok": true, "error": "ignored"})", "✅ 渠道测试通过"},
      {R"({"ok": false, "error": "timeout"})", "❌ 测试失败: timeout"},
      {R"({"ok": "true"})", "✅ 渠道测试完成"},
      {R"({"ok": false, "error": ""})", "✅ 渠道测试完成"},
      {R"({"error": 5})", "✅ 渠道测试完成"},
      {"null", "✅ 渠道测试完成"},
      {R"("ok")", "✅ 渠道测试完成"},
  };
  for (const auto& c : tests) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(testChannelAnswer(Json::parse(c.result)), c.answer);
  }

  // Only a number above zero counts as a find; its text names the number and asks for no redraw.
  // Zero, a negative number, the string "3", a missing key or an array all give the plain text
  // with redraw set, which makes the panel draw the channel's detail page again.
  struct Sync {
    std::string result, answer;
    bool redraw;
  } syncs[] = {
      {R"({"discovered_models": 3})", "✅ 发现 3 个模型", false},
      {R"({"discovered_models": 2.5})", "✅ 发现 2.5 个模型", false},
      {R"({"discovered_models": 1000000})", "✅ 发现 1e+06 个模型", false},
      {R"({"discovered_models": 0})", "✅ 模型同步完成", true},
      {R"({"discovered_models": -1})", "✅ 模型同步完成", true},
      {R"({"discovered_models": "3"})", "✅ 模型同步完成", true},
      {R"({})", "✅ 模型同步完成", true},
      {"[3]", "✅ 模型同步完成", true},
  };
  for (const auto& s : syncs) {
    SCOPED_TRACE(s.result);
    syncAnswer a = syncChannelAnswer(Json::parse(s.result));
    EXPECT_EQ(a.text, s.answer);
    EXPECT_EQ(a.redraw, s.redraw);
  }
}

}  // namespace
}  // namespace telegram
