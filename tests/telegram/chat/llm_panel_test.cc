// The LLM management panel through the real binary: "/models" and "/llm"
// open it, its buttons edit the same message into each view, the channel
// actions answer the press, and every failing host call shows its text.
#include "telegram/chat/llm_panel.h"

#include <gtest/gtest.h>

#include "telegram/chat/press_rig.h"

namespace telegram {
namespace {

using testsupport::HostAnswer;

constexpr int64_t kLLMChat = -7;

// Two channels and 17 models, with routes, configurations and assignments.
struct panelData {
  // Id 2 comes first and is the disabled one, so channels[0] is the channel that the first toggle
  // enables. The modelCount values 1 and 16 agree with how the constructor hands out the models.
  std::vector<LLMChannelView> channels = {
      {.id = 2, .name = "local", .provider = "ollama", .protocol = "openai", .apiBase = "http://gpu:11434",
       .enabled = false, .modelCount = 1, .state = "cooling"},
      {.id = 1, .name = "openai-main", .provider = "openai", .protocol = "openai", .apiBase = "https://api.example",
       .enabled = true, .modelCount = 16},
  };
  std::vector<LLMModelView> models;
  // Model 3 exists, so its target can show a key; channel 9 does not, so that target falls back to
  // its number. One enabled and one disabled route, and one disabled candidate, bring out both
  // markers.
  std::vector<LLMRouteView> routes = {
      {.purpose = "chat", .enabled = true,
       .candidates = {{.position = 1, .targetType = "model", .channelModelID = 3, .enabled = true},
                      {.position = 2, .targetType = "channel", .channelID = 9, .enabled = false}}},
      {.purpose = "agent", .enabled = false, .candidates = {{.position = 1, .targetType = "group", .groupID = 4}}},
  };
  std::vector<ModelConfigInfo> configs = {{.id = 1, .provider = "openai", .modelID = "gpt", .enabled = true}};
  Json overview = {{"channels", 2}, {"models", 17}, {"calls_24h", 1200000}, {"avg_latency_ms_24h", 0.5}};
  // Configuration 1 is listed above and fallback 5 is not, so one assignment shows a resolved name
  // next to a bare number.
  std::vector<ModelAssignmentInfo> assignments = {
      {.id = 1, .purpose = "chat", .modelConfigID = 1, .fallbackID = 5, .useStreaming = true, .enabled = true}};

  // Ids rise while keys fall: i = 0 gives id 1 with key m-16 on channel 2, and i = 16 gives id 17
  // with key m-00 on channel 1. A list shown in input order would start with the wrong key.
  // Disabled models (i = 0, 5, 10, 15) and degraded ones (i = 0, 3, 6, ...) overlap at 0 and 15.
  panelData() {
    for (int i = 0; i < 17; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "m-%02d", 16 - i);  // listed out of order
      uint64_t channel = i == 0 ? 2 : 1;
      models.push_back({.id = static_cast<uint64_t>(i + 1), .channelID = channel,
                        .channelName = channel == 2 ? "local" : "openai-main", .modelKey = key,
                        .enabled = i % 5 != 0, .state = i % 3 == 0 ? std::optional<std::string>("degraded")
                                                                   : std::nullopt});
    }
  }
  // The expected views are built from these same members. Once a press has changed the host, a
  // test must read the changed row from rig.model instead, as ChannelActions does.
  void fill(HostModel& m) const {
    for (const auto& c : channels) m.addChannel(c);
    for (const auto& x : models) m.addModel(x);
    for (const auto& r : routes) m.addRoute(r);
    for (const auto& c : configs) m.addModelConfig(c);
    for (const auto& a : assignments) m.addAssignment(a);
    m.setOverview(overview);
  }
  // Keeps the order of models, because the detail page lists them as given. For channel 2 the
  // result is the single model m-16.
  std::vector<LLMModelView> modelsOf(uint64_t channel) const {
    std::vector<LLMModelView> out;
    for (const auto& x : models) {
      if (x.channelID == channel) out.push_back(x);
    }
    return out;
  }
};

// Compares the newest edit of one message with a view built in the test. The ASSERT leaves only
// this helper, so it guards the dereferences below while the calling test goes on.
void expectView(const PressRig& rig, int64_t messageID, const panelView& want) {
  auto edit = rig.lastEdit(messageID);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->text, rendered(want.text));
  EXPECT_EQ(keyboardPairs(edit->keyboard), pairs(want.rows));
}

TEST(LLMPanelEndToEnd, CommandsOpenTheModelListAndTheHealthView) {
  panelData d;
  PressRig rig;
  d.fill(*rig.model);
  rig.begin();
  rig.command(kLLMChat, "/models");
  EXPECT_EQ(rig.lastSent().text, rendered(modelListView(d.models, d.channels, 0).text));
  EXPECT_EQ(keyboardPairs(rig.lastSent().keyboard), pairs(modelListView(d.models, d.channels, 0).rows));
  // The first page: models by key, 8 of them, and the counter 1/3.
  EXPECT_NE(rig.lastSent().text.find("m-00"), std::string::npos);
  // Callback data counts pages from 0 and the counter from 1, so the next button on page 1/3
  // carries 1.
  EXPECT_EQ(keyboardPairs(rig.lastSent().keyboard)[0].back(), (std::pair<std::string, std::string>{"➡️ 下一页",
                                                                                                 "models_page:models:1"}));
  // Upper case, because the command has to match whatever its case.
  rig.command(kLLMChat, "/LLM");
  EXPECT_EQ(rig.lastSent().text, rendered("🩺 **LLM 健康概览**\n\n渠道: 2\n模型: 17\n24h 调用: 1.2e+06\n"
                                          "24h 平均延迟: 0.5ms\n"));
  // An empty overview is enough here: the health keyboard does not depend on the figures.
  EXPECT_EQ(keyboardPairs(rig.lastSent().keyboard), pairs(healthView(Json()).rows));
}

TEST(LLMPanelEndToEnd, ButtonsEditThePanelIntoEachView) {
  panelData d;
  PressRig rig;
  d.fill(*rig.model);
  rig.begin();
  int64_t panel = rig.command(kLLMChat, "/models");
  // An answer of nullopt means the press is answered without text. Switching the view shows a
  // text; paging and opening a channel do not.
  struct Case {
    std::string data;
    panelView want;
    std::optional<std::string> answer;
  };
  const LLMChannelView& local = d.channels[0];
  // With 17 models the last page is 2, so page 9 is clamped to it. "models_page:2" has no view
  // name and yields page 0 of the model list, not page 2. The health view ignores its page number,
  // and an unknown view name falls back to the model list.
  const Case cases[] = {
      {"models_page:models:2", modelListView(d.models, d.channels, 2), std::nullopt},
      {"models_page:models:9", modelListView(d.models, d.channels, 2), std::nullopt},
      {"models_page:2", modelListView(d.models, d.channels, 0), std::nullopt},
      {"models_page:health:3", healthView(d.overview), std::nullopt},
      {"models_view:channels", channelsView(d.channels), "已切换视图"},
      {"models_view:routes", routesView(d.routes, d.channels, d.models), "已切换视图"},
      {"models_view:assignments", assignmentsView(d.assignments, d.configs), "已切换视图"},
      {"models_view:whatever", modelListView(d.models, d.channels, 0), "已切换视图"},
      {"llm_channel:2", channelDetailView(local, d.modelsOf(2)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto a = rig.press(kLLMChat, panel, c.data, "panel");
    EXPECT_EQ(a.text, c.answer);
    expectView(rig, panel, c.want);
  }
  EXPECT_EQ(rig.api.requests("sendMessage").size(), 1u) << "every view went into the same message";
}

// The steps share one host model and build on each other, so their order matters: the second
// toggle undoes the first, and the edit counts add up. Channel 1 is set up to fail its test and to
// discover 3 models; channel 2 keeps the defaults, a passing test and nothing discovered.
TEST(LLMPanelEndToEnd, ChannelActions) {
  panelData d;
  PressRig rig;
  d.fill(*rig.model);
  rig.model->setChannelTest(1, false, "upstream 401");
  rig.model->setDiscovered(1, 3);
  rig.begin();
  const int64_t panel = 77;

  // Toggling the disabled channel: the update carries only its name and the
  // new state; the detail page is redrawn.
  EXPECT_EQ(rig.press(kLLMChat, panel, "llm_toggle_channel:2").text, "✅ 渠道已启用");
  ASSERT_EQ(rig.paramsOf("llm.channel.update").size(), 1u);
  Json update = rig.paramsOf("llm.channel.update")[0];
  EXPECT_EQ(update["id"], 2);
  EXPECT_EQ(update["name"], "local");
  EXPECT_EQ(update["enabled"], true);
  // The listed channel has provider "ollama", yet the update sends an empty string: the listed
  // values are not copied into it.
  EXPECT_EQ(update["provider"], "");
  EXPECT_TRUE(update["group_ids"].is_null());
  EXPECT_TRUE(rig.model->channel(2)->enabled);
  // The page shows the channel as the host lists it after the update.
  expectView(rig, panel, channelDetailView(*rig.model->channel(2), d.modelsOf(2)));
  EXPECT_EQ(keyboardPairs(rig.lastEdit(panel)->keyboard)[0][0].first, "⏸ 禁用渠道");

  // The new state comes from the host's current row, not from the button, so the same callback
  // data now disables the channel.
  EXPECT_EQ(rig.press(kLLMChat, panel, "llm_toggle_channel:2").text, "⏸ 渠道已禁用");
  // One edit per toggle. The same count after the test and sync presses below shows that those
  // drew nothing.
  EXPECT_EQ(rig.edits(panel).size(), 2u);

  // Test and a sync that found models leave the panel alone.
  EXPECT_EQ(rig.press(kLLMChat, panel, "llm_test:1").text, "❌ 测试失败: upstream 401");
  EXPECT_EQ(rig.press(kLLMChat, panel, "llm_test:2").text, "✅ 渠道测试通过");
  EXPECT_EQ(rig.press(kLLMChat, panel, "llm_sync:1").text, "✅ 发现 3 个模型");
  EXPECT_EQ(rig.edits(panel).size(), 2u);
  EXPECT_EQ(rig.paramsOf("llm.channel.test")[0], (Json{{"id", 1}}));
  // A sync without new models redraws the detail page.
  EXPECT_EQ(rig.press(kLLMChat, panel, "llm_sync:2").text, "✅ 模型同步完成");
  expectView(rig, panel, channelDetailView(*rig.model->channel(2), d.modelsOf(2)));

  EXPECT_EQ(rig.press(kLLMChat, panel, "llm_toggle_channel:99").text, "❌ 渠道不存在");

  // The health reset reports the counts and redraws the health view.
  EXPECT_EQ(rig.press(kLLMChat, panel, "llm_reset_health").text, "✅ 重置完成: 模型 17, 渠道 2");
  expectView(rig, panel, healthView(d.overview));
  EXPECT_EQ(rig.model->callCount("llm.health.reset"), 1u);
}

TEST(LLMPanelEndToEnd, HostFailuresShowTheirTexts) {
  struct Case {
    std::string fail, data;
    std::string wantText;                  // the panel's text after the press ("": untouched)
    std::optional<std::string> wantAnswer;
  };
  auto boom = [](const std::string& m) { return "INTERNAL: boom " + m; };
  // When a view cannot load, the error replaces the panel text and a view switch still gets its
  // usual answer. When an action fails, the error is the answer and the panel stays. The row with
  // no failing call asks for channel 5, which the data lacks. A toggle looks the channel up before
  // updating it, so it can fail at either call.
  const Case cases[] = {
      {"llm.overview", "models_view:health", "❌ 获取健康概览失败: " + boom("llm.overview"), "已切换视图"},
      {"llm.model.list", "models_page:models:1", "❌ 获取模型列表失败: " + boom("llm.model.list"), std::nullopt},
      {"llm.channel.list", "models_view:channels", "❌ 获取渠道列表失败: " + boom("llm.channel.list"), "已切换视图"},
      {"llm.channel.list", "llm_channel:1", "❌ 获取渠道失败: " + boom("llm.channel.list"), std::nullopt},
      {"", "llm_channel:5", "❌ 渠道不存在", std::nullopt},
      {"llm.route.list", "models_view:routes", "❌ 获取用途路由失败: " + boom("llm.route.list"), "已切换视图"},
      {"llm.assignment.list", "models_view:assignments", "❌ 获取用途分配失败: " + boom("llm.assignment.list"),
       "已切换视图"},
      {"llm.channel.list", "llm_toggle_channel:1", "", "❌ 获取渠道失败: " + boom("llm.channel.list")},
      {"llm.channel.update", "llm_toggle_channel:1", "", "❌ 更新失败: " + boom("llm.channel.update")},
      {"llm.channel.test", "llm_test:1", "", "❌ 测试失败: " + boom("llm.channel.test")},
      {"llm.channel.sync-models", "llm_sync:1", "", "❌ 同步失败: " + boom("llm.channel.sync-models")},
  };
  panelData d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail + " " + c.data);
    // A new rig per case keeps one case's failing call and edits out of the next.
    PressRig rig;
    d.fill(*rig.model);
    if (!c.fail.empty()) rig.model->fail(c.fail);
    rig.begin();
    auto a = rig.press(kLLMChat, 40, c.data, "panel");
    EXPECT_EQ(a.text, c.wantAnswer);
    if (c.wantText.empty()) {
      EXPECT_TRUE(rig.edits(40).empty());
      continue;
    }
    auto edit = rig.lastEdit(40);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text, rendered(c.wantText));
    EXPECT_TRUE(edit->keyboard.is_null()) << "a failure removes the buttons";
  }
}

TEST(LLMPanelEndToEnd, SecondaryLookupsFailSilently) {
  panelData d;
  PressRig rig;
  d.fill(*rig.model);
  rig.model->fail("llm.channel.list");
  rig.model->fail("llm.model.config.list");
  rig.begin();
  rig.press(kLLMChat, 8, "models_page:models:0");
  // Without channels the header counts 0 of them, but the model lines stay complete because each
  // model carries its own channelName.
  expectView(rig, 8, modelListView(d.models, {}, 0));
  rig.press(kLLMChat, 8, "models_view:assignments");
  // With no configurations to look up, the assignment shows 模型 #1 and 模型 #5 in place of names.
  expectView(rig, 8, assignmentsView(d.assignments, {}));
  // A failing health reset still redraws the view.
  rig.model->fail("llm.health.reset");
  EXPECT_EQ(rig.press(kLLMChat, 8, "llm_reset_health").text, "❌ 重置失败: INTERNAL: boom llm.health.reset");
  EXPECT_EQ(rig.edits(8).size(), 3u);
}

// A command has no panel to edit, so the error goes out as a new message, again without buttons.
TEST(LLMPanelEndToEnd, ErrorTextAsNewMessageWithoutPanel) {
  PressRig rig;
  rig.model->fail("llm.model.list");
  rig.begin();
  rig.command(kLLMChat, "/models");
  EXPECT_EQ(rig.lastSent().text, rendered("❌ 获取模型列表失败: INTERNAL: boom llm.model.list"));
  EXPECT_TRUE(rig.lastSent().keyboard.is_null());
}

}  // namespace
}  // namespace telegram
