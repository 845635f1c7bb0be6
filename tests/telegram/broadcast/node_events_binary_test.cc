// Chain node events through the real binary: the fake host delivers
// "chain.node.appended" events to the plugin's subscription and the fake Bot
// API sees the broadcasts. Delays run at 20 ms per second through the
// test-only environment variable, except in the one real-time check.
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/host_model.h"
#include "support/plugin_rig.h"
#include "support/temp_dir.h"
#include "telegram/text/tool_event_text.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::eventually;
using testsupport::FakeHost;
using testsupport::HostModel;
using namespace std::chrono_literals;

constexpr const char* kBinaryChain = "chain-a";

// Starts the binary with two chats bound to one chain and returns from the constructor once the
// plugin has subscribed to node events. The destructor shuts it down and checks its exit, so each
// test also covers a clean stop.
struct BinaryBroadcasts {
  // `msPerSecond`: how long a second of the broadcast delays lasts; 0 for
  // real time.
  explicit BinaryBroadcasts(int msPerSecond = 20) {
    model->bind("-100", kBinaryChain);
    model->bind("-200", kBinaryChain);
    std::vector<std::string> env;
    if (msPerSecond > 0) env.push_back("TELEGRAM_BOT_TEST_MS_PER_SECOND=" + std::to_string(msPerSecond));
    host = FakeHost::spawnBinary(env, {});
    host->attach(model);
    EXPECT_TRUE(host->waitForRequest("system.hello"));
    auto r = host->load(testsupport::rigConfig(api, dir, Json::object(), 1));
    EXPECT_FALSE(r.err) << r.err.message();
    // An event published before the subscription exists would reach nobody, and publish() expects
    // exactly one receiver.
    EXPECT_TRUE(eventually([&] { return !model->subscriptionFor("chain.node.appended").empty(); }));
  }
  ~BinaryBroadcasts() {
    host->closeInput();
    EXPECT_EQ(host->waitExit(15s), 0);
    // The bot token must not appear in the log, whatever the test did.
    EXPECT_EQ(host->stderrText().find(testsupport::kRigToken), std::string::npos);
    // The plugin's log tells a failure's story.
    if (::testing::Test::HasFailure()) std::cerr << host->stderrText();
  }

  void publish(const Json& data) { EXPECT_EQ(model->publish("chain.node.appended", data), 1); }
  // A system notice, then waits until its message reached both chats: the
  // events before it have been handled.
  void barrier(const std::string& text, size_t chats = 2) {
    // Counted before publishing, so a text used twice in one test still waits for its new
    // messages.
    size_t before = noticeCount(text);
    publish({{"chain_id", kBinaryChain}, {"node_type", "system"}, {"content", {{"text", text}}}});
    EXPECT_TRUE(eventually([&] { return noticeCount(text) >= before + chats; }, 10s)) << text;
  }
  size_t noticeCount(const std::string& text) const {
    size_t n = 0;
    // Adds 1 for each exact match, as the comparison yields a bool.
    for (const auto& r : api.requests("sendMessage")) n += base::toString(r.params()["text"]) == "⚙️ <b>System</b>\n" + text;
    return n;
  }
  std::vector<BotRequest> into(const std::string& method, const std::string& chat) const {
    std::vector<BotRequest> out;
    for (const auto& r : api.requests(method)) {
      if (base::toString(r.params()["chat_id"]) == chat) out.push_back(r);
    }
    return out;
  }

  testsupport::FakeBotApi api;
  testsupport::TempDir dir;
  std::shared_ptr<HostModel> model = HostModel::make();
  // Declared last and so destroyed first: the fake API, the directory and the model outlive the
  // process that uses them.
  std::unique_ptr<FakeHost> host;
};

Json callEvent(const std::string& id) {
  return {{"chain_id", kBinaryChain}, {"node_type", "tool_call"}, {"call_id", id},
          {"content", {{"name", "search"}, {"args", {{"query", "weather"}}}}}};
}
// Carries no arguments; the shared call id links it to the call, whose query the plugin must have
// kept for the edited text.
Json resultEvent(const std::string& id) {
  return {{"chain_id", kBinaryChain}, {"node_type", "tool_result"}, {"call_id", id},
          {"content", {{"name", "search"}, {"success", true}, {"output", "sunny"}}}};
}

TEST(NodeEventsBinaryTest, CallEditedToItsResultThenDeleted) {
  BinaryBroadcasts b;
  b.publish(callEvent("k1"));
  // Each event runs on a task of its own: the result comes once the call's
  // messages are out, as it does from a real chain.
  ASSERT_TRUE(eventually([&] { return b.api.requests("sendMessage").size() == 2; }));
  b.publish(resultEvent("k1"));
  ASSERT_TRUE(eventually([&] { return b.api.requests("editMessageText").size() == 2; }));
  for (const char* chat : {"-100", "-200"}) {
    SCOPED_TRACE(chat);
    auto sent = b.into("sendMessage", chat);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params()["text"], formatToolEventText("tool_call", callEvent("k1")["content"], nullptr));
    auto edit = b.into("editMessageText", chat).at(0).params();
    // The arguments come from the earlier call event, so the expected edit text is built with them
    // and not from the result alone.
    Json saved = {{"query", "weather"}};
    EXPECT_EQ(edit["text"], formatToolEventText("tool_result", resultEvent("k1")["content"], &saved));
  }
  ASSERT_TRUE(eventually([&] { return b.api.requests("deleteMessage").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return b.model->keys("pending_deletes").empty(); }));
  // One second here equals 50 seconds of broadcast delay at 20 ms each, time enough for a second
  // deletion to show up.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b.api.requests("deleteMessage").size(), 2u);
}

// The one real-time check: a system notice stays 12 s.
TEST(NodeEventsBinaryTest, RealTimeNoticeLivesTwelveSeconds) {
  BinaryBroadcasts b(0);
  b.barrier("real time");
  // 9 s is safely short of the 12 s life, so a deletion seen by now would be too early.
  std::this_thread::sleep_for(9s);
  EXPECT_TRUE(b.api.requests("deleteMessage").empty());
  EXPECT_TRUE(eventually([&] { return b.api.requests("deleteMessage").size() == 2; }, 15s));
}

TEST(NodeEventsBinaryTest, BotAPIFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(testsupport::FakeBotApi&)> script;
  } cases[] = {
      {"5xx", [](auto& api) { api.on("sendMessage", [](const BotRequest&) { return BotReply::badGateway(); }); }},
      {"dropped", [](auto& api) { api.on("sendMessage", [](const BotRequest&) { return BotReply::dropped(); }); }},
      {"not ok", [](auto& api) { api.on("sendMessage", [](const BotRequest&) { return BotReply::apiError(400, "Bad Request: chat not found"); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryBroadcasts b;
    c.script(b.api);
    b.publish(callEvent("f1"));
    b.publish(resultEvent("f1"));
    b.publish({{"chain_id", kBinaryChain}, {"node_type", "summary"}, {"content", {{"summary", "s"}}}});
    b.publish({{"chain_id", kBinaryChain}, {"node_type", "system"}, {"content", {{"text", "end"}}}});
    // Four events to two chats make at least 8 sends; more are allowed, as a failed send may be
    // tried again.
    ASSERT_TRUE(eventually([&] { return b.api.requests("sendMessage").size() >= 8; }));
    // Gives a late edit or a late delete record time to appear, since the checks below are about
    // absence.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(b.api.requests("editMessageText").empty()) << "no call message, nothing to edit";
    EXPECT_TRUE(b.model->keys("pending_deletes").empty());
  }
}

TEST(NodeEventsBinaryTest, TooManyRequestsHoldsTheChatOthersGoOn) {
  BinaryBroadcasts b;
  // The refusal is set for one of the two chats, which makes the other the control: it must still
  // get its call message, its edit and the notice.
  b.api.tooManyRequestsInChat("-100", 1, 30);
  b.publish(callEvent("r1"));
  b.publish(resultEvent("r1"));
  // Waits for one chat, because the held one does not get the notice.
  b.barrier("after hold", 1);
  EXPECT_EQ(b.into("sendMessage", "-100").size(), 1u) << "one refused send, then nothing while held";
  EXPECT_TRUE(b.into("editMessageText", "-100").empty());
  EXPECT_EQ(b.into("editMessageText", "-200").size(), 1u);
  EXPECT_TRUE(b.host->waitForStderr("telegram.broadcast_flood_hold"));
}

TEST(NodeEventsBinaryTest, SlowTelegramDelaysButLosesNoEvent) {
  // Slow, but well within the 45 s (here 9 s) of the call messages.
  BinaryBroadcasts b(200);
  // Delays the first edit alone; the other chat's edit is answered normally.
  b.api.enqueue("editMessageText", BotReply::ok(Json{{"message_id", 1}}).after(500ms));
  b.publish(callEvent("s1"));
  b.publish(resultEvent("s1"));
  b.barrier("after slow edit");
  // The notice may overtake the edits (each waits for its call message):
  // both come, and no more.
  EXPECT_TRUE(eventually([&] { return b.api.requests("editMessageText").size() >= 2; }, 10s));
  // Both edits have arrived by now; the pause lets a repeated one show up before the exact count
  // is taken.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.api.requests("editMessageText").size(), 2u);
}

// Each media member has a wrong shape: a number, an object where a list belongs, and a list
// without a single string. The result is thus a multimodal one with no usable media.
Json badMediaResult() {
  Json args = {{"media", 3}, {"media_list", {{"a", 1}}}, {"image_file_paths", Json::array({1, nullptr})}};
  return {{"name", "multimodal_analyze"}, {"args", args}};
}

TEST(NodeEventsBinaryTest, MalformedEventsAreIgnoredSafely) {
  BinaryBroadcasts b;
  // The rows go from data that is not an object, through missing or mistyped chain ids and node
  // types, to well-addressed events with broken content. The two "z2" rows form a call and its
  // result, both with unusable content. 1e300 is a valid JSON number far beyond a 64-bit integer,
  // and chain 42 is a number that matches no bound chain.
  std::vector<Json> bad = {
      Json(),
      Json::array({1, 2}),
      Json("chain"),
      {{"node_type", "tool_call"}, {"content", {{"name", "terminal"}}}},
      {{"chain_id", ""}, {"node_type", "system"}, {"content", {{"text", "x"}}}},
      {{"chain_id", Json::object()}, {"node_type", "system"}},
      {{"chain_id", kBinaryChain}},
      {{"chain_id", kBinaryChain}, {"node_type", 7}},
      {{"chain_id", kBinaryChain}, {"node_type", Json::array()}, {"content", 1}},
      {{"chain_id", kBinaryChain}, {"node_type", "tool_call"}, {"call_id", "z1"}},
      {{"chain_id", kBinaryChain}, {"node_type", "tool_call"}, {"call_id", "z2"}, {"content", "terminal"}},
      {{"chain_id", kBinaryChain}, {"node_type", "tool_result"}, {"call_id", "z2"}, {"content", Json::array({"x"})}},
      {{"chain_id", kBinaryChain}, {"node_type", "tool_call"}, {"call_id", Json::object({{"a", 1}})},
       {"content", {{"name", 12}, {"tool_name", Json::array()}, {"args", "raw"}}}},
      {{"chain_id", kBinaryChain}, {"node_type", "tool_result"}, {"call_id", nullptr},
       {"content", {{"name", "terminal"}, {"call_id", 5}, {"success", "no"}, {"data", {{"exit_code", "x"}}}, {"output", 3}}}},
      {{"chain_id", kBinaryChain}, {"node_type", "tool_result"}, {"content", badMediaResult()}},
      {{"chain_id", kBinaryChain}, {"node_type", "system"}, {"content", {{"text", Json::object()}, {"event", 3}}}},
      {{"chain_id", kBinaryChain}, {"node_type", "summary"}, {"content", {{"summary", 5}, {"span_node_count", "many"}}}},
      {{"chain_id", kBinaryChain}, {"node_type", "summary"}, {"content", {{"summary", "ok"}, {"span_node_count", 1e300}}}},
      {{"chain_id", 42}, {"node_type", "system"}, {"content", {{"text", "chain 42"}}}},
  };
  for (const Json& data : bad) b.publish(data);
  // The notice arrives in both chats only if the process survived the events above and still
  // handles new ones.
  b.barrier("still alive");
  // Every message that went out was well-formed, and every tracked message
  // is deleted, its record with it.
  for (const auto& r : b.api.requests("sendMessage")) {
    EXPECT_FALSE(base::toString(r.params()["text"]).empty());
  }
  EXPECT_TRUE(eventually([&] { return b.model->keys("pending_deletes").empty(); }, 10s));
  // Staying alive is not enough: a handler that failed and was caught would leave this entry in
  // the log.
  EXPECT_EQ(b.host->stderrText().find("event_handler_failed"), std::string::npos);
}

}  // namespace
}  // namespace telegram
