/*
 * Tests how a message made of parts reaches a Telegram chat, checking both the returned result and
 * the requests a fake Bot API recorded. One group calls sendMessageFull in process through a
 * PluginEnv; the other spawns the real binary through BinaryEnv and sends "transmission.send" over
 * its input. Nearly all of them address chat -42, and the chain model from twoChains decides
 * whether a message's source chain is at home there or foreign. The fake numbers accepted messages
 * from 1 within one environment, so an expected id such as "3" also says how many messages were
 * accepted before it. Tests that need a clean count therefore build a new environment or clear the
 * recorded requests.
 */
#include "telegram/outbound/send.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "telegram/outbound/deliver.h"
#include "telegram/broadcast/typing.h"
#include "telegram/chat/chains.h"
#include "support/plugin_rig.h"
#include "telegram/routing.h"
#include "telegram/text/html_split.h"
#include "telegram/text/markdown.h"

namespace telegram {
namespace {

using base::Json;
using pluginsdk::SendResult;
using pluginsdk::TransmissionTarget;
using pluginsdk::UnifiedMessage;
using testsupport::BotReply;
using testsupport::HostModel;
using testsupport::FakeHost;
using testsupport::PluginEnv;
using namespace std::chrono_literals;

// The fields are platform, user id and chat id, in that order. With no user id, the chat id alone
// decides where the message goes.
const TransmissionTarget kChat{"telegram", std::nullopt, "-42"};

// Without metadata a message names no source chain, so it is delivered in the ordinary way, with
// no switch button and no registration for replies.
UnifiedMessage message(std::vector<Json> parts, Json metadata = nullptr) { return {std::move(parts), metadata}; }

Json fromChain(const std::string& chainID) { return {{"source_chain_id", chainID}}; }

// Every Bot API request except the plugin's own background traffic.
std::vector<testsupport::BotRequest> sends(const testsupport::FakeBotApi& bot) {
  std::vector<testsupport::BotRequest> out;
  for (auto& r : bot.requests()) {
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    // sendChatAction shares the prefix but comes from the typing indicator at its own pace;
    // counting it would make the exact request counts in the tests depend on timing.
    if (r.method.rfind("send", 0) == 0 && r.method != "sendChatAction") out.push_back(r);
  }
  return out;
}

// The id and error are compared as optionals, so nullopt demands that the field is absent; an id
// reported next to a failure makes the check fail.
void expectResult(const SendResult& got, bool success, std::optional<std::string> id,
                  std::optional<std::string> error) {
  EXPECT_EQ(got.success, success);
  EXPECT_EQ(got.platformMessageID, id);
  EXPECT_EQ(got.error, error);
}

// A main chain, chain "bound" (bound to chat -42) and chain "other".
void twoChains(HostModel& h) {
  h.addChain({.id = "main-chain", .isMain = true});
  h.addChain({.id = "bound", .parent = "main-chain", .alias = "Mine"});
  h.addChain({.id = "other", .parent = "main-chain", .alias = "Research"});
  // This binding is what makes "other" foreign to chat -42. The main chain is not bound here
  // either, yet it counts as at home in each chat, which ForeignChainDecision checks separately.
  h.bind("-42", "bound");
}

// Sends one part per row and compares the complete request. Rows with a value of the wrong type
// pin the fallback: a numeric emoji yields the default die, a longitude given as text goes out as
// 0, and a numeric file_id is passed over so that file_path is uploaded.
TEST(SendPartTest, EachTypeGoesOutThroughItsMethod) {
  testsupport::TempDir files;
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before a row uploads it and compares its content with "PDF!".
  std::ofstream(files.file("report.pdf"), std::ios::binary) << "PDF!";
  struct Case {
    const char* name;
    Json part;
    const char* method;
    Json params;  // expected JSON params; for uploads the text fields
    const char* uploadField = nullptr;
  };
  const Case cases[] = {
      {"markdown text, trimmed", {{"type", "text"}, {"text", "  **hi** there \n"}}, "sendMessage",
       {{"chat_id", "-42"}, {"text", "<b>hi</b> there"}, {"parse_mode", "HTML"}}},
      {"plain text format", {{"type", "text"}, {"text", "**hi**"}, {"format", "text"}}, "sendMessage",
       {{"chat_id", "-42"}, {"text", "**hi**"}}},
      {"dice default", {{"type", "dice"}, {"emoji", 5}}, "sendDice", {{"chat_id", "-42"}, {"emoji", "🎲"}}},
      {"dice", {{"type", "dice"}, {"emoji", "🎯"}}, "sendDice", {{"chat_id", "-42"}, {"emoji", "🎯"}}},
      {"contact", {{"type", "contact"}, {"phone", "+1 555"}}, "sendContact",
       {{"chat_id", "-42"}, {"phone_number", "+1 555"}, {"first_name", ""}}},
      {"sticker", {{"type", "sticker"}, {"file_id", "STK"}}, "sendSticker", {{"chat_id", "-42"}, {"sticker", "STK"}}},
      {"location", {{"type", "location"}, {"latitude", 52.5}, {"longitude", "13.4"}}, "sendLocation",
       {{"chat_id", "-42"}, {"latitude", 52.5}, {"longitude", 0}}},
      {"image: file id before url", {{"type", "image"}, {"file_id", "PH"}, {"url", "https://x/p.png"}}, "sendPhoto",
       {{"chat_id", "-42"}, {"photo", "PH"}}},
      {"image: url, caption converted once",
       {{"type", "image"}, {"url", "https://x/p.png"}, {"caption", "**x**"}}, "sendPhoto",
       {{"chat_id", "-42"}, {"photo", "https://x/p.png"}, {"caption", "<b>x</b>"}, {"parse_mode", "HTML"}}},
      {"file", {{"type", "file"}, {"file_id", "DOC"}}, "sendDocument", {{"chat_id", "-42"}, {"document", "DOC"}}},
      {"video", {{"type", "video"}, {"file_id", "VID"}}, "sendVideo", {{"chat_id", "-42"}, {"video", "VID"}}},
      {"audio", {{"type", "audio"}, {"file_id", "AUD"}}, "sendAudio", {{"chat_id", "-42"}, {"audio", "AUD"}}},
      {"voice goes out as audio", {{"type", "voice"}, {"file_id", "VOI"}}, "sendAudio",
       {{"chat_id", "-42"}, {"audio", "VOI"}}},
      {"local file uploaded", {{"type", "file"}, {"file_path", files.file("report.pdf")}, {"file_id", 7}},
       "sendDocument", {{"chat_id", "-42"}}, "document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each row restarts the message numbers, which is why each row can
    // expect id "1" and exactly one recorded request.
    PluginEnv env;
    auto got = sendMessageFull(*env.plugin, env.ctx, kChat, message({c.part}));
    expectResult(got, true, "1", std::nullopt);
    auto sent = sends(env.api);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    // The whole object is compared, so a stray parse_mode on plain text or an unexpected
    // reply_markup fails the row just as a missing field does.
    EXPECT_EQ(sent[0].params(), c.params);
    if (c.uploadField) {
      ASSERT_EQ(sent[0].files.size(), 1u);
      EXPECT_EQ(sent[0].files[0].field, c.uploadField);
      EXPECT_EQ(sent[0].files[0].content, "PDF!");
    }
  }
}

// Each part here is skipped for a reason of its own: blank after trimming, a text or type that is
// not a string, an unknown type, no usable media source, or not an object at all. A skipped part
// is no error in itself; the call fails only because nothing is left to send.
TEST(SendMessageTest, NothingSendable) {
  const std::vector<Json> parts = {
      {{"type", "text"}, {"text", " \n\t "}},
      {{"type", "text"}, {"text", 42}},
      {{"type", "poll"}, {"text", "x"}},
      {{"text", "no type"}},
      {{"type", 1}, {"text", "type not a text"}},
      {{"type", "image"}, {"caption", "no source"}},
      {{"type", "sticker"}, {"file_id", ""}},
      nullptr,
  };
  // One environment can serve all rows because none of them may send anything; the last line then
  // checks the silence of all the calls at once.
  PluginEnv env;
  for (const auto& part : parts) {
    SCOPED_TRACE(part.dump());
    expectResult(sendMessageFull(*env.plugin, env.ctx, kChat, message({part})), false, std::nullopt,
                 "No sendable parts in message");
  }
  expectResult(sendMessageFull(*env.plugin, env.ctx, kChat, message(parts)), false, std::nullopt,
               "No sendable parts in message");
  EXPECT_TRUE(sends(env.api).empty());
}

TEST(SendMessageTest, TargetAndSetupErrors) {
  struct Case {
    const char* name;
    TransmissionTarget target;
    bool loaded = true;
    // A null wantError marks a row that must be delivered, and wantChat then names the chat_id the
    // request has to carry.
    const char* wantError;
    const char* wantChat = nullptr;
  };
  // The chat id takes precedence: with user 777 and chat -42 the request goes to -42. When the
  // user id is used instead, it is still sent in the chat_id field.
  const Case cases[] = {
      {"no ids", {"telegram", std::nullopt, std::nullopt}, true, "Missing chat_id or user_id"},
      {"empty ids", {"telegram", "", ""}, true, "Missing chat_id or user_id"},
      {"user id when chat id empty", {"telegram", "777", ""}, true, nullptr, "777"},
      {"chat id first", {"telegram", "777", "-42"}, true, nullptr, "-42"},
      {"no token", {"telegram", std::nullopt, "-42"}, false, "Telegram bot not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env(nullptr, c.loaded ? Json::object() : Json{{"bot_token", ""}});
    auto got = sendMessageFull(*env.plugin, env.ctx, c.target, message({{{"type", "text"}, {"text", "hi"}}}));
    if (c.wantError) {
      expectResult(got, false, std::nullopt, c.wantError);
      EXPECT_TRUE(sends(env.api).empty());
    } else {
      expectResult(got, true, "1", std::nullopt);
      EXPECT_EQ(env.api.last("sendMessage")->params()["chat_id"], c.wantChat);
    }
  }
  // A plugin that was never loaded has no client.
  Plugin bare;
  // The message has no parts, yet the error expected is the one about the client. The client is
  // therefore checked before the parts are looked at, and a plugin without one fails cleanly
  // instead of using it.
  expectResult(sendMessageFull(bare, base::Context::background(), kChat, message({})), false, std::nullopt,
               "Telegram bot not initialized");
}

// The text is delivered, the photo is refused with a 400, and the dice after it must never be
// tried. The result carries Telegram's error and no id, although one message did reach the chat.
TEST(SendMessageTest, OrdinaryDeliveryStopsAtFirstFailure) {
  PluginEnv env(twoChains);
  env.api.enqueue("sendPhoto", BotReply::apiError(400, "Bad Request: wrong file identifier"));
  auto got = sendMessageFull(*env.plugin, env.ctx, kChat,
                             message({{{"type", "text"}, {"text", "one"}},
                                      {{"type", "image"}, {"file_id", "BAD"}},
                                      {{"type", "dice"}}},
                                     fromChain("bound")));
  expectResult(got, false, std::nullopt, "telegram api error 400: Bad Request: wrong file identifier");
  auto sent = sends(env.api);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "sendMessage");
  EXPECT_EQ(sent[1].method, "sendPhoto");
  // The delivered first part is not registered for reply routing.
  EXPECT_EQ(lookupMsgChain(*env.plugin, "-42", "1"), "");
}

// Of the four parts the poll and the blank text are skipped, so the text gets id 1 and the dice id
// 2. The result names 2, the last message delivered, even though a skipped part follows it, and
// only that id leads replies back to the chain.
TEST(SendMessageTest, LastPartIdIsReportedAndRegistered) {
  PluginEnv env(twoChains);
  auto got = sendMessageFull(*env.plugin, env.ctx, kChat,
                             message({{{"type", "text"}, {"text", "one"}},
                                      {{"type", "poll"}},
                                      {{"type", "dice"}},
                                      {{"type", "text"}, {"text", "  "}}},
                                     fromChain("bound")));
  expectResult(got, true, "2", std::nullopt);
  EXPECT_EQ(lookupMsgChain(*env.plugin, "-42", "2"), "bound");
  EXPECT_EQ(lookupMsgChain(*env.plugin, "-42", "1"), "");
  // No source chain: delivered, nothing registered.
  got = sendMessageFull(*env.plugin, env.ctx, kChat, message({{{"type", "dice"}}}));
  // The same environment goes on counting, so this dice is message 3.
  expectResult(got, true, "3", std::nullopt);
  EXPECT_EQ(lookupMsgChain(*env.plugin, "-42", "3"), "");
}

TEST(SendMessageTest, ForeignChainDecision) {
  struct Case {
    const char* name;
    std::function<void(HostModel&)> setup;
    std::string source;
    // Together with accept this gives three outcomes: not foreign means plain delivery, foreign
    // without accept means refusal before anything is sent, and foreign with accept means delivery
    // with a switch button.
    bool foreign;  // false: ordinary delivery without buttons
    bool accept;
  };
  // Builds the normal two-chain model and then makes one host method fail, so the data is right
  // and only the lookup goes wrong.
  auto failing = [](std::string method) {
    return [method](HostModel& h) {
      twoChains(h);
      h.fail(method);
    };
  };
  auto unbound = [](HostModel& h) {
    h.addChain({.id = "main-chain", .isMain = true});
    h.addChain({.id = "other", .alias = "Research"});
  };
  // The two failure rows show which way an error tips the decision. When routing.resolve fails,
  // even the chain bound to the chat counts as foreign; when chain.main.get fails, the main chain
  // loses its special standing. Both end in a refusal, so a failed lookup never lets a message
  // through by itself.
  const Case cases[] = {
      {"bound chain", twoChains, "bound", false, false},
      {"main chain into a bound chat", twoChains, "main-chain", false, false},
      {"main chain into an unbound chat", unbound, "main-chain", false, false},
      {"other chain, not accepting", twoChains, "other", true, false},
      {"other chain into an unbound chat", unbound, "other", true, false},
      {"other chain, accepting", twoChains, "other", true, true},
      {"failed binding lookup: unbound", failing("routing.resolve"), "bound", true, false},
      {"failed main lookup: not main", failing("chain.main.get"), "main-chain", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env(c.setup);
    // The setting is stored after PluginEnv has been built, so the accepting row passes only if
    // the plugin looks it up later than that.
    if (c.accept) env.model->store("chat_settings", "-42", {{"accept_other_chains", true}});
    auto got = sendMessageFull(*env.plugin, env.ctx, kChat,
                               message({{{"type", "text"}, {"text", "hi"}}}, fromChain(c.source)));
    // Both lookups are made whenever a source chain is named.
    EXPECT_EQ(env.paramsOf("routing.resolve").size(), 1u);
    EXPECT_EQ(env.paramsOf("chain.main.get").size(), 1u);
    if (c.foreign && !c.accept) {
      expectResult(got, false, std::nullopt, "accept_chains disabled");
      EXPECT_TRUE(sends(env.api).empty());
      continue;
    }
    expectResult(got, true, "1", std::nullopt);
    // Both sides are booleans: a keyboard must be present exactly when the chain is foreign, so a
    // button on an ordinary message fails as well.
    EXPECT_EQ(env.lastKeyboard().is_null(), !c.foreign);
  }
}

// The four parts become three messages: the text is 1, the blank text is skipped, the photo is 2
// and the last text is 3. Both texts carry the button and the photo does not.
TEST(SendMessageTest, ForeignChainTextPartsCarryTheSwitchButton) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    std::string label;
  };
  // A failed chain.state.get costs only the readable label. The button still appears with the raw
  // chain id, and its callback data holds the id in both rows, so pressing it does not depend on
  // the label.
  const Case cases[] = {
      {"label of the chain", {}, "Research"},
      {"raw id when the chain lookup fails", {"chain.state.get"}, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env([&](HostModel& h) {
      twoChains(h);
      for (const auto& m : c.failing) h.fail(m);
      h.store("chat_settings", "-42", {{"accept_other_chains", true}});
    });
    auto got = sendMessageFull(*env.plugin, env.ctx, kChat,
                               message({{{"type", "text"}, {"text", " **a** "}},
                                        {{"type", "text"}, {"text", "\n"}},
                                        {{"type", "image"}, {"file_id", "PH"}},
                                        {{"type", "text"}, {"text", "b"}}},
                                       fromChain("other")));
    expectResult(got, true, "3", std::nullopt);
    Json keyboard = {{"inline_keyboard",
                      {{{{"text", "🔗 切换到此链: " + c.label}, {"callback_data", "accept_chain_msg:other"}}}}}};
    auto sent = sends(env.api);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].params(), (Json{{"chat_id", "-42"}, {"text", "<b>a</b>"}, {"parse_mode", "HTML"},
                                      {"reply_markup", keyboard}}));
    EXPECT_EQ(sent[1].method, "sendPhoto");
    EXPECT_FALSE(sent[1].params().contains("reply_markup"));
    EXPECT_EQ(sent[2].params()["reply_markup"], keyboard);
    // A reply to the foreign message leads to its source chain "other", not to "bound", the chain
    // the chat itself is bound to.
    EXPECT_EQ(lookupMsgChain(*env.plugin, "-42", "3"), "other");
  }
}

// Accepted foreign messages follow another rule than ordinary delivery: a refused part does not
// end the call with Telegram's error. What counts is whether a text was attempted, so a refused
// text gives success without an id, while refused media alone gives "No sendable parts".
TEST(SendMessageTest, ForeignChainFailuresAreIgnored) {
  struct Case {
    const char* name;
    std::vector<Json> parts;
    SendResult want;
  };
  const Case cases[] = {
      // An attempted text counts as delivered even when Telegram refused it.
      {"text refused", {{{"type", "text"}, {"text", "hi"}}}, {true, std::nullopt, std::nullopt}},
      {"only media, refused", {{{"type", "image"}, {"file_id", "PH"}}}, {false, std::nullopt, "No sendable parts"}},
      {"only skipped parts", {{{"type", "text"}, {"text", " "}}, {{"type", "poll"}}},
       {false, std::nullopt, "No sendable parts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env([](HostModel& h) {
      twoChains(h);
      h.store("chat_settings", "-42", {{"accept_other_chains", true}});
    });
    for (const char* m : {"sendMessage", "sendPhoto"}) {
      // A handler set with on() answers each call of the method, whereas enqueue scripts a single
      // reply, so no later attempt can succeed here.
      env.api.on(m, [](const auto&) { return BotReply::apiError(400, "Bad Request: nope"); });
    }
    auto got = sendMessageFull(*env.plugin, env.ctx, kChat, message(c.parts, fromChain("other")));
    expectResult(got, c.want.success, c.want.platformMessageID, c.want.error);
  }
}

// The chat's typing indicator ends with its answer, delivered or refused by
// Telegram: no chat action follows the answer. Another chat keeps its
// indicator, and a foreign chain's message that the chat refuses is no
// answer to its own work.
TEST(SendMessageTest, AnswerEndsTheChatsTypingWhetherItArrivesOrFails) {
  constexpr auto kPeriod = 30ms;
  struct Case {
    const char* name;
    std::optional<BotReply> reply;  // the answer to the text part; none: delivered
    Json metadata;
    bool success;
    bool stopsTyping;
  };
  const Case cases[] = {
      {"delivered", std::nullopt, nullptr, true, true},
      {"400", BotReply::apiError(400, "Bad Request: chat not found"), nullptr, false, true},
      {"403", BotReply::apiError(403, "Forbidden: bot was blocked by the user"), fromChain("bound"), false, true},
      {"foreign chain refused", std::nullopt, fromChain("other"), false, false},
  };
  // The hook takes no plugin, so the period is shared by all rows and outlives each PluginEnv; the
  // matching call after the loop is needed so that it does not reach later tests.
  setTypingRefreshPeriodForTest(kPeriod);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env(twoChains);
    auto chatActions = [&](const std::string& chat) {
      size_t n = 0;
      // The comparison binds tighter than +=, so each matching request adds 1 and each other one
      // adds 0.
      for (const auto& r : env.api.requests("sendChatAction")) n += base::idToString(r.params()["chat_id"]) == chat;
      return n;
    };
    // Two indicators run side by side. Chat -7 is the control: it has to go on in each row, which
    // shows that a silent -42 was stopped by its answer and not by a stalled refresh.
    startTyping(*env.plugin, env.snap().api, "-42", "bound", "typing");
    startTyping(*env.plugin, env.snap().api, "-7", "", "typing");
    // Both must have sent an action before the answer goes out; otherwise an indicator that never
    // started would look the same as one that was stopped.
    ASSERT_TRUE(testsupport::eventually([&] { return chatActions("-42") >= 1 && chatActions("-7") >= 1; }));
    if (c.reply) env.api.enqueue("sendMessage", *c.reply);
    auto got = sendMessageFull(*env.plugin, env.ctx, kChat, message({{{"type", "text"}, {"text", "hi"}}}, c.metadata));
    EXPECT_EQ(got.success, c.success) << got.error.value_or("");
    std::this_thread::sleep_for(kPeriod * 2);  // a refresh already on its way may still land
    size_t before = chatActions("-42"), other = chatActions("-7");
    // Four periods of 30 ms make a window of 120 ms. A running indicator has time for several
    // refreshes in it, so its count must grow, while a stopped one must stay exactly where it was.
    std::this_thread::sleep_for(kPeriod * 4);
    if (c.stopsTyping) {
      EXPECT_EQ(chatActions("-42"), before);
    } else {
      EXPECT_GT(chatActions("-42"), before);
    }
    EXPECT_GT(chatActions("-7"), other);
    // The indicator of chat -7 is still running, as is that of -42 in the refused row, so both are
    // ended before the environment they send through is destroyed.
    stopAllTyping(*env.plugin);
  }
  setTypingRefreshPeriodForTest(0ms);
}

// The real binary, driven by a fake host that answers the chain, routing and
// storage services, sending into a fake Bot API. On destruction the binary
// must exit cleanly without having written the token to its log.
class BinaryEnv {
 public:
  static constexpr const char* kCanary = "424242:CANARY-token-must-not-leak";

  explicit BinaryEnv(const std::function<void(HostModel&)>& setup) {
    // The model is filled before the process starts, so the chains and settings are there for its
    // first lookup. After that the order is fixed: the binary says system.hello, and only then is
    // the configuration with the token and the fake API's address loaded.
    setup(*chains);
    host = FakeHost::spawnBinary({}, chains->handlers());
    EXPECT_TRUE(host->waitForRequest("system.hello"));
    auto load = host->load({{"bot_token", kCanary}, {"api_base", bot.baseURL()}, {"download_dir", dir.path()}});
    EXPECT_FALSE(load.err) << load.err.message();
  }
  ~BinaryEnv() {
    // Closing the input is what tells the binary to end. Its log is searched only after the exit,
    // when it can no longer grow, and the search is for one word of the token, so a partly logged
    // token holding that word is found too.
    host->closeInput();
    EXPECT_EQ(host->waitExit(10s), 0);
    EXPECT_EQ(host->stderrText().find("CANARY"), std::string::npos);
  }

  // The SendResult of a "transmission.send" into chat -42.
  Json send(const std::vector<Json>& parts, const Json& metadata) {
    Json params = {{"target", {{"platform", "telegram"}, {"platform_chat_id", "-42"}}},
                   {"message", {{"parts", parts}, {"metadata", metadata}}}};
    auto reply = host->call("transmission.send", params);
    EXPECT_FALSE(reply.err) << reply.err.message();
    // A call that failed yields a null value here, so the caller's comparison fails with a
    // readable message instead of dereferencing a missing result.
    return reply.envelope && reply.envelope->result ? *reply.envelope->result : Json();
  }

  // Members are destroyed in reverse order, so host must stay last: it goes first, while the chain
  // model, the fake Bot API and the directory it works with still exist.
  testsupport::TempDir dir;
  testsupport::FakeBotApi bot;
  std::shared_ptr<HostModel> chains = HostModel::make();
  std::unique_ptr<FakeHost> host;
};

TEST(BinarySendTest, ForeignChainByChatSetting) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    BinaryEnv env([&](HostModel& h) {
      twoChains(h);
      h.store("chat_settings", "-42", {{"accept_other_chains", accept}});
    });
    Json got = env.send({{{"type", "text"}, {"text", "hello"}}, {{"type", "image"}, {"file_id", "PH"}}},
                        fromChain("other"));
    auto sent = sends(env.bot);
    if (!accept) {
      // On failure the reply has no platform_message_id key at all, since an additional null key
      // would break this equality.
      EXPECT_EQ(got, (Json{{"success", false}, {"error", "accept_chains disabled"}}));
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_EQ(got, (Json{{"success", true}, {"platform_message_id", "2"}}));
    ASSERT_EQ(sent.size(), 2u);
    // The dumped text is compared, so the literal must list the keys in the order dump writes
    // them, callback_data before text.
    EXPECT_EQ(sent[0].params()["reply_markup"].dump(),
              R"({"inline_keyboard":[[{"callback_data":"accept_chain_msg:other","text":"🔗 切换到此链: Research"}]]})");
    EXPECT_EQ(sent[1].method, "sendPhoto");
    EXPECT_FALSE(sent[1].params().contains("reply_markup"));
  }
}

// Repeats the stop at the first failure through the real binary, to check that the error text
// survives the reply's conversion to JSON and that the dice is not sent there either.
TEST(BinarySendTest, SecondOfThreePartsFails) {
  BinaryEnv env(twoChains);
  env.bot.enqueue("sendPhoto", BotReply::apiError(400, "Bad Request: wrong file identifier"));
  Json got = env.send(
      {{{"type", "text"}, {"text", "one"}}, {{"type", "image"}, {"file_id", "BAD"}}, {{"type", "dice"}}},
      Json::object());
  EXPECT_EQ(got, (Json{{"success", false}, {"error", "telegram api error 400: Bad Request: wrong file identifier"}}));
  auto sent = sends(env.bot);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "sendMessage");
  EXPECT_EQ(sent[1].method, "sendPhoto");
}

// The child's peak resident memory in kB (VmHWM), 0 when unreadable.
int64_t peakRSSkB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmHWM:   5120 kB" loses its first six characters, the label with its colon;
    // stoll then skips the blanks, reads 5120 and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// Each refusal must come before the file is read, because several of these paths punish an
// attempt: /dev/zero never ends, and opening a pipe without a writer blocks. The expected rule
// also shows the order of the checks, since /dev/zero is no regular file either but is refused for
// its location.
TEST(BinarySendTest, LocalFilesOutsideTheRulesAreRefusedFast) {
  BinaryEnv env(twoChains);
  std::string fifo = env.dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = env.dir.file("passwd-link");
  // The link itself lies in the download directory, where files may be sent, but points outside
  // it. The rule therefore has to judge the resolved target and not the path as given.
  ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
  struct Case {
    const char* type;
    std::string path;
    const char* rule;
  };
  const Case cases[] = {
      {"file", "/dev/zero", "files under /proc, /sys and /dev are never uploaded"},
      {"image", "/proc/self/environ", "files under /proc, /sys and /dev are never uploaded"},
      {"file", "/proc/self/fd/0", "files under /proc, /sys and /dev are never uploaded"},
      {"file", fifo, "it is not a regular file"},
      {"file", env.dir.path(), "it is not a regular file"},
      {"file", "/etc/passwd", "it lies outside the folders allowed by local_file_roots"},
      {"video", link, "it lies outside the folders allowed by local_file_roots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    Json got = env.send({{{"type", c.type}, {"file_path", c.path}}}, Json::object());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "nothing blocks";
    EXPECT_EQ(got["success"], false) << got.dump();
    std::string error = base::toString(got["error"]);
    EXPECT_NE(error.find(c.rule), std::string::npos) << error;
    // The entry for root in /etc/passwd starts with this text, so finding it in an error would
    // mean the file had been opened and quoted.
    EXPECT_EQ(error.find("root:"), std::string::npos) << "never the file's content";
  }
  EXPECT_TRUE(sends(env.bot).empty()) << "nothing reached Telegram";
  // VmHWM is a high-water mark that does not fall again, so one reading after the loop covers all
  // rows. The limit is 200 * 1024 = 204800 kB, which reading /dev/zero into memory would soon
  // pass.
  int64_t peak = peakRSSkB(env.host->pid());
  RecordProperty("peak_rss_kb", std::to_string(peak));
  EXPECT_LT(peak, 200 * 1024) << "no file was read whole";
  // Still answering, and a file inside the allowed folders goes out.
  std::ofstream(env.dir.file("ok.pdf")) << "PDF";
  Json ok = env.send({{{"type", "file"}, {"file_path", env.dir.file("ok.pdf")}}}, Json::object());
  EXPECT_EQ(ok["success"], true) << ok.dump();
  ASSERT_EQ(sends(env.bot).size(), 1u);
  EXPECT_EQ(sends(env.bot)[0].files.at(0).content, "PDF");
}

// The first text names no format and the second says markdown; both must be converted the same
// way. The "<" inside the code span has to arrive escaped, or Telegram would take it for a tag.
TEST(BinarySendTest, MarkdownArrivesAsHTML) {
  BinaryEnv env(twoChains);
  Json got = env.send({{{"type", "text"}, {"text", "**bold** and `a<b`"}},
                       {{"type", "text"}, {"text", "_x_"}, {"format", "markdown"}}},
                      fromChain("main-chain"));
  EXPECT_EQ(got, (Json{{"success", true}, {"platform_message_id", "2"}}));
  auto sent = sends(env.bot);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params(),
            (Json{{"chat_id", "-42"}, {"text", "<b>bold</b> and <code>a&lt;b</code>"}, {"parse_mode", "HTML"}}));
  EXPECT_EQ(sent[1].params(), (Json{{"chat_id", "-42"}, {"text", "<i>x</i>"}, {"parse_mode", "HTML"}}));
  // The API does receive the real token, so the destructor's search of the log runs on a process
  // that has actually used it.
  EXPECT_EQ(sent[0].token, BinaryEnv::kCanary);
}

}  // namespace
}  // namespace telegram

namespace telegram {
namespace {

// The visible text of what was sent, without white space (the cuts drop the
// white space they fall on).
std::string visibleDense(const std::string& html) {
  std::string out;
  // Tags are removed first, so the closing and reopening of tags at a cut makes no difference to
  // the result. The cast matters for non-ASCII text: isspace is undefined for a negative char,
  // which UTF-8 bytes can be.
  for (char c : htmlToPlainText(html)) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

TEST(BinarySendTest, LongMarkdownArrivesAsSeveralValidMessages) {
  BinaryEnv env(twoChains);
  // About 10,000 characters: a short start, then a code block longer than
  // one message (so a cut falls inside it), then more paragraphs.
  std::string md;
  for (int i = 0; md.size() < 1000; ++i) md += "Paragraph " + std::to_string(i) + " with **bold** words & more.\n\n";
  md += "```cpp\n";
  // The 160 lines take 10 * 25 + 90 * 27 + 60 * 29 = 4420 characters, more than the 4096 one
  // message may hold, so no choice of cuts can keep the block whole.
  for (int i = 0; i < 160; ++i) md += "int value" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  md += "```\n\n";
  for (int i = 0; md.size() < 10000; ++i) md += "Tail " + std::to_string(i) + " of the answer, _quietly_.\n\n";

  Json got = env.send({{{"type", "text"}, {"text", md}}}, fromChain("bound"));
  auto sent = sends(env.bot);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(got, (Json{{"success", true}, {"platform_message_id", std::to_string(sent.size())}}));
  std::string joined;
  bool codeSeen = false;
  for (const auto& r : sent) {
    // The strict fake accepted each one, so each is valid and within limits.
    std::string text = base::toString(r.params()["text"]);
    EXPECT_LE(telegramTextLength(text), 4096u);
    EXPECT_EQ(r.params()["parse_mode"], "HTML");
    codeSeen = codeSeen || text.find("<pre>") != std::string::npos;
    joined += visibleDense(text);
  }
  EXPECT_TRUE(codeSeen);
  // Equality with the text rendered in one piece shows that the cuts neither lose nor repeat
  // anything and that the messages arrive in order.
  EXPECT_EQ(joined, visibleDense(renderMarkdownToTelegramHTML(md)));
  // The code block was cut: it opens in two messages.
  int pres = 0;
  // Each message adds at most 1, however many blocks it holds, so a total of 2 means that two
  // different messages open one.
  for (const auto& r : sent) pres += base::toString(r.params()["text"]).find("<pre") != std::string::npos;
  EXPECT_GE(pres, 2);
}

TEST(BinarySendTest, RefusedMarkupArrivesAsPlainText) {
  BinaryEnv env(twoChains);
  // Only this one reply is scripted, so the second attempt succeeds. It must go without
  // parse_mode, with the ampersand unescaped and the link's address written out after its label.
  // The refused request uses up no message number, hence id "1".
  env.bot.enqueue("sendMessage", BotReply::apiError(400, "Bad Request: can't parse entities: unexpected end tag"));
  Json got = env.send({{{"type", "text"}, {"text", "**bold** & [site](https://x.org)"}}}, Json::object());
  EXPECT_EQ(got, (Json{{"success", true}, {"platform_message_id", "1"}}));
  auto sent = sends(env.bot);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params()["parse_mode"], "HTML");
  EXPECT_EQ(sent[1].params(), (Json{{"chat_id", "-42"}, {"text", "bold & site (https://x.org)"}}));
  // The log comes from another process and may lag behind the reply, so the test waits for the
  // line before it searches the text for the chat id.
  EXPECT_TRUE(env.host->waitForStderr("telegram.html_rejected"));
  EXPECT_NE(env.host->stderrText().find("chat_id=-42"), std::string::npos);
}

TEST(BinarySendTest, FloodControlIsWaitedOutForAsLongAsItLasts) {
  BinaryEnv env(twoChains);
  env.bot.tooManyRequestsInChat("-42", 1, 2);
  auto start = std::chrono::steady_clock::now();
  Json got = env.send({{{"type", "text"}, {"text", "after the hold"}}}, Json::object());
  // The hold lasts 2 s; the lower limit of 1500 ms leaves room for timer differences while still
  // ruling out an immediate retry. Two recorded requests are the refused one and the one that went
  // through.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(got["success"], true);
  EXPECT_EQ(sends(env.bot).size(), 2u);

  // An answer waits, it does not fail: three holds in a row, then it goes,
  // and so does the part after it.
  env.bot.clearRequests();
  env.bot.tooManyRequests("sendMessage", 3, 1);
  got = env.send({{{"type", "text"}, {"text", "in the end"}}, {{"type", "dice"}}}, Json::object());
  EXPECT_EQ(got["success"], true) << got;
  auto sent = sends(env.bot);
  // Three refused attempts, the fourth that succeeds and then the dice make five. The dice comes
  // last because a part is not started until the one before it has been delivered.
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i].method, "sendMessage");
  EXPECT_EQ(sent[4].method, "sendDice");
}

// Short retry pauses and bound for one test; the defaults come back after.
struct ShortRetries {
  explicit ShortRetries(std::chrono::milliseconds bound) { setRetryTimingsForTest({5ms, 20ms, bound}); }
  // The timings are global to the process. Restoring them in a destructor also covers the case
  // where a failed ASSERT returns from the test early.
  ~ShortRetries() { setRetryTimingsForTest({}); }
};

TEST(SendMessageTest, AnswersGetThroughTransientFaultsAndEndWithinTheBound) {
  ShortRetries timings(1200ms);
  struct Case {
    const char* name;
    std::function<void(testsupport::FakeBotApi&)> script;
    std::optional<std::string> wantErr;  // none: delivered
    // 0 means the number is not checked: in the endless rows it depends on how many attempts fit
    // into the bound.
    size_t wantSends;
  };
  // Server errors, a broken connection and a 429 are tried again, while a 400 ends the call after
  // one request. When the bound of 1200 ms runs out, the error returned is the last one Telegram
  // gave and not a timeout of the sender's own.
  const Case cases[] = {
      {"500 then success", [](auto& api) { api.enqueue("sendMessage", BotReply::apiError(500, "Internal Server Error")); },
       std::nullopt, 2},
      {"502 page then success", [](auto& api) { api.enqueue("sendMessage", BotReply::badGateway()); }, std::nullopt, 2},
      {"reset then success", [](auto& api) { api.enqueue("sendMessage", BotReply::dropped()); }, std::nullopt, 2},
      {"400 is final", [](auto& api) { api.enqueue("sendMessage", BotReply::apiError(400, "Bad Request: chat not found")); },
       "telegram api error 400: Bad Request: chat not found", 1},
      {"endless 502", [](auto& api) { api.on("sendMessage", [](const auto&) { return BotReply::badGateway(); }); },
       "telegram api error 502: Bad Gateway", 0},
      {"endless 429", [](auto& api) { api.tooManyRequests("sendMessage", 1000, 1); },
       "telegram api error 429: Too Many Requests: retry after 1", 0},
      {"retry_after past the bound", [](auto& api) {
         // The wait asked for, 1e9 seconds, is reported as 86400, so it is capped at one day. That
         // is still far beyond the bound of 1200 ms, so the call gives up after its single request
         // instead of starting to wait.
         api.enqueue("sendMessage", BotReply::raw(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests",)"
                                                       R"("parameters":{"retry_after":1e9}})", "application/json"));
       }, "telegram api error 429: Too Many Requests (retry after 86400)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env(twoChains);
    c.script(env.api);
    auto start = std::chrono::steady_clock::now();
    auto got = sendMessageFull(*env.plugin, env.ctx, kChat, message({{{"type", "text"}, {"text", "hello"}}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the answer waited past its bound";
    if (!c.wantErr) {
      expectResult(got, true, "1", std::nullopt);
    } else {
      expectResult(got, false, std::nullopt, c.wantErr);
    }
    if (c.wantSends > 0) {
      EXPECT_EQ(sends(env.api).size(), c.wantSends);
    }
  }
}

// The first call makes messages 1 and 2 from 6006 characters of text. The second makes 3 for the
// short text, 4 for the photo with the start of its 1512-character caption, and 5 for the rest.
// All pieces of the last part lead replies to the chain, so the user may answer the photo or its
// continuation.
TEST(SendMessageTest, LongCaptionContinuesInATextMessageAndEveryPieceRoutes) {
  PluginEnv env(twoChains);
  std::string caption;
  while (caption.size() < 1500) caption += "caption words ";
  std::string text;
  while (text.size() < 6000) text += "answer words ";
  // A long text: two messages, both answer to the chain.
  auto got = sendMessageFull(*env.plugin, env.ctx, kChat, message({{{"type", "text"}, {"text", text}}}, fromChain("bound")));
  expectResult(got, true, "2", std::nullopt);
  // A photo whose caption goes on in a text message, after a short text.
  got = sendMessageFull(*env.plugin, env.ctx, kChat,
                        message({{{"type", "text"}, {"text", "first"}},
                                 {{"type", "image"}, {"file_id", "PH"}, {"caption", caption}}},
                                fromChain("bound")));
  expectResult(got, true, "5", std::nullopt);
  auto sent = sends(env.api);
  ASSERT_EQ(sent.size(), 5u);
  // The requests of both calls are in one list, so index 3 is message 4, the photo, and index 4 is
  // the text that continues its caption.
  EXPECT_EQ(sent[3].method, "sendPhoto");
  std::string cut = base::toString(sent[3].params()["caption"]);
  EXPECT_LE(telegramTextLength(cut), 1024u);
  // The start and the continuation together must give the whole caption; white space is left out
  // because a cut may drop it.
  EXPECT_EQ(visibleDense(cut) + visibleDense(base::toString(sent[4].params()["text"])), visibleDense(caption));
  EXPECT_FALSE(sent[4].params().contains("reply_markup"));
  for (const char* id : {"1", "2", "4", "5"}) EXPECT_EQ(lookupMsgChain(*env.plugin, "-42", id), "bound") << id;
  // Only the last part's messages route, as for short texts.
  EXPECT_EQ(lookupMsgChain(*env.plugin, "-42", "3"), "");
}

TEST(SendMessageTest, ShortTextRequestIsUnchanged) {
  PluginEnv env(twoChains);
  Json keyboardless = {{"chat_id", "-42"}, {"text", "<b>hi</b>"}, {"parse_mode", "HTML"}};
  auto got = sendMessageFull(*env.plugin, env.ctx, kChat, message({{{"type", "text"}, {"text", "**hi**"}}}));
  expectResult(got, true, "1", std::nullopt);
  auto sent = sends(env.api);
  ASSERT_EQ(sent.size(), 1u);
  // This compares the request's JSON body itself, so a short text has to go out with exactly these
  // three fields and nothing added by the code that splits long ones.
  EXPECT_EQ(sent[0].json, keyboardless);
}

}  // namespace
}  // namespace telegram
