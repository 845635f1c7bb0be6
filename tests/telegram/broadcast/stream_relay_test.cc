// The stream relay end to end: the real binary, a fake host that delivers
// "brain.llm.stream" events, and the strict fake Bot API. Short timings come
// from the test-only TELEGRAM_BOT_TEST_STREAM_TIMING variable; RealTimers
// checks the production 400 ms / 12 s / 45 s values once.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_drafts.h"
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
const std::string kThinkingHead = "🧠 <b>thinking…</b>\n";

// The three timings (ms): throttle, expiry, final deletion; and a factor
// below 1 that speeds up the outbox's per-chat pacing.
struct Timing {
  int throttle = 400, expiry = 45000, finalDelete = 12000;
  double outboxPace = 1;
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
    if (t.outboxPace < 1) env.push_back("TELEGRAM_BOT_TEST_OUTBOX_PACE=" + std::to_string(t.outboxPace));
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
  // The text of the latest send or edit into `chat`; empty when none.
  std::string lastText(const std::string& chat) const {
    std::string out;
    for (auto& r : calls()) {
      Json p = r.params();
      if (r.method != "deleteMessage" && p["chat_id"] == chat) out = p["text"];
    }
    return out;
  }
  size_t count(const std::string& method, const std::string& chat) const {
    size_t n = 0;
    for (auto& r : bot.requests(method)) n += r.params()["chat_id"] == chat;
    return n;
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
                         {"text", kThinkingHead + "<blockquote expandable>Let me</blockquote>\n"},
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

  // Once the throttle allows, one edit carries everything so far, with no
  // further event needed.
  ASSERT_TRUE(env.waitCalls(2));
  Json edit = env.calls()[1].params();
  EXPECT_EQ(edit, (Json{{"chat_id", kChat},
                        {"message_id", 1},
                        {"text", kThinkingHead + "<blockquote expandable>Let me think</blockquote>\n\nThe &lt;answer&gt;"},
                        {"parse_mode", "HTML"},
                        {"reply_markup", keyboard("Research", "chain-alpha-0001")}}));

  // "done" goes out within the throttle, then the message goes.
  env.stream(piece("chain-alpha-0001", "", " is"));
  env.stream(piece("chain-alpha-0001", "", " 42.", true));
  ASSERT_TRUE(env.waitCalls(4));
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "editMessageText", "editMessageText", "deleteMessage"}));
  EXPECT_EQ(env.calls()[2].params()["text"],
            kThinkingHead + "<blockquote expandable>Let me think</blockquote>\n\nThe &lt;answer&gt; is 42.");
  EXPECT_EQ(env.calls()[3].params(), (Json{{"chat_id", kChat}, {"message_id", 1}}));
  EXPECT_TRUE(testsupport::eventually([&] { return !env.pendingRecord(1); }));

  // The entry is gone: the next piece starts a new message.
  env.stream(piece("chain-alpha-0001", "", "again"));
  ASSERT_TRUE(env.waitCalls(5));
  EXPECT_EQ(env.calls()[4].method, "sendMessage");
  EXPECT_EQ(env.calls()[4].params()["text"], kThinkingHead + "\nagain");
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
  EXPECT_EQ(env.calls()[1].params()["text"], kThinkingHead + "\nhi");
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
  EXPECT_EQ(env.calls()[2].params()["text"], kThinkingHead + "\nnew");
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
  ASSERT_TRUE(env.waitCalls(1));
  env.stream(piece("chain-beta-0002", "", "B1"));
  ASSERT_TRUE(env.waitCalls(2));
  env.stream(piece("chain-alpha-0001", "", "A2"));
  env.stream(piece("chain-beta-0002", "", "B2"));
  ASSERT_TRUE(env.waitCalls(4));
  auto calls = env.calls();
  EXPECT_EQ(calls[0].params()["reply_markup"], keyboard("Research", "chain-alpha-0001"));
  // The beta chain has no alias: its label is the first 8 bytes of its id.
  EXPECT_EQ(calls[1].params()["reply_markup"], keyboard("chain-be", "chain-beta-0002"));
  // The two entries send on their own; their edits come in either order.
  Json editA = calls[2].params()["message_id"] == 1 ? calls[2].params() : calls[3].params();
  Json editB = calls[2].params()["message_id"] == 1 ? calls[3].params() : calls[2].params();
  EXPECT_EQ(editA, (Json{{"chat_id", kChat}, {"message_id", 1}, {"text", kThinkingHead + "\nA1A2"},
                         {"parse_mode", "HTML"}, {"reply_markup", keyboard("Research", "chain-alpha-0001")}}));
  EXPECT_EQ(editB["message_id"], 2);
  EXPECT_EQ(editB["text"], kThinkingHead + "\nB1B2");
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
      {"private chat's stream setting off, drafts", "chain-beta-0002",
       [](HostModel& h) {
         h.bind("777", "chain-beta-0002");
         h.store("chat_stream_settings", "777", {{"enabled", false}});
       },
       {{"stream_transport", "draft"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEnv env({.throttle = 0, .expiry = 60000, .finalDelete = 60000}, c.setup, false, c.config);
    env.stream(piece(c.chain, "", "x"));
    env.stream(piece(c.chain, "", "y", true));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(env.calls().empty());
    EXPECT_TRUE(env.bot.requests("sendMessageDraft").empty());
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
  EXPECT_EQ(calls[2].params()["text"], kThinkingHead + "\none two three four done");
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
  EXPECT_EQ(env.calls()[1].params()["text"], kThinkingHead + "\nab");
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
    ASSERT_TRUE(env.waitCalls(1));
    std::this_thread::sleep_for(f.name == std::string("slow then refused") ? 400ms : 50ms);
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
    EXPECT_EQ(env.calls()[2].params()["text"], kThinkingHead + "\nabc");
    env.stream(piece("chain-alpha-0001", "", "d", true));
    ASSERT_TRUE(env.waitCalls(5));
    EXPECT_EQ(env.methods(), (Methods{"sendMessage", "sendMessage", "sendMessage", "editMessageText", "deleteMessage"}));
    std::this_thread::sleep_for(600ms);  // the deletion's answer may take 300 ms
    EXPECT_TRUE(env.pendingRecord(7));
    // The entry ended all the same.
    env.stream(piece("chain-alpha-0001", "", "e"));
    ASSERT_TRUE(env.waitCalls(6));
    EXPECT_EQ(env.calls()[5].method, "sendMessage");
    EXPECT_EQ(env.calls()[5].params()["text"], kThinkingHead + "\ne");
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
  ASSERT_TRUE(env.waitCalls(1)) << env.host->stderrText();
  env.stream({{"chain_id", "chain-alpha-0001"}, {"reasoning", Json::array({"r"})}, {"content", "ok"}, {"done", 1}});
  ASSERT_TRUE(env.waitCalls(2)) << env.host->stderrText();
  std::this_thread::sleep_for(600ms);
  auto calls = env.calls();
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "editMessageText"}));
  EXPECT_EQ(calls[0].params()["text"], kThinkingHead);
  EXPECT_EQ(calls[1].params()["text"], kThinkingHead + "\nok");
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
  env.stream(piece("chain-alpha-0001", "", "a2"));  // within 400 ms: no edit yet
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(env.calls().size(), 2u);
  ASSERT_TRUE(env.waitCalls(3));  // the throttle over: the latest text
  EXPECT_EQ(env.calls()[2].params()["text"], kThinkingHead + "\naa2");
  std::this_thread::sleep_for(100ms);
  env.stream(piece("chain-alpha-0001", "", "a3"));
  env.stream(piece("chain-alpha-0001", "", "", true));
  // The done event may share the edit of "a3" or follow it 400 ms later.
  auto editedAll = [&] {
    auto calls = env.calls();
    return calls.size() >= 3 && calls.back().method == "editMessageText" &&
           calls.back().params()["text"] == kThinkingHead + "\naa2a3";
  };
  ASSERT_TRUE(testsupport::eventually(editedAll, 5s));
  std::this_thread::sleep_for(600ms);
  size_t before = env.calls().size();
  ASSERT_LE(before, 5u);

  std::this_thread::sleep_until(start + 10s);
  EXPECT_EQ(env.calls().size(), before);
  ASSERT_TRUE(env.waitCalls(before + 1, 10s));
  EXPECT_EQ(env.calls()[before].method, "deleteMessage");
  EXPECT_EQ(env.calls()[before].params()["chat_id"], kChat);

  std::this_thread::sleep_until(start + 42s);
  EXPECT_EQ(env.calls().size(), before + 1);
  ASSERT_TRUE(env.waitCalls(before + 2, 15s));
  EXPECT_EQ(env.calls()[before + 1].params()["chat_id"], "-43");
  EXPECT_EQ(env.calls()[before + 1].method, "deleteMessage");
}

std::string loadChain(int i) { return "load-chain-" + std::to_string(i); }
std::string loadChat(int i) { return std::to_string(-5000 - i); }

// Many chains streaming at once into their own chats, faster than the
// throttle: every chat ends with one live message showing its whole final
// text, and each message is edited no more often than the throttle allows.
TEST(StreamRelayTest, ManyChainsAtAHighRateEndWithTheirFinalTexts) {
  constexpr int kChains = 24, kPieces = 60;
  constexpr auto kThrottle = 200ms;
  StreamEnv env({.throttle = static_cast<int>(kThrottle.count()), .expiry = 60000, .finalDelete = 60000},
                [&](HostModel& h) {
                  for (int i = 0; i < kChains; ++i) {
                    h.addChain({.id = loadChain(i)});
                    h.bind(loadChat(i), loadChain(i));
                  }
                });
  auto start = std::chrono::steady_clock::now();
  std::string content;
  for (int k = 0; k < kPieces; ++k) {
    std::string word = " w" + std::to_string(k);
    content += word;
    for (int i = 0; i < kChains; ++i) env.stream(piece(loadChain(i), k % 3 ? "" : "r", word, k == kPieces - 1));
    std::this_thread::sleep_for(10ms);
  }
  std::string reasoning(kPieces / 3, 'r');
  const std::string want = renderStreamText(reasoning, content);
  auto allShown = [&] {
    for (int i = 0; i < kChains; ++i) {
      if (env.lastText(loadChat(i)) != want) return false;
    }
    return true;
  };
  EXPECT_TRUE(testsupport::eventually(allShown, 30s)) << env.host->stderrText();
  double periods = std::chrono::duration<double>(std::chrono::steady_clock::now() - start) / kThrottle;
  for (int i = 0; i < kChains; ++i) {
    SCOPED_TRACE(loadChat(i));
    EXPECT_EQ(env.count("sendMessage", loadChat(i)), 1u);
    EXPECT_LE(env.count("editMessageText", loadChat(i)), periods + 2);
  }
  EXPECT_EQ(env.host->stderrText().find("event_queue_full"), std::string::npos);
}

// Tens of thousands of events at once: handling them is cheap enough that
// none is dropped, and every chat shows its final text soon after the last.
TEST(StreamRelayTest, BurstEndsWithEveryFinalTextShown) {
  constexpr int kChains = 20, kPieces = 1000;
  StreamEnv env({.throttle = 400, .expiry = 60000, .finalDelete = 60000}, [&](HostModel& h) {
    for (int i = 0; i < kChains; ++i) {
      h.addChain({.id = loadChain(i)});
      h.bind(loadChat(i), loadChain(i));
    }
  });
  std::string content;
  for (int k = 0; k < kPieces; ++k) {
    std::string digit = std::to_string(k % 10);
    content += digit;
    for (int i = 0; i < kChains; ++i) env.stream(piece(loadChain(i), "", digit, k == kPieces - 1));
  }
  const std::string want = renderStreamText("", content);
  auto allShown = [&] {
    for (int i = 0; i < kChains; ++i) {
      if (env.lastText(loadChat(i)) != want) return false;
    }
    return true;
  };
  EXPECT_TRUE(testsupport::eventually(allShown, 30s)) << env.host->stderrText().substr(0, 4000);
  EXPECT_EQ(env.host->stderrText().find("event_queue_full"), std::string::npos);
}

// One chat whose Telegram calls hang: another chat's stream goes on, the
// hung entry makes no second call meanwhile, and the unload and the exit
// do not wait for the hung call.
TEST(StreamRelayTest, HungChatDelaysNeitherAnotherChatNorTheUnload) {
  StreamEnv env({.throttle = 100, .expiry = 60000, .finalDelete = 60000},
                [](HostModel& h) { h.bind("-43", "chain-beta-0002"); });
  auto ids = std::make_shared<std::atomic<int64_t>>(1);
  env.bot.on("sendMessage", [ids](const BotRequest& r) {
    Json p = r.params();
    auto reply = BotReply::ok({{"message_id", ids->fetch_add(1)}, {"chat", {{"id", p["chat_id"]}}}, {"text", p["text"]}});
    return p["chat_id"] == kChat ? std::move(reply).after(40s) : reply;
  });
  env.stream(piece("chain-alpha-0001", "", "stuck"));
  ASSERT_TRUE(env.bot.waitForRequests("sendMessage", 1));
  std::string content;
  for (int k = 0; k < 10; ++k) {
    content += " b" + std::to_string(k);
    env.stream(piece("chain-beta-0002", "", " b" + std::to_string(k), k == 9));
    env.stream(piece("chain-alpha-0001", "", " more"));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(testsupport::eventually([&] { return env.lastText("-43") == renderStreamText("", content); }, 8s));
  EXPECT_EQ(env.count("sendMessage", kChat), 1u);

  auto started = std::chrono::steady_clock::now();
  auto unload = env.host->call("lifecycle.unload", std::nullopt);
  ASSERT_FALSE(unload.err) << unload.err.message();
  EXPECT_TRUE(env.host->waitForStderr("telegram.unloaded", 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the unload waited for the hung call";
  EXPECT_TRUE(testsupport::eventually([&] { return env.count("deleteMessage", "-43") >= 1; }));
}

// A done event whose send failed leaves the entry waiting: a later send that
// succeeds does not start the final deletion; the expiry removes the message
// (leaving its pending-delete record to the periodic passes).
TEST(StreamRelayTest, DoneWhoseSendFailedLeavesTheEntryToItsExpiry) {
  StreamEnv env({.throttle = 0, .expiry = 4000, .finalDelete = 300}, [](HostModel&) {});
  env.bot.enqueue("sendMessage", BotReply::apiError(500, "Internal Server Error"));
  env.stream(piece("chain-alpha-0001", "", "a", true));
  ASSERT_TRUE(env.waitCalls(1));
  env.stream(piece("chain-alpha-0001", "", "b"));
  ASSERT_TRUE(env.waitCalls(2));
  EXPECT_EQ(env.calls()[1].params()["text"], kThinkingHead + "\nab");
  std::this_thread::sleep_for(1000ms);  // well past the final deletion's delay
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "sendMessage"}));
  ASSERT_TRUE(env.waitCalls(3));
  EXPECT_EQ(env.methods(), (Methods{"sendMessage", "sendMessage", "deleteMessage"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(env.pendingRecord(1));
}

// Draft transport: a private chat's stream is a throttled run of drafts
// under one non-zero id ending with the final text; no message, keyboard or
// pending-delete record. A group keeps the live message; another stream
// gets another draft id.
TEST(StreamRelayTest, DraftsForPrivateChatsLiveMessageForGroups) {
  constexpr auto kThrottle = 200ms;
  StreamEnv env({.throttle = static_cast<int>(kThrottle.count()), .expiry = 60000, .finalDelete = 300},
                [](HostModel& h) {
                  h.bind("777", "chain-beta-0002");
                  h.addChain({.id = "chain-gamma-0003"});
                  h.bind("778", "chain-gamma-0003");
                },
                false, {{"stream_transport", "draft"}});
  testsupport::FakeDrafts drafts(env.bot);
  auto start = std::chrono::steady_clock::now();
  std::string content;
  for (int k = 0; k < 20; ++k) {
    std::string word = " w" + std::to_string(k) + " <b>";
    content += word;
    env.stream(piece("chain-beta-0002", "", word, k == 19));
    env.stream(piece("chain-alpha-0001", "", word, k == 19));
    std::this_thread::sleep_for(25ms);
  }
  const std::string want = renderStreamText("", content);
  auto lastDraft = [&](const std::string& chat) {
    std::string out;
    for (auto& d : drafts.drafts()) {
      if (d.chatID == chat) out = d.text;
    }
    return out;
  };
  ASSERT_TRUE(testsupport::eventually([&] { return lastDraft("777") == want; }));
  double periods = std::chrono::duration<double>(std::chrono::steady_clock::now() - start) / kThrottle;
  auto run = drafts.drafts();
  ASSERT_GE(run.size(), 2u);
  EXPECT_LE(run.size(), periods + 2);
  for (auto& d : run) {
    EXPECT_EQ(d.chatID, "777");
    EXPECT_EQ(d.draftID, run[0].draftID);
  }
  EXPECT_NE(run[0].draftID, 0);
  for (auto& r : env.bot.requests("sendMessageDraft")) {
    EXPECT_EQ(r.params()["parse_mode"], "HTML");
    EXPECT_FALSE(r.params().contains("reply_markup"));
  }
  // The group: the live message with its keyboard, as ever.
  EXPECT_TRUE(testsupport::eventually([&] { return env.lastText(kChat) == want; }));
  EXPECT_EQ(env.count("sendMessage", kChat), 1u);
  EXPECT_EQ(env.bot.last("sendMessage")->params()["reply_markup"], keyboard("Research", "chain-alpha-0001"));

  // No message into the private chat, nothing recorded for deletion there.
  EXPECT_EQ(env.count("sendMessage", "777") + env.count("editMessageText", "777") +
                env.count("deleteMessage", "777"), 0u);
  for (const std::string& key : env.model->keys("pending_deletes")) EXPECT_FALSE(key.starts_with("777:")) << key;

  // Another stream, another draft id.
  env.stream(piece("chain-gamma-0003", "", "next", true));
  ASSERT_TRUE(testsupport::eventually([&] { return lastDraft("778") == kThinkingHead + "\nnext"; }));
  EXPECT_NE(drafts.drafts().back().draftID, run[0].draftID);
}

// A draft that fails goes on as the live message with every piece, and one
// Warn says why. Telegram refusing drafts turns every later stream live;
// any other failure leaves the next stream a draft.
TEST(StreamRelayTest, FailedDraftFallsBackWithoutALostPiece) {
  struct Case {
    const char* name;
    BotReply reply;
    bool refusal;
  };
  const Case cases[] = {
      {"404", BotReply::apiError(404, "Not Found"), true},
      {"method", BotReply::apiError(400, "Bad Request: method not found"), true},
      {"peer", BotReply::apiError(400, "Bad Request: TEXTDRAFT_PEER_INVALID"), true},
      {"draft", BotReply::apiError(400, "Bad Request: DRAFT_ID_INVALID"), true},
      {"server error", BotReply::apiError(500, "Internal Server Error"), false},
      {"forbidden", BotReply::apiError(403, "Forbidden: bot was blocked by the user"), false},
      {"proxy page", BotReply::badGateway(), false},
      {"markup", BotReply::apiError(400, "Bad Request: can't parse entities: unclosed start tag"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEnv env({.throttle = 100, .expiry = 60000, .finalDelete = 300, .outboxPace = 0.05},
                  [](HostModel& h) {
                    h.bind("777", "chain-beta-0002");
                    h.addChain({.id = "chain-gamma-0003"});
                    h.bind("778", "chain-gamma-0003");
                  },
                  false, {{"stream_transport", "draft"}});
    testsupport::FakeDrafts drafts(env.bot);
    env.bot.enqueue("sendMessageDraft", BotReply(c.reply).after(150ms));
    std::string content;
    for (int k = 0; k < 8; ++k) {
      content += " p" + std::to_string(k);
      env.stream(piece("chain-beta-0002", "", " p" + std::to_string(k), k == 7));
      std::this_thread::sleep_for(40ms);
    }
    const std::string want = renderStreamText("", content);
    EXPECT_TRUE(testsupport::eventually([&] { return env.lastText("777") == want; })) << env.host->stderrText();
    EXPECT_EQ(env.count("sendMessage", "777"), 1u);
    EXPECT_EQ(env.bot.last("sendMessage")->params()["reply_markup"], keyboard("chain-be", "chain-beta-0002"));
    EXPECT_TRUE(testsupport::eventually([&] { return env.count("deleteMessage", "777") == 1; }));
    EXPECT_TRUE(drafts.drafts().empty());
    const std::string event = c.refusal ? "telegram.draft_unavailable" : "telegram.stream_draft_failed";
    const std::string other = c.refusal ? "telegram.stream_draft_failed" : "telegram.draft_unavailable";
    ASSERT_TRUE(env.host->waitForStderr(event));

    // A later stream: live after a refusal, a draft again after a failure.
    size_t draftCalls = env.bot.requests("sendMessageDraft").size();
    env.stream(piece("chain-gamma-0003", "", "later", true));
    const std::string later = kThinkingHead + "\nlater";
    if (c.refusal) {
      EXPECT_TRUE(testsupport::eventually([&] { return env.lastText("778") == later; }));
      EXPECT_EQ(env.bot.requests("sendMessageDraft").size(), draftCalls);
    } else {
      EXPECT_TRUE(testsupport::eventually([&] { return !drafts.drafts().empty() && drafts.drafts().back().text == later; }));
      EXPECT_EQ(env.count("sendMessage", "778"), 0u);
    }
    std::string log = env.host->stderrText();
    EXPECT_EQ(log.find(other), std::string::npos);
    size_t at = log.find(event);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(event, at + 1), std::string::npos);
    size_t from = log.rfind('\n', at) + 1;  // npos + 1 == 0 for the first line
    std::string line = log.substr(from, log.find('\n', at) - from);
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    EXPECT_NE(line.find("chat_id=777"), std::string::npos) << line;
    EXPECT_NE(line.find("err="), std::string::npos) << line;
  }
}

// Drafts that fail in three streams in a row turn later streams live from
// the start; a stream that ends as a draft starts the count again.
TEST(StreamRelayTest, RepeatedDraftFailuresTurnLaterStreamsLive) {
  // Each stream goes into a chat of its own: fails, or ends as a draft.
  const bool fails[] = {true, true, false, true, true, true};
  StreamEnv env({.throttle = 50, .expiry = 60000, .finalDelete = 200},
                [&](HostModel& h) {
                  for (size_t i = 0; i <= std::size(fails); ++i) {
                    std::string id = "chain-s" + std::to_string(i);
                    h.addChain({.id = id});
                    h.bind(std::to_string(801 + i), id);
                  }
                },
                false, {{"stream_transport", "draft"}});
  testsupport::FakeDrafts drafts(env.bot);
  auto draftCalls = [&](const std::string& chat) {
    size_t n = 0;
    for (auto& r : env.bot.requests("sendMessageDraft")) n += base::idToString(r.params()["chat_id"]) == chat;
    return n;
  };
  auto stream = [&](size_t i) {
    std::string chat = std::to_string(801 + i);
    std::string text = "stream " + std::to_string(i);
    env.stream(piece("chain-s" + std::to_string(i), "", text, true));
    return std::pair{chat, kThinkingHead + "\n" + text};
  };
  for (size_t i = 0; i < std::size(fails); ++i) {
    SCOPED_TRACE(i);
    if (fails[i]) env.bot.enqueue("sendMessageDraft", BotReply::apiError(500, "Internal Server Error"));
    auto [chat, want] = stream(i);
    if (fails[i]) {
      EXPECT_TRUE(testsupport::eventually([&] { return env.lastText(chat) == want; }));
    } else {
      EXPECT_TRUE(testsupport::eventually([&] { return !drafts.drafts().empty() && drafts.drafts().back().text == want; }));
      EXPECT_EQ(env.count("sendMessage", chat), 0u);
    }
    EXPECT_EQ(draftCalls(chat), 1u);  // every one of them started as a draft
  }
  auto [chat, want] = stream(std::size(fails));
  EXPECT_TRUE(testsupport::eventually([&] { return env.lastText(chat) == want; }));
  EXPECT_EQ(draftCalls(chat), 0u);
  std::string log = env.host->stderrText();
  size_t at = log.find("telegram.stream_draft_failed");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(log.find("telegram.stream_draft_failed", at + 1), std::string::npos);
}

}  // namespace
}  // namespace telegram
