/*
 * Checks chain labels, ordering and paging, the chat commands that list, switch and alias chains,
 * and the stored setting that accepts messages from other chains. The label, order and page tests
 * pass ChainState records straight to pure functions. The rest build a PluginEnv, whose HostModel
 * holds chains, bindings and stored values, then call a handler or helper for a chat. They check
 * results on two sides: the Telegram requests recorded by env.api and the host calls returned by
 * env.paramsOf. Table-driven tests that talk to the host build a new environment for each case,
 * because recorded requests and cached values would otherwise carry over.
 */
#include "telegram/chat/chains.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "telegram/chat/commands.h"
#include "support/plugin_rig.h"
#include "telegram/text/markdown.h"
#include "telegram/chat/chain_states.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::HostModel;
using testsupport::ChainSpec;
using testsupport::FakeBotApi;
using testsupport::FakeHost;
using testsupport::HostAnswer;
using testsupport::PluginEnv;
using namespace std::chrono_literals;

// Ids run from chain-0 upward, with no alias or purpose, so each label is the first 8 bytes of the
// id. That keeps labels distinct up to chain-99, which is exactly 8 bytes; chain-100 would be cut
// to chain-10 and collide.
std::vector<ChainState> numberedChains(int n) {
  std::vector<ChainState> out;
  for (int i = 0; i < n; ++i) out.push_back(state({.id = "chain-" + std::to_string(i), .nodes = i}));
  return out;
}

// A command response as Telegram receives it: Markdown rendered to HTML.
std::string rendered(const std::string& markdown) {
  // Expected texts are written as Markdown and put through the same converter as real output, so a
  // change in HTML rendering does not break the command tests, while a change in wording does.
  return outboundText(markdown, "markdown", nullptr, "markdown").text;
}

// Button texts and callback data of a keyboard, row by row.
std::vector<std::vector<std::pair<std::string, std::string>>> buttons(const Json& keyboard) {
  // An empty keyboard row stays as an empty vector, so row counts and indexes match the keyboard
  // exactly.
  std::vector<std::vector<std::pair<std::string, std::string>>> rows;
  for (const auto& row : keyboard["inline_keyboard"]) {
    rows.emplace_back();
    for (const auto& b : row) rows.back().emplace_back(b["text"], b["callback_data"]);
  }
  return rows;
}

// The label comes from the first source that applies: main chain, alias, purpose, then the start
// of the id. Alias and purpose are limited to 40 characters plus an ellipsis; the id is cut at 8
// bytes without one.
TEST(ChainLabelTest, LabelRules) {
  std::string alias45(45, 'a');
  std::string cjk40;
  // This character takes 3 bytes in UTF-8, so cjk40 is 40 characters but 120 bytes. A limit
  // counted in bytes would already cut it after the 13th character.
  for (int i = 0; i < 40; ++i) cjk40 += "链";
  struct Case {
    const char* name;
    // No chain at all and a chain with an empty id are different inputs: the first gives the
    // "unknown" text, the second an empty label.
    std::optional<ChainSpec> chain;
    std::string want;
  };
  const Case cases[] = {
      {"none", std::nullopt, "未知"},
      {"main wins over alias", ChainSpec{.id = "m", .isMain = true, .alias = "x"}, "主链"},
      {"alias over purpose", ChainSpec{.id = "abcdefghij", .alias = "Research", .purpose = "p"}, "Research"},
      {"long alias", ChainSpec{.id = "c", .alias = alias45}, std::string(40, 'a') + "…"},
      {"40 characters of 3 bytes stay whole", ChainSpec{.id = "c", .alias = cjk40}, cjk40},
      {"41 characters are cut", ChainSpec{.id = "c", .purpose = cjk40 + "x"}, cjk40 + "…"},
      {"purpose", ChainSpec{.id = "abcdefghij", .purpose = "write docs"}, "write docs"},
      {"first 8 bytes of the id", ChainSpec{.id = "0123456789abcdef"}, "01234567"},
      {"short id whole", ChainSpec{.id = "abc"}, "abc"},
      {"empty id", ChainSpec{.id = ""}, ""},
  };
  for (const auto& c : cases) {
    std::optional<ChainState> chain;
    // The optional stays empty for the nullopt case, so chainLabel itself has to deal with the
    // absent chain.
    if (c.chain) chain = state(*c.chain);
    EXPECT_EQ(chainLabel(chain), c.want) << c.name;
  }
}

// Order is decided by main flag, then status, then time. The data sets these against each other:
// "main" is completed and has the oldest time, yet comes first, and "weird" has the newest time,
// yet its unlisted status puts it last.
TEST(ChainOrderTest, MainFirstThenStatusThenNewest) {
  std::vector<ChainState> chains = {
      state({.id = "done-old", .status = "completed", .updatedAt = "2026-01-01T00:00:00Z"}),
      state({.id = "weird", .status = "archived", .updatedAt = "2026-12-01T00:00:00Z"}),
      state({.id = "idle", .status = "idle", .updatedAt = "2026-01-05T00:00:00Z"}),
      state({.id = "active-old", .updatedAt = "2026-01-02T00:00:00Z"}),
      // No updated_at: created_at counts.
      state({.id = "active-new", .createdAt = "2026-03-01T00:00:00Z"}),
      state({.id = "done-new", .status = "completed", .updatedAt = "2026-02-01T00:00:00Z"}),
      state({.id = "main", .status = "completed", .isMain = true, .updatedAt = "2020-01-01T00:00:00Z"}),
  };
  // Sorts in place. Within one status the newer time wins: active-new has only its creation time
  // of March 1, which beats the January 2 update of active-old.
  sortChainsByActivity(chains);
  std::vector<std::string> ids;
  for (const auto& c : chains) ids.push_back(c.id);
  // Comparing the whole id list checks each neighbouring pair at once: active before idle, idle
  // before completed, and completed before the unknown status.
  EXPECT_EQ(ids, (std::vector<std::string>{"main", "active-new", "active-old", "idle", "done-new", "done-old",
                                           "weird"}));
}

TEST(ChainPageTest, PagesOfTen) {
  // 25 chains at ten to a page give pages of 10, 10 and 5, so the table has a first page, a middle
  // page with both neighbours, and a short last page.
  auto chains = numberedChains(25);
  struct Case {
    // Counted from zero here and in the callback data, but from one in the header: page 1 shows as
    // 2/3 and its buttons lead to chain_page:0 and chain_page:2.
    int page;
    const char* header;
    // firstIndex is the position in the full list of the page's first chain, and rows counts chain
    // rows only, without the navigation row.
    size_t firstIndex, rows;
    std::vector<std::pair<std::string, std::string>> nav;
  };
  const Case cases[] = {
      {0, "(第 1/3 页，共 25 条)", 0, 10, {{"➡️ 下一页", "chain_page:1"}}},
      {1, "(第 2/3 页，共 25 条)", 10, 10, {{"⬅️ 上一页", "chain_page:0"}, {"➡️ 下一页", "chain_page:2"}}},
      {2, "(第 3/3 页，共 25 条)", 20, 5, {{"⬅️ 上一页", "chain_page:1"}}},
      // Past the end, or negative: the first page.
      {3, "(第 1/3 页，共 25 条)", 0, 10, {{"➡️ 下一页", "chain_page:1"}}},
      {-1, "(第 1/3 页，共 25 条)", 0, 10, {{"➡️ 下一页", "chain_page:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::string text = chainListPageText(chains, "", c.page);
    EXPECT_NE(text.find(c.header), std::string::npos) << text;
    auto rows = buttons(buildChainKeyboard(chains, "", c.page));
    // One more row than chains, for navigation: page 2 has 5 + 1 = 6. The check has to be an
    // ASSERT, as the loop below indexes into rows.
    ASSERT_EQ(rows.size(), c.rows + 1);
    for (size_t i = 0; i < c.rows; ++i) {
      std::string id = "chain-" + std::to_string(c.firstIndex + i);
      // A chain row is a single button. Its text is the label, which may be shortened, while the
      // callback data carries the full id so that the switch can find the chain.
      EXPECT_EQ(rows[i], (std::vector<std::pair<std::string, std::string>>{{chainLabel(&chains[c.firstIndex + i]),
                                                                             "switch:" + id}}));
      EXPECT_NE(text.find(chainLabel(&chains[c.firstIndex + i])), std::string::npos);
    }
    // Navigation comes last, and a direction without a page is left out rather than shown
    // disabled.
    EXPECT_EQ(rows.back(), c.nav);
  }
}

TEST(ChainPageTest, PageTextAndKeyboardOfOnePage) {
  std::vector<ChainState> chains = {
      state({.id = "main-chain", .isMain = true, .nodes = 50}),
      state({.id = "bound-chain", .alias = "Research", .nodes = 7}),
      state({.id = "done-chain", .status = "completed", .purpose = "old work"}),
  };
  // The arrow marks the bound chain and the others are indented by the same width. A node count
  // shows for Research only: the main chain gets none although it has 50 nodes, and "old work" was
  // given no count.
  EXPECT_EQ(chainListPageText(chains, "bound-chain", 0),
            "🧠 **思维链列表** (第 1/1 页，共 3 条)\n\n"
            "  🟢 主链\n"
            "→ 🟢 Research (7节点)\n"
            "  ⚪ old work\n"
            "\n💡 点击下方按钮切换思维链");
  // One page: no navigation row.
  EXPECT_EQ(buttons(buildChainKeyboard(chains, "bound-chain", 0)),
            (std::vector<std::vector<std::pair<std::string, std::string>>>{
                {{"主链", "switch:main-chain"}},
                {{"✅ Research", "switch:bound-chain"}},
                {{"old work", "switch:done-chain"}},
            }));
  // An empty list still counts as one page. Rounding 0 chains up to pages of ten would give 0, and
  // the header would read 1/0.
  EXPECT_EQ(chainListPageText({}, "", 0), "🧠 **思维链列表** (第 1/1 页，共 0 条)\n\n\n💡 点击下方按钮切换思维链");
}

// A tree with one chain for each filter: two live children, a grandchild below child-a and a
// failed child. child-a is added first but child-b was updated a day later, so sorted output
// differs from insertion order. "rust" occurs in child-b and the grandchild, so a search reaches a
// chain that the plain list leaves out.
void mainWithChildren(HostModel& h) {
  h.addChain({.id = "main-chain", .isMain = true});
  h.addChain({.id = "child-a", .parent = "main-chain", .alias = "Research", .nodes = 3,
              .updatedAt = "2026-01-02T00:00:00Z"});
  h.addChain({.id = "child-b", .parent = "main-chain", .purpose = "rust port", .updatedAt = "2026-01-03T00:00:00Z"});
  h.addChain({.id = "grandchild", .parent = "child-a", .purpose = "rust tests"});
  h.addChain({.id = "failed-child", .status = "failed", .parent = "main-chain"});
}

// Runs each handler directly with ready-made arguments, so command parsing plays no part, and pins
// the one message the user gets for success, wrong usage and host failures.
TEST(ChainCommandTest, Answers) {
  struct Case {
    const char* name;
    std::function<void(HostModel&)> setup;
    CommandHandler handler;
    std::vector<std::string> args;
    std::string want;  // Markdown
  };
  // Same tree, with the chat bound to child-a, whose alias is Research and which has 3 nodes.
  auto bound = [](HostModel& h) {
    mainWithChildren(h);
    h.bind("-42", "child-a");
  };
  // Adds host failures to a setup. A failed method answers with "INTERNAL: boom" and its own name,
  // so the expected text also shows which call went wrong. The inner lambda copies base and
  // failing, since it runs after this call has returned.
  auto with = [](std::function<void(HostModel&)> base, std::vector<std::string> failing) {
    return [base, failing](HostModel& h) {
      if (base) base(h);
      for (const auto& m : failing) h.fail(m);
    };
  };
  // Failures end in two ways. Listing, searching, binding and setting an alias pass the host's
  // error on to the user, while /chain falls back to the main chain. The two fallbacks differ in
  // markup: bold when no binding was resolved, plain when there is a binding but its chain cannot
  // be loaded. For /alias the subcommand matches in any case and the remaining words are joined,
  // so Direct, Research, notes sets "Research notes".
  const Case cases[] = {
      {"list fails", with(mainWithChildren, {"chain.list"}), cmdListChains, {},
       "❌ 获取思维链列表失败: INTERNAL: boom chain.list"},
      {"list without main chain", [](HostModel& h) { h.addChain({.id = "x"}); }, cmdListChains, {},
       "❌ 获取思维链列表失败: main chain not found"},
      {"main chain lookup fails", with(mainWithChildren, {"chain.main.get"}), cmdListChains, {},
       "❌ 获取思维链列表失败: main chain not found"},
      {"nothing active", [](HostModel& h) { h.addChain({.id = "m", .status = "failed", .isMain = true}); },
       cmdListChains, {}, "📭 当前没有活跃的思维链"},
      {"search fails", with(mainWithChildren, {"chain.search"}), cmdListChains, {"query", "rust"},
       "❌ 搜索思维链失败: INTERNAL: boom chain.search"},
      {"search finds nothing", mainWithChildren, cmdListChains, {"query", "golang"}, "📭 没有匹配「golang」的思维链"},
      {"subchains without main chain", with(mainWithChildren, {"chain.main.get"}), cmdSubChains, {},
       "❌ 无法获取主链信息"},
      {"subchains list fails", with(bound, {"chain.list"}), cmdSubChains, {},
       "❌ 获取子链列表失败: INTERNAL: boom chain.list"},
      {"no subchains", [](HostModel& h) { h.addChain({.id = "m", .isMain = true}); }, cmdSubChains, {},
       "📭 当前链没有子链"},
      {"current: unbound", mainWithChildren, cmdCurrentChain, {}, "🔗 当前绑定: **主链**（默认）"},
      {"current: resolve fails", with(bound, {"routing.resolve"}), cmdCurrentChain, {}, "🔗 当前绑定: **主链**（默认）"},
      {"current: chain lookup fails", with(bound, {"chain.state.get"}), cmdCurrentChain, {}, "🔗 当前绑定: 主链（默认）"},
      {"current: chain gone", [](HostModel& h) { h.bind("-42", "gone"); }, cmdCurrentChain, {},
       "🔗 当前绑定: 主链（默认）"},
      {"current: bound", bound, cmdCurrentChain, {}, "🔗 当前绑定: Research\n状态: active\n节点数: 3"},
      {"switch to unknown chain", mainWithChildren, cmdSwitchChain, {"nope"}, "❌ 思维链不存在: nope"},
      {"switch: lookup fails", with(mainWithChildren, {"chain.state.get"}), cmdSwitchChain, {"child-a"},
       "❌ 思维链不存在: child-a"},
      {"switch: bind fails", with(mainWithChildren, {"routing.bind"}), cmdSwitchChain, {"child-a"},
       "❌ 绑定失败: INTERNAL: boom routing.bind"},
      {"switch", mainWithChildren, cmdSwitchChain, {"child-b"}, "✅ 已切换到: rust port"},
      {"main", bound, cmdSwitchToMain, {}, "✅ 已切换回 **主链**"},
      {"main: unbind fails", with(bound, {"routing.unbind"}), cmdSwitchToMain, {}, "✅ 已切换回 **主链**"},
      {"alias: no argument", bound, cmdAlias, {}, "用法:\n/alias direct <名称> — 直接设置别名"},
      {"alias: unbound", mainWithChildren, cmdAlias, {"direct", "x"}, "❌ 当前绑定的是主链，主链不需要别名"},
      {"alias: unknown subcommand", bound, cmdAlias, {"set", "x"}, "❌ 未知子命令。用法: /alias direct <名称>"},
      {"alias: no name", bound, cmdAlias, {"DIRECT"}, "❌ 用法: /alias direct <名称>"},
      {"alias: host fails", with(bound, {"chain.alias.set"}), cmdAlias, {"direct", "x"},
       "❌ 设置别名失败: INTERNAL: boom chain.alias.set"},
      {"alias", bound, cmdAlias, {"Direct", "Research", "notes"}, "✅ 已设置别名: Research notes"},
      {"accept: state", mainWithChildren, cmdAcceptChains, {}, "当前状态: 接受其他链消息 = off\n\n使用 /accept_chains on 或 /accept_chains off"},
      {"accept: YES", mainWithChildren, cmdAcceptChains, {"YES"}, "✅ 已开启：接受其他链发送的消息"},
      {"accept: 0", mainWithChildren, cmdAcceptChains, {"0"}, "❌ 已关闭：不再接受其他链发送的消息"},
      {"accept: maybe", mainWithChildren, cmdAcceptChains, {"maybe"}, "❌ 用法: /accept_chains on 或 /accept_chains off"},
      {"status: unbound", mainWithChildren, cmdStatus, {},
       "📊 **运行状态**\n\n🔗 绑定思维链: 主链（默认）\n📨 接受其他链消息: 关闭\n🟢 插件状态: 运行中"},
      {"status: bound", bound, cmdStatus, {},
       "📊 **运行状态**\n\n🔗 绑定思维链: Research\n📨 接受其他链消息: 关闭\n🟢 插件状态: 运行中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup fills the host model before the handler runs, so failures set there already apply
    // to the handler's first host call.
    PluginEnv env(c.setup);
    c.handler(*env.plugin, env.ctx, env.snap(), "-42", c.args);
    // The wait has to come first because the text is read from the recorded request. A failed
    // ASSERT leaves the whole test, so later cases do not run.
    ASSERT_TRUE(env.api.waitForRequests("sendMessage", 1));
    EXPECT_EQ(env.lastText(), rendered(c.want));
    // Exactly one message: an error path must not send its text and then go on to send the normal
    // answer as well.
    EXPECT_EQ(env.api.requests("sendMessage").size(), 1u);
  }
}

// Three commands share one environment, and their order matters. /alias acts on the bound chain
// and refuses an unbound chat, so the switch must come before it and the return to main after it.
TEST(ChainCommandTest, CommandsChangeHostState) {
  PluginEnv env(mainWithChildren);
  cmdSwitchChain(*env.plugin, env.ctx, env.snap(), "-42", {"child-b"});
  EXPECT_EQ(env.model->boundTo("-42"), "child-b");
  // The routing key is the chat id behind a fixed prefix; bind and unbind must build the same key
  // or the binding could not be removed.
  EXPECT_EQ(env.paramsOf("routing.bind").back(), (Json{{"routing_key", "telegram:chat:-42"}, {"chain_id", "child-b"}}));

  cmdAlias(*env.plugin, env.ctx, env.snap(), "-42", {"direct", "Research", "notes"});
  EXPECT_EQ(env.model->aliasOf("child-b"), "Research notes");

  cmdSwitchToMain(*env.plugin, env.ctx, env.snap(), "-42", {});
  // Returning to main removes the binding altogether rather than binding the chat to the main
  // chain's id.
  EXPECT_EQ(env.model->boundTo("-42"), std::nullopt);
  EXPECT_EQ(env.paramsOf("routing.unbind").back(),
            (Json{{"routing_key", "telegram:chat:-42"}, {"expected_chain_id", ""}}));
}

// A search needs the word "query", in any case, and at least one word after it; all other
// arguments are ignored and give the plain list. Further words are joined with single spaces, so
// QUERY rust port searches for "rust port".
TEST(ChainCommandTest, ListOrSearchByArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> query;  // the search sent, none for a listing
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"rust"}, std::nullopt},
      {{"query"}, std::nullopt},
      {{"query", "rust"}, "rust"},
      {{"QUERY", "rust", "port"}, "rust port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    PluginEnv env(mainWithChildren);
    // A query left over from before shows that a search replaces the remembered query and a
    // listing clears it. Without the reset, the "" expected below for a listing would fail.
    setSearchQuery(*env.plugin, "-42", "earlier");
    cmdListChains(*env.plugin, env.ctx, env.snap(), "-42", c.args);
    ASSERT_TRUE(env.api.waitForRequests("sendMessage", 1));
    auto searches = env.paramsOf("chain.search");
    if (c.query) {
      // Asserted before searches[0] is read, and it also shows that one command sends one search.
      ASSERT_EQ(searches.size(), 1u);
      EXPECT_EQ(searches[0], (Json{{"query", *c.query}, {"status", ""}}));
      EXPECT_EQ(getSearchQuery(*env.plugin, "-42"), *c.query);
    } else {
      EXPECT_TRUE(searches.empty());
      EXPECT_EQ(env.paramsOf("chain.list")[0], (Json{{"status", ""}}));
      EXPECT_EQ(getSearchQuery(*env.plugin, "-42"), "");
    }
  }
}

TEST(ChainCommandTest, ListShowsMainAndChildrenSortedWithBoundMark) {
  // Of the five chains in the model three are listed: the grandchild is too deep and failed-child
  // is not active. child-b stands before child-a because it was updated a day later.
  PluginEnv env(mainWithChildren);
  env.model->bind("-42", "child-a");
  cmdListChains(*env.plugin, env.ctx, env.snap(), "-42", {});
  ASSERT_TRUE(env.api.waitForRequests("sendMessage", 1));
  EXPECT_EQ(env.lastText(), rendered("🧠 **思维链列表** (第 1/1 页，共 3 条)\n\n"
                                     "  🟢 主链\n"
                                     "  🟢 rust port\n"
                                     "→ 🟢 Research (3节点)\n"
                                     "\n💡 点击下方按钮切换思维链"));
  // The bound chain is marked differently in the two places: an arrow in the text, a check mark on
  // the button. The callback data stays the same with or without the mark.
  EXPECT_EQ(buttons(env.lastKeyboard()), (std::vector<std::vector<std::pair<std::string, std::string>>>{
                                             {{"主链", "switch:main-chain"}},
                                             {{"rust port", "switch:child-b"}},
                                             {{"✅ Research", "switch:child-a"}},
                                         }));
}

// Covers two paths that are easy to mix up with the plain list: search results, which may include
// a grandchild, and /switch without an id, which falls back to the list. Each has its own block
// and environment, so their recorded requests stay apart.
TEST(ChainCommandTest, SearchKeepsHostOrderAndSwitchWithoutIdLists) {
  {
    PluginEnv env(mainWithChildren);
    cmdListChains(*env.plugin, env.ctx, env.snap(), "-42", {"query", "rust"});
    ASSERT_TRUE(env.api.waitForRequests("sendMessage", 1));
    auto rows = buttons(env.lastKeyboard());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].second, "switch:child-b");
    EXPECT_EQ(rows[1][0].second, "switch:grandchild");
  }
  {
    PluginEnv env(mainWithChildren);
    cmdSwitchChain(*env.plugin, env.ctx, env.snap(), "-42", {});
    ASSERT_TRUE(env.api.waitForRequests("sendMessage", 1));
    // The three rows are the main chain and its two live children, as in /chains, and no binding
    // was sent because no target was named.
    EXPECT_EQ(buttons(env.lastKeyboard()).size(), 3u);
    EXPECT_TRUE(env.paramsOf("routing.bind").empty());
  }
}

// Only direct children are listed, and the parent itself is left out. Main therefore gives child-b
// and child-a, newest first, without the grandchild; child-a gives the grandchild alone.
TEST(ChainCommandTest, SubchainsOfBoundChainOrMain) {
  struct Case {
    const char* name;
    // Without a value the chat stays unbound and the command falls back to the main chain as
    // parent.
    std::optional<std::string> bound;
    std::vector<std::string> wantData;
  };
  const Case cases[] = {
      {"unbound: children of main", std::nullopt, {"switch:child-b", "switch:child-a"}},
      {"bound: children of the bound chain", "child-a", {"switch:grandchild"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env(mainWithChildren);
    if (c.bound) env.model->bind("-42", *c.bound);
    cmdSubChains(*env.plugin, env.ctx, env.snap(), "-42", {});
    ASSERT_TRUE(env.api.waitForRequests("sendMessage", 1));
    std::vector<std::string> data;
    for (const auto& row : buttons(env.lastKeyboard())) data.push_back(row[0].second);
    EXPECT_EQ(data, c.wantData);
    // No chain is marked as bound in a sub-chain list.
    EXPECT_EQ(env.lastText().find("→"), std::string::npos);
  }
}

// The text shows the current state and the button offers the opposite one: with accept off, the
// text says off and the button offers to turn it on.
TEST(ChainCommandTest, SettingsTextAndToggleButton) {
  struct Case {
    bool accept;
    const char* state;
    const char* button;
  };
  const Case cases[] = {
      {false, "关闭", "✅ 接受其他链消息: 开启"},
      {true, "开启", "❌ 接受其他链消息: 关闭"},
  };
  for (const auto& c : cases) {
    PluginEnv env([&](HostModel& h) {
      mainWithChildren(h);
      h.bind("-42", "child-a");
      // The setting is put into host storage, not set through the plugin, so the handler has to
      // read it from there.
      h.store("chat_settings", "-42", {{"accept_other_chains", c.accept}});
    });
    cmdSettings(*env.plugin, env.ctx, env.snap(), "-42", {});
    ASSERT_TRUE(env.api.waitForRequests("sendMessage", 1));
    EXPECT_EQ(env.lastText(), rendered(std::string("⚙️ **当前设置**\n\n🔗 绑定思维链: Research\n📨 接受其他链消息: ") +
                                       c.state + "\n\n使用 /accept_chains on|off 切换是否接受其他链消息"));
    EXPECT_EQ(buttons(env.lastKeyboard()), (std::vector<std::vector<std::pair<std::string, std::string>>>{
                                               {{c.button, "toggle_accept_chains"}},
                                               {{"🔄 切换链", "switch_list"}},
                                           }));
    // Edited in place when a message id is given.
    cmdSettingsWithEdit(*env.plugin, env.ctx, env.snap(), "-42", 77);
    // The edit is counted separately from the send, so this wait cannot be satisfied by the first
    // settings message.
    ASSERT_TRUE(env.api.waitForRequests("editMessageText", 1));
    auto edit = env.api.last("editMessageText")->params();
    EXPECT_EQ(edit["message_id"], 77);
    EXPECT_EQ(edit["text"], env.lastText());
    // Still the one message from cmdSettings: with a message id the panel is edited and nothing
    // new is sent.
    EXPECT_EQ(env.api.requests("sendMessage").size(), 1u);
  }
}

// Only a real boolean from storage is cached. An absent, malformed or unreadable value reads as
// false without being remembered, so a later call asks again and can pick up a good value.
TEST(AcceptSettingTest, ReadFromStorageAndCached) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    // This case stores true, so the false that comes back must be the fallback and not the stored
    // value.
    bool failRead;
    bool want, cached;
  };
  const Case cases[] = {
      {"stored true", Json{{"accept_other_chains", true}}, false, true, true},
      {"stored false", Json{{"accept_other_chains", false}}, false, false, true},
      {"absent", std::nullopt, false, false, false},
      {"not a boolean", Json{{"accept_other_chains", "true"}}, false, false, false},
      {"not an object", Json::array({true}), false, false, false},
      {"read fails", Json{{"accept_other_chains", true}}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env([&](HostModel& h) {
      if (c.stored) h.store("chat_settings", "-42", *c.stored);
      if (c.failRead) h.fail("plugin.storage.get");
    });
    // Asked twice on purpose: the result is the same both times, and only the number of storage
    // reads below tells a cached value from a repeated fallback.
    EXPECT_EQ(getAcceptOtherChains(*env.plugin, env.ctx, "-42"), c.want);
    EXPECT_EQ(getAcceptOtherChains(*env.plugin, env.ctx, "-42"), c.want);
    // A cached value is not asked for again; an uncached one is.
    EXPECT_EQ(env.paramsOf("plugin.storage.get").size(), c.cached ? 1u : 2u);
    EXPECT_EQ(env.paramsOf("plugin.storage.get")[0], (Json{{"namespace", "chat_settings"}, {"key", "-42"}}));
  }
}

TEST(AcceptSettingTest, SetCachesAndStores) {
  // With writes failing, a later true can come only from the plugin's own memory.
  PluginEnv env([](HostModel& h) { h.fail("plugin.storage.put"); });
  setAcceptOtherChains(*env.plugin, env.ctx, "-42", true);
  // The write failed, yet the value holds.
  EXPECT_TRUE(getAcceptOtherChains(*env.plugin, env.ctx, "-42"));
  // No read was sent, so the value just set was answered from the cache.
  EXPECT_TRUE(env.paramsOf("plugin.storage.get").empty());
  ASSERT_EQ(env.paramsOf("plugin.storage.put").size(), 1u);
  EXPECT_EQ(env.paramsOf("plugin.storage.put")[0],
            (Json{{"namespace", "chat_settings"}, {"key", "-42"}, {"value", {{"accept_other_chains", true}}}}));

  // With working storage, switching on and then off leaves an explicit false in storage; the entry
  // is overwritten, not removed.
  PluginEnv ok;
  setAcceptOtherChains(*ok.plugin, ok.ctx, "7", true);
  setAcceptOtherChains(*ok.plugin, ok.ctx, "7", false);
  EXPECT_FALSE(getAcceptOtherChains(*ok.plugin, ok.ctx, "7"));
  EXPECT_EQ(ok.model->stored("chat_settings", "7"), (Json{{"accept_other_chains", false}}));
}

// A slow read must not undo a newer change. Storage holds false, the read is kept waiting while
// the user switches to true, and both the waiting reader and later readers must see true.
TEST(AcceptSettingTest, ChangeDuringStorageReadWins) {
  PluginEnv env([](HostModel& h) { h.store("chat_settings", "-42", {{"accept_other_chains", false}}); });
  // Hold the storage read until the user has switched the setting on.
  std::promise<void> release;
  // Shared, because the handler lambda below must be copyable and a plain future can only be
  // moved.
  auto released = release.get_future().share();
  // The model's own handler is taken before it is replaced, so the delayed version still gives the
  // model's real answer.
  auto inner = env.model->handlers()["plugin.storage.get"];
  env.host->handle("plugin.storage.get", [inner, released](const pluginbus::Envelope& req) {
    auto answer = inner(req);  // the value stored before the change
    released.wait();
    return answer;
  });
  // Runs on its own thread, as the call blocks until the host answers, and the setting has to
  // change in the meantime.
  auto reader = std::async(std::launch::async, [&] { return getAcceptOtherChains(*env.plugin, env.ctx, "-42"); });
  // Ensures the read is under way before the change. If the set came first, the reader would find
  // the cached value and the race would not be tested.
  ASSERT_TRUE(env.host->waitForRequest("plugin.storage.get"));
  setAcceptOtherChains(*env.plugin, env.ctx, "-42", true);
  release.set_value();
  // The reader gets the newer value although its own answer said false; the next line checks that
  // this late answer did not overwrite the cache either.
  EXPECT_TRUE(reader.get());
  EXPECT_TRUE(getAcceptOtherChains(*env.plugin, env.ctx, "-42"));
}

TEST(ChainBindingTest, LookupsWithoutSDKOrWithFailures) {
  // A Plugin without an SDK. Lookups with a natural default give it, so the chat is unbound and
  // accept is false; calls that can report an error return "SDK unavailable".
  Plugin bare;
  auto ctx = base::Context::background();
  EXPECT_FALSE(getBoundChainID(bare, ctx, "1").found);
  EXPECT_EQ(bindChain(bare, ctx, "1", "c").message(), "SDK unavailable");
  EXPECT_EQ(unbindChain(bare, ctx, "1").message(), "SDK unavailable");
  EXPECT_EQ(getChainByID(bare, ctx, "c").error().message(), "SDK unavailable");
  EXPECT_EQ(listMainAndFirstLevelChains(bare, ctx).error().message(), "SDK unavailable");
  EXPECT_FALSE(getAcceptOtherChains(bare, ctx, "1"));

  PluginEnv env([](HostModel& h) {
    h.addChain({.id = "main-chain", .isMain = true});
    // A binding to an empty chain id: the host has an entry for the chat, but it names no chain.
    h.bind("5", "");
  });
  EXPECT_TRUE(*isMainChainID(*env.plugin, env.ctx, "main-chain"));
  EXPECT_FALSE(*isMainChainID(*env.plugin, env.ctx, "other"));
  auto missing = getChainByID(*env.plugin, env.ctx, "gone");
  // Two levels: the outer value says that the lookup worked, the empty inner one that no such
  // chain exists. A missing chain is therefore not an error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto b = getBoundChainID(*env.plugin, env.ctx, "5");
  // found only says that an entry exists; bound() also needs a chain id, so callers that want a
  // chain must ask bound().
  EXPECT_TRUE(b.found);
  EXPECT_FALSE(b.bound());

  // The same question succeeded a moment ago, so the error shows that the main chain is looked up
  // again on each call, and that a failed lookup is not reported as "not main".
  env.model->fail("chain.main.get");
  auto failed = isMainChainID(*env.plugin, env.ctx, "main-chain");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "INTERNAL: boom chain.main.get");
}

}  // namespace
}  // namespace telegram
