// The stream relay end to end: the real binary, a fake host that delivers
// "brain.llm.stream" events, and the strict fake Bot API. Short timings come
// from the test-only TELEGRAM_BOT_TEST_STREAM_TIMING variable; RealTimers
// checks the production 400 ms / 12 s / 45 s values once.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/host_model.h"
#include "support/temp_dir.h"
#include "telegram/broadcast/stream_text.h"

namespace telegram {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::FakeHost;
using testsupport::HostModel;

constexpr const char* kChat = "-42";
const std::string kHead = "🧠 <b>thinking…</b>\n";

// The three timings (ms): throttle, expiry, final deletion.
struct Timing {
  int throttle = 400, expiry = 45000, finalDelete = 12000;
  std::string env() const {
    return "TELEGRAM_BOT_TEST_STREAM_TIMING=" + std::to_string(throttle) + "," + std::to_string(expiry) + "," +
           std::to_string(finalDelete);
  }
};

Json keyboard(const std::string& label, const std::string& chainID) {
  return {{"inline_keyboard", {{{{"text", "🏷 " + label}, {"callback_data", "chain_info:" + chainID}}}}}};
}

Json piece(const std::string& chain, const std::string& reasoning, const std::string& content, bool done = false) {
  Json d = {{"chain_id", chain}};
  if (!reasoning.empty()) d["reasoning"] = reasoning;
  if (!content.empty()) d["content"] = content;
  if (done) d["done"] = true;
  return d;
}

class StreamEnv {
 public:
  // `realTime`: production timings (no override).
  StreamEnv(Timing t, const std::function<void(HostModel&)>& setup, bool realTime = false,
            Json extraConfig = Json::object()) {
    model->addChain({.id = "chain-alpha-0001", .alias = "Research"});
    model->addChain({.id = "chain-beta-0002"});
    model->addChain({.id = "main-chain", .isMain = true});
    model->bind(kChat, "chain-alpha-0001");
    setup(*model);
    std::vector<std::string> env;
    if (!realTime) env.push_back(t.env());
    host = FakeHost::spawnBinary(env);
    host->attach(model);
    EXPECT_TRUE(host->waitForRequest("system.hello"));
    Json cfg = {{"bot_token", "1:T"}, {"api_base", bot.baseURL()}, {"download_dir", dir.path()}};
    cfg.update(extraConfig);
    auto load = host->load(cfg);
    EXPECT_FALSE(load.err) << load.err.message();
    // The handler is in place once perception has started.
    EXPECT_TRUE(host->waitForStderr("telegram.perception.started"));
    EXPECT_FALSE(model->subscriptionFor("brain.llm.stream").empty());
  }
  ~StreamEnv() {
    host->closeInput();
    EXPECT_EQ(host->waitExit(10s), 0);
    EXPECT_EQ(host->stderrText().find("1:T"), std::string::npos);
  }

  void stream(const Json& data) { model->publish("brain.llm.stream", data); }

  // The broadcast calls (sends, edits, deletes) in arrival order.
  std::vector<BotRequest> calls() const {
    std::vector<BotRequest> out;
    for (auto& r : bot.requests()) {
      if (r.method == "sendMessage" || r.method == "editMessageText" || r.method == "deleteMessage") out.push_back(r);
    }
    return out;
  }
  bool waitCalls(size_t n, std::chrono::milliseconds timeout = 10s) const {
    return testsupport::eventually([&] { return calls().size() >= n; }, timeout);
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& r : calls()) out.push_back(r.method);
    return out;
  }
  bool pendingRecord(int64_t id) const {
    return model->stored("pending_deletes", std::string(kChat) + ":" + std::to_string(id)).has_value();
  }

  testsupport::TempDir dir;
  testsupport::FakeBotApi bot;
  std::shared_ptr<HostModel> model = HostModel::make();
  std::unique_ptr<FakeHost> host;
};

using Methods = std::vector<std::string>;

TEST(StreamRelayTest, SendThrottledEditsFinalEditAndDeletion) {
  StreamEnv env({.throttle = 1500, .expiry = 60000, .finalDelete = 700}, [](HostModel&) {});
  env.stream(piece("chain-alpha-0001", "Let me", ""));
  ASSERT_TRUE(env.waitCalls(1));
  Json first = env.calls()[0].params();
  EXPECT_EQ(first, (Json{{"chat_id", kChat},
                         {"text", kHead + "<blockquote expandable>Let me</blockquote>\n"},
                         {"disable_notification", true},
                         {"disable_web_page_preview", true},
                         {"parse_mode", "HTML"},
                         {"reply_markup", keyboard("Research", "chain-alpha-0001")}}));
  EXPECT_TRUE(testsupport::eventually([&] { return env.pendingRecord(1); }));

  // Within the throttle: nothing goes out.
  env.stream(piece("chain-alpha-0001", " think", ""));
  env.stream(piece("chain-alpha-0001", "", "The <answer>"));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(env.methods(), Methods{"sendMessage"});

  // Past the throttle: one edit carries everything so far.
  std::this_thread::sleep_for(900ms);
  env.stream(piece("chain-alpha-0001", "", " is"));
  ASSERT_TRUE(env.waitCalls(2));
  Json edit = env.calls()[1].params();
  EXPECT_EQ(edit, (Json{{"chat_id", kChat},
                        {"message_id", 1},
                        {"text", kHead + "<blockquote expandable>Let me think</blockquote>\n\nThe &lt;answer&gt; is"},
                        {"parse_mode", "HTML"},
                        {"reply_markup", keyboard("Research", "chain-alpha-0001")}}));

  // "done" edits at once, throttle or not, then the message goes.
  env.stream(piece("chain-alpha-0001", "", " 42.", true));
  ASSERT_TRUE(env.waitCalls(3));
  EXPECT_EQ(env.calls()[2].params()["text"], kHead + "<blockquote expandable>Let me think</blockquote>\n\nThe &lt;answer&gt; is 42.");
  ASSERT_TRUE(env.waitCalls(4));
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "editMessageText", "editMessageText", "deleteMessage"}));
  EXPECT_EQ(env.calls()[3].params(), (Json{{"chat_id", kChat}, {"message_id", 1}}));
  EXPECT_TRUE(testsupport::eventually([&] { return !env.pendingRecord(1); }));

  // The entry is gone: the next piece starts a new message.
  env.stream(piece("chain-alpha-0001", "", "again"));
  ASSERT_TRUE(env.waitCalls(5));
  EXPECT_EQ(env.calls()[4].method, "sendMessage");
  EXPECT_EQ(env.calls()[4].params()["text"], kHead + "\nagain");
  // A reply to the live message goes to its chain.
  EXPECT_GE(env.model->callCount("chain.state.get"), 1u);
}

TEST(StreamRelayTest, DoneWithoutPiecesStillEditsAndDeletes) {
  StreamEnv env({.throttle = 5000, .expiry = 60000, .finalDelete = 300}, [](HostModel&) {});
  env.stream(piece("chain-alpha-0001", "", "hi"));
  ASSERT_TRUE(env.waitCalls(1));
  env.stream(piece("chain-alpha-0001", "", "", true));
  ASSERT_TRUE(env.waitCalls(3));
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "editMessageText", "deleteMessage"}));
  EXPECT_EQ(env.calls()[1].params()["text"], kHead + "\nhi");
}

TEST(StreamRelayTest, ExpiryDeletesAndTheNextPieceStartsOver) {
  StreamEnv env({.throttle = 0, .expiry = 800, .finalDelete = 60000}, [](HostModel&) {});
  env.stream(piece("chain-alpha-0001", "", "old"));
  ASSERT_TRUE(env.waitCalls(2));
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "deleteMessage"}));
  // The expiry leaves the pending-delete record to the periodic passes.
  EXPECT_TRUE(testsupport::eventually([&] { return env.pendingRecord(1); }));
  env.stream(piece("chain-alpha-0001", "", "new"));
  ASSERT_TRUE(env.waitCalls(3));
  EXPECT_EQ(env.calls()[2].method, "sendMessage");
  EXPECT_EQ(env.calls()[2].params()["text"], kHead + "\nnew");
}

TEST(StreamRelayTest, TwoChainsIntoOneChatGetTwoMessages) {
  StreamEnv env({.throttle = 0, .expiry = 60000, .finalDelete = 60000}, [](HostModel&) {});
  // A host that binds the chat to both chains.
  env.host->handle("routing.list", [](const pluginbus::Envelope&) {
    return testsupport::HostAnswer::ok(
        {{"routes",
          {{{"routing_key", "telegram:chat:-42"}, {"chain_id", "chain-alpha-0001"}},
           {{"routing_key", "telegram:chat:-42"}, {"chain_id", "chain-beta-0002"}}}},
         {"next_cursor", ""}});
  });
  env.stream(piece("chain-alpha-0001", "", "A1"));
  env.stream(piece("chain-beta-0002", "", "B1"));
  ASSERT_TRUE(env.waitCalls(2));
  env.stream(piece("chain-alpha-0001", "", "A2"));
  env.stream(piece("chain-beta-0002", "", "B2"));
  ASSERT_TRUE(env.waitCalls(4));
  auto calls = env.calls();
  EXPECT_EQ(calls[0].params()["reply_markup"], keyboard("Research", "chain-alpha-0001"));
  // The beta chain has no alias: its label is the first 8 bytes of its id.
  EXPECT_EQ(calls[1].params()["reply_markup"], keyboard("chain-be", "chain-beta-0002"));
  EXPECT_EQ(calls[2].params(), (Json{{"chat_id", kChat}, {"message_id", 1}, {"text", kHead + "\nA1A2"},
                                     {"parse_mode", "HTML"}, {"reply_markup", keyboard("Research", "chain-alpha-0001")}}));
  EXPECT_EQ(calls[3].params()["message_id"], 2);
  EXPECT_EQ(calls[3].params()["text"], kHead + "\nB1B2");
}

TEST(StreamRelayTest, NoTargetSettingOffOrSwitchOffSendsNothing) {
  struct Case {
    const char* name;
    std::string chain;
    std::function<void(HostModel&)> setup;
    Json config;
  };
  const Case cases[] = {
      {"chain bound nowhere, not the main chain", "chain-beta-0002", [](HostModel&) {}, Json::object()},
      {"chat's stream setting off", "chain-alpha-0001",
       [](HostModel& h) { h.store("chat_stream_settings", kChat, {{"enabled", false}}); }, Json::object()},
      {"configuration switch off", "chain-alpha-0001", [](HostModel&) {}, {{"stream_enabled", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEnv env({.throttle = 0, .expiry = 60000, .finalDelete = 60000}, c.setup, false, c.config);
    env.stream(piece(c.chain, "", "x"));
    env.stream(piece(c.chain, "", "y", true));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(env.calls().empty());
  }
}

TEST(StreamRelayTest, FloodHoldDefersTheLatestTextUntilTheHoldEnds) {
  StreamEnv env({.throttle = 100, .expiry = 60000, .finalDelete = 500}, [](HostModel&) {});
  env.stream(piece("chain-alpha-0001", "", "one"));
  ASSERT_TRUE(env.waitCalls(1));
  env.bot.enqueue("editMessageText", BotReply::tooManyRequests(2));
  std::this_thread::sleep_for(200ms);
  env.stream(piece("chain-alpha-0001", "", " two"));
  ASSERT_TRUE(env.waitCalls(2));  // the edit that got 429
  auto held = std::chrono::steady_clock::now();
  EXPECT_TRUE(env.host->waitForStderr("telegram.broadcast_flood_hold"));
  for (const char* more : {" three", " four"}) {
    std::this_thread::sleep_for(150ms);
    env.stream(piece("chain-alpha-0001", "", more));
  }
  env.stream(piece("chain-alpha-0001", "", " done", true));
  std::this_thread::sleep_until(held + 1500ms);
  EXPECT_EQ(env.calls().size(), 2u) << "nothing may reach a held chat";
  // After the hold: exactly one edit with the latest text, then the deletion.
  ASSERT_TRUE(env.waitCalls(4));
  auto calls = env.calls();
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "editMessageText", "editMessageText", "deleteMessage"}));
  EXPECT_EQ(calls[2].params()["text"], kHead + "\none two three four done");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(env.calls().size(), 4u);
}

TEST(StreamRelayTest, FloodHoldOnTheFirstSend) {
  StreamEnv env({.throttle = 100, .expiry = 60000, .finalDelete = 60000}, [](HostModel&) {});
  env.bot.enqueue("sendMessage", BotReply::tooManyRequests(1));
  env.stream(piece("chain-alpha-0001", "", "a"));
  ASSERT_TRUE(env.waitCalls(1));
  env.stream(piece("chain-alpha-0001", "", "b"));
  // No further event: the timer sends the latest text once the hold is over.
  ASSERT_TRUE(env.waitCalls(2));
  EXPECT_EQ(env.calls()[1].method, "sendMessage");
  EXPECT_EQ(env.calls()[1].params()["text"], kHead + "\nab");
  EXPECT_TRUE(testsupport::eventually([&] { return env.pendingRecord(1); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(env.calls().size(), 2u);
}

// Telegram or the network failing on every call: nothing crashes, a failed
// send is retried by the next event, failed edits are ignored, a failed
// deletion leaves the pending-delete record and still ends the entry.
TEST(StreamRelayTest, FailingCalls) {
  struct Failure {
    const char* name;
    std::function<BotReply()> reply;
  };
  const Failure failures[] = {
      {"500", [] { return BotReply::apiError(500, "Internal Server Error"); }},
      {"502 page", [] { return BotReply::badGateway(); }},
      {"dropped connection", [] { return BotReply::dropped(); }},
      {"slow then refused", [] { return BotReply::apiError(503, "Service Unavailable").after(300ms); }},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    StreamEnv env({.throttle = 0, .expiry = 60000, .finalDelete = 300}, [](HostModel&) {});
    // Sends fail: every event tries again; nothing is recorded.
    env.bot.on("sendMessage", [&](const BotRequest&) { return f.reply(); });
    env.stream(piece("chain-alpha-0001", "", "a"));
    env.stream(piece("chain-alpha-0001", "", "b", true));
    ASSERT_TRUE(env.waitCalls(2)) << env.host->stderrText();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(env.methods(), (Methods{"sendMessage", "sendMessage"}));
    EXPECT_TRUE(env.model->keys("pending_deletes").empty());

    // Sends work again, edits and deletes fail.
    env.bot.on("sendMessage", [](const BotRequest& r) {
      return BotReply::ok({{"message_id", 7}, {"chat", {{"id", -42}}}, {"text", r.params()["text"]}});
    });
    env.bot.on("editMessageText", [&](const BotRequest&) { return f.reply(); });
    env.bot.on("deleteMessage", [&](const BotRequest&) { return f.reply(); });
    env.stream(piece("chain-alpha-0001", "", "c"));
    ASSERT_TRUE(env.waitCalls(3));
    EXPECT_EQ(env.calls()[2].params()["text"], kHead + "\nabc");
    env.stream(piece("chain-alpha-0001", "", "d", true));
    ASSERT_TRUE(env.waitCalls(5));
    EXPECT_EQ(env.methods(), (Methods{"sendMessage", "sendMessage", "sendMessage", "editMessageText", "deleteMessage"}));
    std::this_thread::sleep_for(600ms);  // the deletion's answer may take 300 ms
    EXPECT_TRUE(env.pendingRecord(7));
    // The entry ended all the same.
    env.stream(piece("chain-alpha-0001", "", "e"));
    ASSERT_TRUE(env.waitCalls(6));
    EXPECT_EQ(env.calls()[5].method, "sendMessage");
    EXPECT_EQ(env.calls()[5].params()["text"], kHead + "\ne");
  }
}

TEST(StreamRelayTest, MalformedEventData) {
  StreamEnv env({.throttle = 0, .expiry = 60000, .finalDelete = 300}, [](HostModel&) {});
  const Json dropped[] = {
      Json("chain-alpha-0001"),
      Json::array({"chain-alpha-0001"}),
      Json(42),
      Json(),
      Json::object(),
      {{"chain_id", ""}, {"content", "x"}},
      {{"chain_id", 7}, {"content", "x"}},
      {{"chain_id", true}, {"content", "x"}},
      {{"chain_id", {{"id", "chain-alpha-0001"}}}, {"content", "x"}},
      {{"chain_id", Json::array({"chain-alpha-0001"})}, {"content", "x"}},
      {{"chain_id", nullptr}, {"content", "x"}},
  };
  for (const Json& d : dropped) env.stream(d);
  // Whole events of the wrong shape.
  std::string sub = env.model->subscriptionFor("brain.llm.stream");
  for (const Json& ev : {Json("junk"), Json::array(), Json{{"type", "brain.llm.stream"}},
                         Json{{"type", "brain.llm.stream"}, {"data", "x"}}}) {
    env.host->deliverEvent(sub, ev);
  }
  // Pieces of the wrong type count as empty; a "done" that is no boolean is
  // not the end.
  env.stream({{"chain_id", "chain-alpha-0001"}, {"reasoning", 5}, {"content", {{"a", 1}}}, {"done", "true"}});
  env.stream({{"chain_id", "chain-alpha-0001"}, {"reasoning", Json::array({"r"})}, {"content", "ok"}, {"done", 1}});
  ASSERT_TRUE(env.waitCalls(2)) << env.host->stderrText();
  std::this_thread::sleep_for(600ms);
  auto calls = env.calls();
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "editMessageText"}));
  EXPECT_EQ(calls[0].params()["text"], kHead);
  EXPECT_EQ(calls[1].params()["text"], kHead + "\nok");
}

// A chain id longer than a button's 64 bytes of callback data gets a
// reference that the callback parser resolves.
TEST(StreamRelayTest, LongChainIDFitsTheButton) {
  const std::string longID = "chain-" + std::string(80, 'x');
  StreamEnv env({.throttle = 0, .expiry = 60000, .finalDelete = 60000}, [&](HostModel& h) {
    h.addChain({.id = longID, .alias = "Long"});
    h.bind("-43", longID);
  });
  env.stream(piece(longID, "", "x"));
  ASSERT_TRUE(env.waitCalls(1));
  Json button = env.calls()[0].params()["reply_markup"]["inline_keyboard"][0][0];
  EXPECT_EQ(button["text"], "🏷 Long");
  std::string data = button["callback_data"];
  EXPECT_LE(data.size(), 64u);
  EXPECT_TRUE(data.starts_with("chain_info:~")) << data;
}

// The production timings, once each: edits 400 ms apart, deletion 12 s after
// "done", expiry 45 s after the entry was made.
TEST(StreamRelayTest, RealTimers) {
  StreamEnv env({}, [](HostModel& h) { h.bind("-43", "chain-beta-0002"); }, true);
  auto start = std::chrono::steady_clock::now();
  env.stream(piece("chain-alpha-0001", "", "a"));   // finishes at 12 s
  env.stream(piece("chain-beta-0002", "", "b"));    // expires at 45 s
  ASSERT_TRUE(env.waitCalls(2));
  env.stream(piece("chain-alpha-0001", "", "a2"));  // within 400 ms: no edit
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(env.calls().size(), 2u);
  env.stream(piece("chain-alpha-0001", "", "a3"));  // past 400 ms: edit
  env.stream(piece("chain-alpha-0001", "", "", true));
  ASSERT_TRUE(env.waitCalls(4));
  EXPECT_EQ(env.calls()[3].params()["text"], kHead + "\naa2a3");

  std::this_thread::sleep_until(start + 10s);
  EXPECT_EQ(env.calls().size(), 4u);
  ASSERT_TRUE(env.waitCalls(5, 10s));
  EXPECT_EQ(env.calls()[4].method, "deleteMessage");
  EXPECT_EQ(env.calls()[4].params()["chat_id"], kChat);

  std::this_thread::sleep_until(start + 42s);
  EXPECT_EQ(env.calls().size(), 5u);
  ASSERT_TRUE(env.waitCalls(6, 15s));
  EXPECT_EQ(env.calls()[5].params()["chat_id"], "-43");
  EXPECT_EQ(env.calls()[5].method, "deleteMessage");
}

}  // namespace
}  // namespace telegram
