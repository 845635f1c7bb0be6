// Button presses through the real binary: each kind of callback data edits
// the pressed message and answers the press as users see it.
#include "telegram/chat/callbacks.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "telegram/broadcast/stream_setting.h"
#include "telegram/chat/callback_data.h"
#include "telegram/chat/chains.h"
#include "telegram/chat/press_rig.h"
#include "telegram/chat/stream_view.h"
#include "telegram/text/html_split.h"
#include "telegram/text/utf8.h"
#include "telegram/chat/chain_states.h"

namespace telegram {
namespace {

using testsupport::ChainSpec;
using testsupport::HostAnswer;
using namespace std::chrono_literals;

// Negative, as Telegram's group ids are, so the sign has to survive in routing keys, storage keys
// and requests.
constexpr int64_t kChat = -42;

// The main chain and `children` direct children ("kid-00", ...), all
// active; the first `matching` children have the purpose "alpha work".
std::vector<ChainSpec> family(int children, int matching = 0) {
  // The main chain is older than each of the children.
  std::vector<ChainSpec> out = {{.id = "main-chain", .isMain = true, .updatedAt = "2026-01-01T00:00:00Z"}};
  for (int i = 0; i < children; ++i) {
    char id[16];
    // Two digits keep the ids equally long: child 0 is "kid-00", child 11 is "kid-11".
    std::snprintf(id, sizeof id, "kid-%02d", i);
    // Later children are newer, so the list shows them first.
    char at[32];
    // The child's number plus one is the day of the month, so a family of more than 28 children
    // would get days that February does not have.
    std::snprintf(at, sizeof at, "2026-02-%02dT00:00:00Z", i + 1);
    // An empty purpose is left out of the host's answer and cannot match a search.
    out.push_back({.id = id, .parent = "main-chain", .purpose = i < matching ? "alpha work" : "", .updatedAt = at});
  }
  return out;
}

// Keeps the order of the vector, which becomes the host's order and thus the order of search
// results.
void addAll(HostModel& m, const std::vector<ChainSpec>& chains) {
  for (const auto& c : chains) m.addChain(c);
}

// The chains in the order the list shows them.
std::vector<ChainState> shown(const std::vector<ChainSpec>& specs, bool sorted = true) {
  // Pass `sorted` as false for search results, which are shown in the order the host gave them.
  std::vector<ChainState> out;
  for (const auto& s : specs) out.push_back(state(s));
  // Uses the sort of the code under test, so the expectation follows the real order rule without
  // repeating it here.
  if (sorted) sortChainsByActivity(out);
  return out;
}

// The expected text and keyboard come from the same functions the program uses. This checks that
// the right chains, binding and page reach the message, not how a page is worded.
void expectChainPage(const PressRig& rig, int64_t messageID, const std::vector<ChainState>& chains,
                     const std::string& bound, int page) {
  auto edit = rig.lastEdit(messageID);
  // Leaves only this helper when there was no edit; the calling test goes on with its next line.
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->text, rendered(chainListPageText(chains, bound, page)));
  EXPECT_EQ(edit->keyboard, buildChainKeyboard(chains, bound, page));
}

// With 12 children of which 11 match, the search result and the main list differ in both content
// and order. A page taken from the wrong one is therefore noticed.
TEST(CallbackEndToEnd, ChainPagesFollowTheRememberedSearch) {
  PressRig rig;
  auto chains = family(12, 11);
  addAll(*rig.model, chains);
  rig.model->bind(std::to_string(kChat), "kid-03");
  rig.begin();

  int64_t list = rig.command(kChat, "/chains query alpha");
  // The later presses need the id of the message that carries the list.
  ASSERT_GT(list, 0);
  auto a = rig.press(kChat, list, "chain_page:1");
  EXPECT_FALSE(a.text) << "a page press is answered without a notice";
  // The search answer in host order: the children whose purpose matches.
  std::vector<ChainSpec> found(chains.begin() + 1, chains.begin() + 12);
  // The range skips the main chain and ends before kid-11, the one child without a purpose. That
  // leaves kid-00 to kid-10.
  expectChainPage(rig, list, shown(found, false), "kid-03", 1);

  // "/chains" without a query forgets the search: pages come from the main list.
  int64_t main = rig.command(kChat, "/chains");
  rig.press(kChat, main, "chain_page:1");
  // All 13 chains again, now sorted by activity.
  expectChainPage(rig, main, shown(chains), "kid-03", 1);

  // A page that is no strict number shows the first page.
  rig.press(kChat, main, "chain_page:1x");
  // Pages count from 0, so the page read from "1x" is the first one.
  expectChainPage(rig, main, shown(chains), "kid-03", 0);
}

// Two steps of falling back, each set up by one more failing host method: from the search to the
// main list, and from the main list to no edit at all.
TEST(CallbackEndToEnd, ChainPageWhenSearchOrListFail) {
  PressRig rig;
  auto chains = family(12, 11);
  addAll(*rig.model, chains);
  rig.begin();
  // Has to run before the failure is set, as the search must succeed once for the bot to have a
  // query to page through.
  int64_t list = rig.command(kChat, "/chains query alpha");
  // The search fails now: the main list is paged instead.
  rig.model->fail("chain.search");
  rig.press(kChat, list, "chain_page:1");
  expectChainPage(rig, list, shown(chains), "", 1);
  // The main list fails too: nothing changes, the press is still answered.
  rig.model->fail("chain.list");
  // The press before this one already edited the message, so the count is compared with its value
  // from here and not with zero.
  size_t edits = rig.edits(list).size();
  auto a = rig.press(kChat, list, "chain_page:0");
  EXPECT_FALSE(a.text);
  EXPECT_EQ(rig.edits(list).size(), edits);
}

// Each outcome, good or bad, is given twice: as the answer to the press and as a line added to the
// message. Only a successful switch changes the binding and lets the message delete itself.
TEST(CallbackEndToEnd, SwitchAppendsTheOutcomeAndRemovesTheButtons) {
  struct Case {
    const char* name;
    std::string data;
    std::string failMethod;
    std::string want;
    std::optional<std::string> boundAfter;
    bool deleted;  // the switched list deletes itself after the delay
  };
  const Case cases[] = {
      {"switched", "switch:kid-01", "", "✅ 已切换到: kid-01", "kid-01", true},
      {"gone", "switch:nowhere", "", "❌ 思维链不存在", std::nullopt, false},
      {"lookup fails", "switch:kid-01", "chain.state.get", "❌ 思维链不存在", std::nullopt, false},
      {"bind fails", "switch:kid-01", "routing.bind", "❌ 绑定失败: INTERNAL: boom routing.bind", std::nullopt, false},
      {"unknown data", "foo", "", "未知操作", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, since failures set on the model stay and a binding would leak into
    // the next case.
    PressRig rig;
    addAll(*rig.model, family(2));
    if (!c.failMethod.empty()) rig.model->fail(c.failMethod);
    // The shortest whole-second delay keeps the wait for the deletion brief.
    rig.begin({{"auto_delete_delay_seconds", 1}});
    // The bot never sent message 500, so it can take the old text only from the press itself. That
    // text is passed here and must come back in the edit.
    auto a = rig.press(kChat, 500, c.data, "🧠 思维链列表\n\n→ 主链");
    EXPECT_EQ(a.text, c.want);
    // The outcome is shown as a passing notice, not as a dialog the user has to close.
    EXPECT_EQ(a.params["show_alert"], false);
    auto edit = rig.lastEdit(500);
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text, rendered("🧠 思维链列表\n\n→ 主链\n\n" + c.want));
    // An edit sent without a keyboard makes Telegram remove the buttons of the message.
    EXPECT_TRUE(edit->keyboard.is_null()) << "the buttons go";
    EXPECT_EQ(rig.model->boundTo(std::to_string(kChat)), c.boundAfter);
    // In the chat a failed lookup reads the same as a missing chain. Only the log tells them
    // apart, so it must name both the chain and the host's error.
    if (c.failMethod == "chain.state.get") {
      EXPECT_TRUE(rig.host->waitForStderr("telegram.chain_state_get_failed"));
      EXPECT_TRUE(rig.host->waitForStderr("chain_id=kid-01 err=\"INTERNAL: boom chain.state.get\""));
    }
    // A case that expects no deletion has to sit out the whole wait. 2.5 seconds is well past the
    // configured delay of one second; the other case returns as soon as the request arrives.
    bool deleted = rig.api.waitForRequests("deleteMessage", 1, c.deleted ? 10s : 2500ms);
    EXPECT_EQ(deleted, c.deleted);
    if (deleted) {
      EXPECT_EQ(rig.api.last("deleteMessage")->params()["message_id"], 500);
    }
  }
}

// Without a message there is nothing to append to, so the outcome goes out as a new message.
TEST(CallbackEndToEnd, SwitchWithoutMessageSendsAResponse) {
  PressRig rig;
  addAll(*rig.model, family(1));
  rig.begin();
  // No message: the pressing user's id is the chat.
  auto a = rig.pressRaw({{"id", "q1"}, {"from", {{"id", 777}}}, {"data", "switch:kid-00"}});
  EXPECT_EQ(a.text, "✅ 已切换到: kid-00");
  EXPECT_EQ(rig.lastSent().text, rendered("✅ 已切换到: kid-00"));
  EXPECT_EQ(rig.api.last("sendMessage")->params()["chat_id"], "777");
  // The fallback chat is used for the binding too, not just for the reply.
  EXPECT_EQ(rig.model->boundTo("777"), "kid-00");
  EXPECT_TRUE(rig.api.requests("editMessageText").empty());
}

// Follows a reference from the list that hands it out to the press that uses it, both within one
// process because the table of references lives in memory.
TEST(CallbackEndToEnd, LongChainIdsTravelAsReferences) {
  PressRig rig;
  // 76 bytes, and with "switch:" in front 83, too many for the 64 bytes of a button.
  std::string longID = "chain-" + std::string(70, 'x');
  addAll(*rig.model, {{.id = "main-chain", .isMain = true}, {.id = longID, .parent = "main-chain", .alias = "Long"}});
  rig.begin();
  int64_t list = rig.command(kChat, "/chains");
  auto rows = keyboardPairs(rig.lastSent().keyboard);
  ASSERT_EQ(rows.size(), 2u);
  // One row per chain with the main chain first, so the long one is in the second row. `second` of
  // a button is its callback data.
  std::string data = rows[1][0].second;
  EXPECT_LE(data.size(), kMaxCallbackDataBytes);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(data.rfind("switch:~", 0), 0u) << data;
  auto a = rig.press(kChat, list, data, "list");
  EXPECT_EQ(a.text, "✅ 已切换到: Long");
  // The binding must hold the full id; a stored reference would mean nothing to the host.
  EXPECT_EQ(rig.model->boundTo(std::to_string(kChat)), longID);
  // A reference the process never made is stale: answered, nothing done.
  auto stale = rig.press(kChat, list, "switch:~zzzzzz", "list");
  EXPECT_EQ(stale.text, std::string(kAnswerStaleButton));
  // The one edit is from the successful switch; the stale press adds none.
  EXPECT_EQ(rig.edits(list).size(), 1u);
}

// Runs several kinds of button on one message and counts its edits along the way: two toggles and
// one list make three, and the steps after them must add nothing.
TEST(CallbackEndToEnd, SettingsToggleSwitchListAndChainInfo) {
  PressRig rig;
  auto chains = family(2);
  addAll(*rig.model, chains);
  rig.model->bind(std::to_string(kChat), "kid-01");
  rig.begin();
  const std::string chat = std::to_string(kChat);

  // Nothing is stored for the chat yet, which counts as off, so the first press turns the setting
  // on.
  auto on = rig.press(kChat, 300, "toggle_accept_chains");
  EXPECT_EQ(on.text, "✅ 已开启");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(rig.model->stored("chat_settings", chat), (Json{{"accept_other_chains", true}}));
  ASSERT_TRUE(rig.lastEdit(300));
  EXPECT_NE(rig.lastEdit(300)->text.find("接受其他链消息: 开启"), std::string::npos) << rig.lastEdit(300)->text;
  auto off = rig.press(kChat, 300, "toggle_accept_chains");
  EXPECT_EQ(off.text, "❌ 已关闭");
  EXPECT_EQ(rig.model->stored("chat_settings", chat), (Json{{"accept_other_chains", false}}));
  EXPECT_EQ(rig.edits(300).size(), 2u);

  auto list = rig.press(kChat, 300, "switch_list");
  EXPECT_FALSE(list.text);
  // The settings message itself becomes the chain list; no new message is expected.
  expectChainPage(rig, 300, shown(chains), "kid-01", 0);

  struct Info {
    std::string id, want;
  };
  for (const auto& i : {Info{"main-chain", "🏷 主链\nID: main-chain"}, Info{"kid-00", "🏷 kid-00\nID: kid-00"},
                        Info{"gone", "链信息不可用"}}) {
    // "gone" is no chain of the host, so the answer is the text for a missing chain and the press
    // counts as handled.
    EXPECT_EQ(rig.press(kChat, 300, "chain_info:" + i.id).text, i.want);
  }
  EXPECT_EQ(rig.edits(300).size(), 3u) << "chain info only answers";

  // The main list fails: the press is answered with the failure text.
  rig.model->fail("chain.list");
  EXPECT_EQ(rig.press(kChat, 300, "switch_list").text, "❌ 获取思维链列表失败: INTERNAL: boom chain.list");
  // The failure is told only in the answer, so the list drawn before stays on screen.
  EXPECT_EQ(rig.edits(300).size(), 3u);
}

// Unlike "switch:", this button sits under a message that came from another chain. The message
// must stay readable, so the outcome appears in the answer alone, for failures as well.
TEST(CallbackEndToEnd, AcceptChainMessageBindsWithoutTouchingTheMessage) {
  struct Case {
    std::string chain, fail, want;
    std::optional<std::string> boundAfter;
  };
  // After a failure the chat stays unbound, as the model starts without a binding.
  const Case cases[] = {
      {"kid-00", "", "✅ 已切换到: kid-00", "kid-00"},
      {"gone", "", "❌ 思维链不存在", std::nullopt},
      {"kid-00", "routing.bind", "❌ 绑定失败: INTERNAL: boom routing.bind", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain + c.fail);
    PressRig rig;
    addAll(*rig.model, family(1));
    if (!c.fail.empty()) rig.model->fail(c.fail);
    rig.begin();
    EXPECT_EQ(rig.press(kChat, 12, "accept_chain_msg:" + c.chain, "from another chain").text, c.want);
    EXPECT_EQ(rig.model->boundTo(std::to_string(kChat)), c.boundAfter);
    EXPECT_TRUE(rig.api.requests("editMessageText").empty());
    // No new message either: the answer is the only place where the outcome shows.
    EXPECT_TRUE(rig.api.requests("sendMessage").empty());
  }
}

TEST(CallbackEndToEnd, StreamButtonsStoreAndRedraw) {
  PressRig rig;
  rig.begin();
  const std::string chat = std::to_string(kChat);
  int64_t panel = rig.command(kChat, "/stream");
  // No setting is stored at this point, so the panel shows the default, which is on.
  EXPECT_EQ(rig.lastSent().text, rendered(streamPanelView(true).text));

  auto off = rig.press(kChat, panel, "stream_off");
  EXPECT_EQ(off.text, "❌ 流式广播已关闭");
  // The value is read right after the press was answered, so it has to be stored before the answer
  // goes out. Only the "enabled" member is compared, which leaves room for others.
  EXPECT_EQ(base::member(*rig.model->stored(kStreamSettingsNamespace, chat), "enabled"), false);
  ASSERT_TRUE(rig.lastEdit(panel));
  EXPECT_EQ(rig.lastEdit(panel)->text, rendered(streamPanelView(false).text));
  // The keyboard is compared as well as the text, since the panel's buttons must be redrawn along
  // with its state.
  EXPECT_EQ(rig.lastEdit(panel)->keyboard, buildInlineKeyboard(streamPanelView(false).rows));

  auto on = rig.press(kChat, panel, "stream_on");
  EXPECT_EQ(on.text, "✅ 流式广播已开启");
  EXPECT_EQ(base::member(*rig.model->stored(kStreamSettingsNamespace, chat), "enabled"), true);
  EXPECT_EQ(rig.lastEdit(panel)->text, rendered(streamPanelView(true).text));
}

// The setting is changed even though there is no panel to redraw; a new one with the new state is
// sent to the user's own chat.
TEST(CallbackEndToEnd, StreamButtonWithoutMessageSendsANewPanel) {
  PressRig rig;
  rig.begin();
  // No message: the pressing user's id is the chat.
  auto a = rig.pressRaw({{"id", "q1"}, {"from", {{"id", 777}}}, {"data", "stream_off"}});
  EXPECT_EQ(a.text, "❌ 流式广播已关闭");
  EXPECT_TRUE(rig.api.requests("editMessageText").empty()) << "message 0 is never edited";
  EXPECT_EQ(rig.lastSent().text, rendered(streamPanelView(false).text));
  EXPECT_EQ(rig.api.last("sendMessage")->params()["chat_id"], "777");
}

// Telegram takes at most 200 characters in the answer to a press, so longer texts must be
// shortened before they are sent.
TEST(CallbackEndToEnd, AnswersAreCutToTelegramsLimit) {
  PressRig rig;
  // 306 characters, so the id alone is over the limit.
  std::string longID = "chain-" + std::string(300, 'y');
  addAll(*rig.model, {{.id = "main-chain", .isMain = true}, {.id = longID, .parent = "main-chain"}});
  // Lets the test choose the error text, here one far too long for an answer.
  rig.model->failWith("chain.list", "INTERNAL", std::string(5000, 'e'));
  rig.begin();
  struct Case {
    const char* name;
    std::string data;
    std::string start;
  };
  const Case cases[] = {
      {"chain info of a long id", "chain_info:" + longID, "🏷 "},
      {"a long host error", "switch_list", "❌ 获取思维链列表失败: INTERNAL: eee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = rig.press(kChat, 300, c.data);
    ASSERT_TRUE(a.text);
    // Exactly 200 and not merely below it, so no more is cut than needed. The count is in UTF-16
    // units with the final "…" included; an emoji such as 🏷 takes two of them.
    EXPECT_EQ(utf16Length(*a.text), 200u) << *a.text;
    EXPECT_EQ(a.text->rfind(c.start, 0), 0u) << *a.text;
    EXPECT_TRUE(a.text->ends_with("…"));
  }
}

// A host error can quote anything, the bot's token included, and its text is passed on to the
// chat. Both ways out are covered: the answer to the press and the edited message.
TEST(CallbackEndToEnd, HostErrorsNeverCarryTheTokenIntoAChat) {
  PressRig rig;
  addAll(*rig.model, family(2));
  const std::string leak = std::string("leaked ") + testsupport::kRigToken + " here";
  rig.model->failWith("routing.bind", "INTERNAL", leak);
  rig.model->failWith("chain.list", "INTERNAL", leak);
  rig.begin();
  auto bind = rig.press(kChat, 500, "switch:kid-01", "list");
  ASSERT_TRUE(bind.text);
  // Only the token is replaced; the words around it stay, so the error can still be understood.
  EXPECT_EQ(*bind.text, "❌ 绑定失败: INTERNAL: leaked <redacted> here");
  ASSERT_TRUE(rig.lastEdit(500));
  // The edit is HTML: the marker arrives as text.
  EXPECT_NE(rig.lastEdit(500)->text.find("leaked &lt;redacted&gt; here"), std::string::npos)
      << rig.lastEdit(500)->text;
  auto list = rig.press(kChat, 500, "switch_list");
  EXPECT_EQ(list.text, "❌ 获取思维链列表失败: INTERNAL: leaked <redacted> here");
  // Leaves off the first five characters, so a token that was only partly masked at its start is
  // still found.
  std::string secretPart = std::string(testsupport::kRigToken).substr(5);
  for (const auto& r : rig.api.requests()) {
    // Every request other than the polling is searched as a whole, not just its text.
    if (r.method == "getUpdates") continue;
    EXPECT_EQ(r.json.dump().find(secretPart), std::string::npos) << r.method << ": " << r.json.dump();
  }
}

// Each way of drawing a panel is run against two refusals. A 429 must lead to the same edit again
// after the wait, while markup that Telegram cannot parse must lead to an edit without markup.
TEST(CallbackEndToEnd, PanelEditsWaitOutFloodControlAndFallBackToPlainText) {
  enum class Refusal { Flood, HTML };
  for (const char* data : {"models_view:channels", "stream_on", "skill_page:0", "switch_list"}) {
    for (Refusal refusal : {Refusal::Flood, Refusal::HTML}) {
      SCOPED_TRACE(std::string(data) + (refusal == Refusal::Flood ? " after a 429" : " after refused HTML"));
      PressRig rig;
      addAll(*rig.model, family(1));
      rig.begin();
      // One queued reply, meant for the first edit, so the second attempt is the one that goes
      // through.
      rig.api.enqueue("editMessageText", refusal == Refusal::Flood
                                             ? testsupport::BotReply::tooManyRequests(1)
                                             : testsupport::BotReply::apiError(400, "Bad Request: can't parse entities: x"));
      rig.press(kChat, 300, data, "panel");
      // The second edit may come some time after the press is answered. Ten seconds leave ample
      // room for the one-second hold.
      ASSERT_TRUE(rig.api.waitForRequests("editMessageText", 2, 10s));
      auto edits = rig.api.requests("editMessageText");
      Json first = edits[0].params(), second = edits[1].params();
      EXPECT_EQ(second["message_id"], 300);
      EXPECT_EQ(first["parse_mode"], "HTML");
      if (refusal == Refusal::Flood) {
        EXPECT_EQ(second, first) << "the same edit again once the hold is over";
      } else {
        // Without "parse_mode" Telegram shows the text as it stands, so the tags have to be gone
        // from it too; the next check compares it with the plain form of the first text.
        EXPECT_FALSE(second.contains("parse_mode")) << second.dump();
        EXPECT_EQ(second["text"], htmlToPlainText(base::toString(first["text"])));
      }
    }
  }
}

TEST(CallbackEndToEnd, NoopAnswersAndChangesNothing) {
  PressRig rig;
  rig.begin();
  auto a = rig.press(kChat, 5, "noop", "1/3");
  EXPECT_FALSE(a.text);
  // Comparing all the params shows that neither "text" nor "show_alert" is sent. The bare answer
  // is still needed, as Telegram's apps show a progress bar on the button until it comes.
  EXPECT_EQ(a.params, (Json{{"callback_query_id", a.callbackID}}));
  EXPECT_TRUE(rig.api.requests("editMessageText").empty());
  EXPECT_TRUE(rig.api.requests("sendMessage").empty());
}

// The two presses to be dropped are sent first and an allowed one after them. The answer to the
// last shows that the bot went on reading, so the test needs no fixed wait.
TEST(CallbackEndToEnd, PressesOutsideTheAllowListOrWithoutChatAreDropped) {
  PressRig rig;
  // The list holds chat ids as strings, while the updates carry them as numbers.
  rig.begin({{"allowed_chats", Json::array({"100"})}});
  // Outside the allow-list, and with neither message nor user: no answer.
  rig.api.pushUpdate({{"callback_query", {{"id", "q-out"}, {"data", "foo"},
                                          {"message", {{"message_id", 3}, {"chat", {{"id", 555}}}}}}}});
  rig.api.pushUpdate({{"callback_query", {{"id", "q-none"}, {"data", "foo"}}}});
  auto a = rig.press(100, 4, "foo", "hello");
  // The id belongs to the press made through the rig, so neither "q-out" nor "q-none" was the one
  // answered.
  EXPECT_EQ(a.callbackID, "cbq-1");
  EXPECT_EQ(rig.api.requests("answerCallbackQuery").size(), 1u);
  ASSERT_EQ(rig.api.requests("editMessageText").size(), 1u);
  EXPECT_EQ(rig.api.requests("editMessageText")[0].params()["chat_id"], "100");
}

// The press comes halfway through the delay, so a restarted timer ends about two seconds after it
// and an untouched one after about one.
TEST(CallbackEndToEnd, PressRestartsTheAutoDeleteOfTheLatestResponse) {
  PressRig rig;
  rig.begin({{"auto_delete_delay_seconds", 2}});
  int64_t help = rig.command(kChat, "/help");
  ASSERT_GT(help, 0);
  std::this_thread::sleep_for(1s);
  // A noop press on any message gives the latest response a full delay again.
  rig.press(kChat, 1234, "noop");
  // Taken once the press has been answered, so the new delay is already running by then. The limit
  // below is therefore 1.8 seconds and not the full two.
  auto pressed = std::chrono::steady_clock::now();
  // Looks for the help message by its id, because a deletion of some other message must not end
  // the wait.
  auto isHelp = [&] {
    for (const auto& r : rig.api.requests("deleteMessage")) {
      if (r.params()["message_id"] == help) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::eventually(isHelp, 15s));
  // Without the restart the response would go one second after the press.
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, 1800ms);
}

}  // namespace
}  // namespace telegram
