/*
 * Checks how chat commands are parsed, dispatched and answered, with the plugin talking to a fake
 * Bot API that records requests and can be given faults to return. handleCommand reports whether a
 * message was consumed, while the response tests call the sending, editing and auto-delete
 * functions directly. The latest response of a chat is kept in commands.cmdStates, which is what
 * lets a newer response or a timer delete it. Deletions and retries happen away from the calling
 * task, so the tests wait for the requests and take cmdMu before they look at the state.
 */
#include "telegram/chat/commands.h"

#include "telegram/outbound/deliver.h"

#include <gtest/gtest.h>

#include "support/plugin_rig.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::LogLines;
using testsupport::PluginRig;
using testsupport::BotReply;
using testsupport::eventually;
using namespace std::chrono_literals;

// A context that is never cancelled, so a pending auto-delete cannot be ended through it; tests
// that need that derive one with withCancel.
base::Ctx bg() { return base::Context::background(); }

TEST(ParseCommandTest, WordsAndAddress) {
  struct Case {
    const char* text;
    bool isCommand;
    const char* word;
    const char* bot;
    std::vector<std::string> args;
  };
  // The first "@" after the word splits off the address, so "/chains@a@b" gives the word "chains"
  // and the bot "a@b". Word and address are lower-cased, arguments are kept as typed. A lone "/"
  // still parses, with an empty word; it is the dispatch that turns it down.
  const Case cases[] = {
      {"/help", true, "help", "", {}},
      {"/HELP extra  words", true, "help", "", {"extra", "words"}},
      {"/chains query 主链\u3000x", true, "chains", "", {"query", "主链", "x"}},  // ideographic space
      {"/switch\tabc\n", true, "switch", "", {"abc"}},
      {"/Chains@ThisBot x", true, "chains", "thisbot", {"x"}},
      {"/chains@a@b", true, "chains", "a@b", {}},
      {"/@bot", true, "@bot", "", {}},  // "@" first: no address
      {"/", true, "", "", {}},
      {"hello /help", false, "", "", {}},
      {" /help", false, "", "", {}},
      {"", false, "", "", {}},
  };
  for (const auto& c : cases) {
    auto got = parseCommand(c.text);
    ASSERT_EQ(got.has_value(), c.isCommand) << c.text;
    // The assertion above has already matched the expectation, so an empty result is a correct one
    // and must not be dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->word, c.word) << c.text;
    EXPECT_EQ(got->addressedBot, c.bot) << c.text;
    EXPECT_EQ(got->args, c.args) << c.text;
  }
}

TEST(HelpAndMenuTest, Shape) {
  const std::string& help = helpText();
  std::vector<std::string> lines;
  // Splits at each newline and keeps empty lines, since the blank lines are part of the expected
  // shape; the text after the last newline counts as a line too.
  for (size_t start = 0;;) {
    size_t nl = help.find('\n', start);
    lines.push_back(help.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // A title, a blank line, 13 command lines (2 to 14), another blank line and one closing line
  // make 17.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "🤖 **Vespin Telegram Bot 命令**");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[15], "");
  EXPECT_EQ(lines[10], "/accept_chains `on`/`off` — 设置是否接受其他链发送的消息");
  for (size_t i = 2; i < 15; ++i) {
    EXPECT_EQ(lines[i][0], '/') << lines[i];
    EXPECT_NE(lines[i].find(" \u2014 "), std::string::npos) << lines[i];
  }

  const Json& menu = commandMenu();
  ASSERT_EQ(menu.size(), 14u);
  std::vector<std::string> words;
  for (const auto& e : menu) {
    words.push_back(e["command"]);
    EXPECT_FALSE(e["description"].get<std::string>().empty());
  }
  EXPECT_EQ(words, (std::vector<std::string>{"help", "chains", "subchains", "chain", "switch", "main", "settings",
                                             "skills", "models", "llm", "accept_chains", "stream", "status",
                                             "alias"}));
  // Comparing the dumped text also shows that the description is written as plain UTF-8, without
  // escapes.
  EXPECT_EQ(menu[9].dump(), R"({"command":"llm","description":"LLM 管理面板（健康/渠道/模型/路由）"})");
}

TEST(HelpAndMenuTest, MenuKeepsTelegramsLimits) {
  // Commands: 1-32 of a-z, 0-9 and "_"; descriptions 3-256 characters.
  for (const auto& e : commandMenu()) {
    std::string cmd = e["command"], desc = e["description"];
    SCOPED_TRACE(cmd);
    // Bytes equal characters here, because the next check admits only ASCII.
    EXPECT_TRUE(!cmd.empty() && cmd.size() <= 32);
    EXPECT_EQ(cmd.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
    // Lengths are counted in UTF-16 units, not bytes: two Chinese characters take 6 bytes in UTF-8
    // but only 2 units, so a byte count would wrongly pass them as 3 or more.
    EXPECT_GE(utf16Length(desc), 3u);
    EXPECT_LE(utf16Length(desc), 256u);
  }
}

TEST(HandleCommandTest, Dispatch) {
  struct Case {
    const char* name;
    // Held as Json rather than a string so that one case can pass a number as the text.
    Json text;
    const char* ownName;  // learned bot name, "" when unknown
    const char* allowed;  // allowed_chats
    // Handled and answered differ for a command addressed to another bot: it is consumed, yet
    // nothing is sent or deleted. Not handled means the message is left for further processing.
    bool wantHandled;
    bool wantAnswer;  // help sent and the user's message deleted
  };
  // An empty allow-list admits the chat, and entries are separated by commas: "-7,8" shuts out
  // -42. While the bot's own name is unknown, an address cannot be compared, so a command with any
  // address is taken as its own.
  const Case cases[] = {
      {"help", "/help", "fake_bot", "", true, true},
      {"upper case", "/HELP", "fake_bot", "", true, true},
      {"mixed case with arguments", "/Help me", "", "", true, true},
      {"not at the start", "hello /help", "fake_bot", "", false, false},
      {"slash alone", "/", "fake_bot", "", false, false},
      {"unknown command goes to the agent", "/unknowncmd", "fake_bot", "", false, false},
      {"another bot's command is swallowed", "/help@OtherBot", "fake_bot", "", true, false},
      {"own address in any case", "/help@Fake_Bot", "fake_bot", "", true, true},
      {"any address while the own name is unknown", "/help@anybot", "", "", true, true},
      {"chat outside the allow-list", "/help", "fake_bot", "-7,8", false, false},
      {"chat inside the allow-list", "/help", "fake_bot", "-42", true, true},
      {"text that is no text", 5, "fake_bot", "", false, false},
  };
  for (const auto& c : cases) {
    PluginRig rig(Json{{"allowed_chats", c.allowed}});
    rig.setBotUsername(c.ownName);
    // The chat id arrives as a number and is expected back as the string "-42" in the requests.
    Json message = {{"message_id", 10}, {"chat", {{"id", -42}, {"type", "group"}}}, {"text", c.text}};
    EXPECT_EQ(handleCommand(*rig.plugin, bg(), message), c.wantHandled) << c.name;
    if (!c.wantAnswer) {
      // Asks for requests of every method, so a stray deletion fails as well as a stray answer.
      EXPECT_TRUE(rig.api.requests().empty()) << c.name;
      continue;
    }
    auto sent = rig.api.last("sendMessage");
    ASSERT_TRUE(sent) << c.name;
    Json params = sent->params();
    EXPECT_EQ(params["chat_id"], "-42") << c.name;
    EXPECT_EQ(params["parse_mode"], "HTML") << c.name;
    EXPECT_FALSE(params.contains("reply_markup")) << c.name;
    EXPECT_NE(params["text"].get<std::string>().find("<b>Vespin Telegram Bot 命令</b>"), std::string::npos)
        << params["text"];
    ASSERT_TRUE(rig.api.waitForRequests("deleteMessage", 1)) << c.name;  // posted to the deletion lane
    auto del = rig.api.last("deleteMessage");
    ASSERT_TRUE(del) << c.name;
    EXPECT_EQ(del->params(), (Json{{"chat_id", "-42"}, {"message_id", 10}})) << c.name;
  }
}

TEST(HandleCommandTest, MalformedMessagesAreNotCommands) {
  PluginRig rig(Json::object());
  // In turn: no object at all, no chat, a chat that is not an object, a null chat id, and an
  // array.
  for (const char* text : {R"(null)", R"({"text":"/help"})", R"({"text":"/help","chat":"x"})",
                           R"({"text":"/help","chat":{"id":null}})", R"([1,2])"}) {
    EXPECT_FALSE(handleCommand(*rig.plugin, bg(), *base::parseJSON(text))) << text;
  }
  EXPECT_TRUE(rig.api.requests().empty());
}

TEST(CommandResponseTest, NewResponseReplacesThePreviousOne) {
  PluginRig rig(Json::object());  // auto-delete off
  auto first = sendCmdResponse(*rig.plugin, bg(), rig.snap(), "-42", "one", Json());
  ASSERT_TRUE(first.has_value());
  auto second = sendCmdResponse(*rig.plugin, bg(), rig.snap(), "-42", "two",
                                buildInlineKeyboard({{{"ok", "x:1"}}}));
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*second, *first);
  // The old response is deleted in the background, so the request has to be waited for.
  ASSERT_TRUE(rig.api.waitForRequests("deleteMessage", 1));
  EXPECT_EQ(rig.api.last("deleteMessage")->params()["message_id"], *first);
  EXPECT_EQ(rig.api.last("sendMessage")->params()["reply_markup"], buildInlineKeyboard({{{"ok", "x:1"}}}));

  auto& room = rig.plugin->commands;
  std::lock_guard lk(room.cmdMu);
  ASSERT_TRUE(room.cmdStates.contains("-42"));
  EXPECT_EQ(room.cmdStates["-42"]->LastResponseMessageID, *second);
  EXPECT_FALSE(room.cmdStates["-42"]->deleteTimer);  // auto-delete is off
}

TEST(CommandResponseTest, ReplacedResponseIsDeletedOnlyOnce) {
  PluginRig rig(Json{{"auto_delete_delay_seconds", 1}});
  auto first = sendCmdResponse(*rig.plugin, bg(), rig.snap(), "-42", "one", Json());
  auto second = sendCmdResponse(*rig.plugin, bg(), rig.snap(), "-42", "two", Json());
  ASSERT_TRUE(first && second);
  // The replacement deletes the first at once, its own timer the second.
  ASSERT_TRUE(rig.api.waitForRequests("deleteMessage", 2, 10s));
  // Counts deletions per message, as the total alone would not tell one message deleted twice from
  // two deleted once.
  auto deletesOf = [&](int64_t id) {
    size_t n = 0;
    for (const auto& r : rig.api.requests("deleteMessage")) n += r.params()["message_id"] == id;
    return n;
  };
  // The wait below lasts 1.5 s, longer than the 1 s delay, so a timer left over from the first
  // response would show up as a third deletion.
  EXPECT_EQ(deletesOf(*second), 1u);
  // The first one's timer would have fired before the second's.
  EXPECT_FALSE(rig.api.waitForRequests("deleteMessage", 3, 1500ms));
  EXPECT_EQ(deletesOf(*first), 1u);
}

TEST(CommandResponseTest, ResponseDeletesItselfAfterTheDelay) {
  PluginRig rig(Json{{"auto_delete_delay_seconds", 1}});
  auto id = sendCmdResponse(*rig.plugin, bg(), rig.snap(), "-42", "**hi**", Json());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(rig.api.last("sendMessage")->params()["text"], "<b>hi</b>");
  ASSERT_TRUE(rig.api.waitForRequests("deleteMessage", 1, 10s));
  EXPECT_EQ(rig.api.last("deleteMessage")->params(), (Json{{"chat_id", "-42"}, {"message_id", *id}}));
  // The entry may still be there when the request is already recorded, so its removal is polled
  // for.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(rig.plugin->commands.cmdMu);
    return !rig.plugin->commands.cmdStates.contains("-42");
  }));
}

TEST(CommandResponseTest, EndedContextAbandonsTheDeleteAndResetRestartsIt) {
  PluginRig rig(Json{{"auto_delete_delay_seconds", 1}});
  auto ctx = base::Context::withCancel(bg());
  auto id = sendCmdResponse(*rig.plugin, ctx, rig.snap(), "-42", "panel", Json());
  ASSERT_TRUE(id.has_value());
  // The cancel comes before the 1 s delay is over, and the 2 s wait then runs well past it.
  ctx->cancel();
  EXPECT_FALSE(rig.api.waitForRequests("deleteMessage", 1, 2s));

  // A button press restarts the delay with a context that never ends.
  resetAutoDelete(*rig.plugin, rig.snap(), "-42");
  ASSERT_TRUE(rig.api.waitForRequests("deleteMessage", 1, 10s));
  // Abandoning the timer did not forget the response: its id was still stored, so the restarted
  // timer deletes the same message.
  EXPECT_EQ(rig.api.last("deleteMessage")->params()["message_id"], *id);
}

TEST(CommandResponseTest, ATransientFaultIsTriedAgainFromATimer) {
  // These timings apply beyond one plugin, so the last line of the test sets them back.
  setRetryTimingsForTest({std::chrono::milliseconds(5), std::chrono::milliseconds(20), std::chrono::seconds(5)});
  for (const auto& fault : {BotReply::badGateway(), BotReply::apiError(500, "Internal Server Error"), BotReply::dropped()}) {
    PluginRig rig(Json{{"auto_delete_delay_seconds", 0}});
    // Only one fault is queued, so the first try fails and the second gets a normal reply.
    rig.api.enqueue("sendMessage", fault);
    // The first try fails on the caller's task, which goes on at once.
    auto r = sendCmdResponse(*rig.plugin, bg(), rig.snap(), "-42", "x", Json());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Zero means accepted but not sent yet: no message id exists until the retry succeeds.
    EXPECT_EQ(*r, 0);
    ASSERT_TRUE(rig.api.waitForRequests("sendMessage", 2));
    // The retry records the id itself, after the caller has long returned; a value above 0 shows
    // that the later message became the chat's response.
    ASSERT_TRUE(testsupport::eventually([&] { return rig.plugin->commands.takeResponse("-42") > 0; }));
  }
  setRetryTimingsForTest({});
}

TEST(CommandResponseTest, FailedSendKeepsNoState) {
  LogLines logs;
  PluginRig rig(Json{{"auto_delete_delay_seconds", 1}});
  // Unlike the transient faults above, a 400 is not retried: the caller gets the error at once.
  rig.api.enqueue("sendMessage", BotReply::apiError(400, "Bad Request: chat not found"));
  auto r = sendCmdResponse(*rig.plugin, bg(), rig.snap(), "-42", "x", Json());
  ASSERT_FALSE(r.has_value());
  auto lines = logs.of("telegram.send_cmd_response_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("error="), std::string::npos);
  // The bot token is part of each Bot API URL, so an error text that quotes the URL could carry it
  // into the log.
  EXPECT_EQ(lines[0].find(testsupport::kRigToken), std::string::npos);
  std::lock_guard lk(rig.plugin->commands.cmdMu);
  EXPECT_FALSE(rig.plugin->commands.cmdStates.contains("-42"));
}

TEST(CommandResponseTest, ResponsesAreMarkdownWhateverTheOutboundMode) {
  PluginRig rig(Json{{"outbound_mode", "text"}});
  ASSERT_TRUE(sendCmdResponse(*rig.plugin, bg(), rig.snap(), "-42", "**x**", Json()));
  // Comparing the whole object also shows that a null keyboard adds no "reply_markup" member.
  EXPECT_EQ(rig.api.last("sendMessage")->params(),
            (Json{{"chat_id", "-42"}, {"text", "<b>x</b>"}, {"parse_mode", "HTML"}}));
}

// A stopped or replaced auto-delete must leave nothing registered on the
// context that scheduled it (the poll context lives as long as the poll
// task). The registration holds the job's snapshot, so a client that only
// the first job refers to shows whether it was let go.
TEST(CommandResponseTest, StoppedAutoDeleteLeavesNothingOnTheContext) {
  struct Case {
    const char* name;
    // The action that should make the first job let go of its context registration.
    std::function<void(Plugin&, const base::Ctx&, const apiSnapshot&)> stop;
  };
  const Case cases[] = {
      {"reset by a button", [](Plugin& p, const base::Ctx&, const apiSnapshot& s) { resetAutoDelete(p, s, "-42"); }},
      {"replaced by a new response",
       [](Plugin& p, const base::Ctx& ctx, const apiSnapshot& s) { scheduleAutoDelete(p, ctx, s, "-42", 8, 1h); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginRig rig(Json{{"auto_delete_delay_seconds", 3600}});
    base::Ctx pollCtx = base::Context::withCancel(bg());
    apiSnapshot first = rig.snap();
    auto tracked = newHTTPClient(HttpClientOptions{});
    // A client made just for this job: the rig's own client is shared with other holders, so its
    // use count would tell nothing.
    first.api.client = tracked;
    scheduleAutoDelete(*rig.plugin, pollCtx, first, "-42", 7, 1h);
    // Drops the test's own copy. Any count above 1 now comes from the scheduled job, which shows
    // that it does hold the snapshot.
    first = {};
    ASSERT_GT(tracked.use_count(), 1);

    c.stop(*rig.plugin, pollCtx, rig.snap());
    // The job may be released on another task, so the count is polled; 1 means only the local
    // variable is left.
    EXPECT_TRUE(eventually([&] { return tracked.use_count() == 1; }, 5s)) << tracked.use_count();
    (void)rig.plugin->commands.stopDeleteTimer("-42");
    pollCtx->cancel();
  }
}

TEST(SetMyCommandsTest, RegistersTheMenu) {
  PluginRig rig(Json::object());
  // The call returns an error value, so false means success.
  EXPECT_FALSE(setMyCommands(*rig.plugin, bg()));
  EXPECT_EQ(rig.api.last("setMyCommands")->params(), (Json{{"commands", commandMenu()}}));
}

}  // namespace
}  // namespace telegram

namespace telegram {
namespace {

TEST(CommandResponseTest, LongResponsesAndPanelsGoOutInPiecesWithTheKeyboardLast) {
  PluginRig rig(Json::object());
  std::string text;
  while (text.size() < 13000) text += "a panel line with `code` and **bold**\n";
  Json keyboard = buildInlineKeyboard({{{"ok", "x:1"}}});
  auto id = sendCmdResponse(*rig.plugin, base::Context::background(), rig.snap(), "-42", text, keyboard);
  ASSERT_TRUE(id.has_value());
  auto sent = rig.api.requests("sendMessage");
  // Each line has 38 characters, so the loop stops at 343 lines or 13034 characters. Without the
  // Markdown marks a line shows 32, in all 10976, which fits three messages of Telegram's 4096
  // characters; the raw text would need four.
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    // Only the last piece may carry the keyboard, so the buttons stand below the whole text.
    EXPECT_EQ(sent[i].params().contains("reply_markup"), i + 1 == sent.size()) << i;
    EXPECT_EQ(sent[i].params()["parse_mode"], "HTML");
  }
  // The last piece is the chat's latest response.
  EXPECT_EQ(*id, 3);
  {
    auto& room = rig.plugin->commands;
    std::lock_guard lk(room.cmdMu);
    EXPECT_EQ(room.cmdStates["-42"]->LastResponseMessageID, 3);
  }

  // The same text as an edit: the first piece replaces the panel, the rest
  // follows with the keyboard on the last message.
  rig.api.clearRequests();
  editMessageText(*rig.plugin, base::Context::background(), rig.snap(), "-42", 3, text, keyboard);
  auto edits = rig.api.requests("editMessageText");
  // An edit can change just one message, so the three pieces become one edit and two new messages.
  // The edited panel gets no keyboard, because its text goes on below.
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_FALSE(edits[0].params().contains("reply_markup"));
  EXPECT_EQ(edits[0].params()["message_id"], 3);
  auto rest = rig.api.requests("sendMessage");
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].params()["reply_markup"], keyboard);

  // A short edit is the one request it always was.
  rig.api.clearRequests();
  editMessageText(*rig.plugin, base::Context::background(), rig.snap(), "-42", 3, "**x**", keyboard);
  // Counts requests of all methods, so a short edit must not send or delete anything besides.
  ASSERT_EQ(rig.api.requests().size(), 1u);
  EXPECT_EQ(rig.api.requests()[0].json,
            (Json{{"chat_id", "-42"}, {"message_id", 3}, {"text", "<b>x</b>"}, {"parse_mode", "HTML"},
                  {"reply_markup", keyboard}}));
}

}  // namespace
}  // namespace telegram
