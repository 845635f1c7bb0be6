// Unloading: typing ends, activity and bindings are kept in storage while
// the remaining broadcast messages are deleted (live ones first, chats in
// parallel), and only deleted messages lose their pending-delete records; a
// silent host storage does not hold the unload. Also the pending-delete
// passes and the stored activity through the real binary.
#include <csignal>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/plugin_rig.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/typing.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BinaryRig;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::FakeHost;
using testsupport::HostAnswer;
using testsupport::HostModel;
using testsupport::LogLines;
using testsupport::PluginEnv;
using namespace std::chrono_literals;

TEST(UnloadTest, PersistsDeletesAndUntracksOnlyWhatIsGone) {
  LogLines logs;
  PluginEnv env;
  auto& p = *env.plugin;
  noteChatActivity(p, "1");
  noteChatChainBinding(p, "1", "chain-a");
  env.model->clearCalls();
  for (int64_t id : {10, 11, 12}) trackMessage(p, "1", id);
  setTypingRefreshPeriodForTest(30ms);
  startTyping(p, env.snap().api, "1", "chain-a", "typing");
  setTypingRefreshPeriodForTest(0ms);

  env.api.on("deleteMessage", [&](const BotRequest& r) {
    int64_t id = base::toInt64(r.params()["message_id"]);
    if (id == 11) return BotReply::apiError(400, "Bad Request: message can't be deleted");
    if (id == 12) return BotReply::apiError(400, "Bad Request: message to delete not found");
    return BotReply::ok(true);
  });
  ASSERT_FALSE(p.OnUnload(env.ctx));

  EXPECT_EQ(env.api.requests("deleteMessage").size(), 3u);
  EXPECT_EQ(env.model->keys("pending_deletes"), std::vector<std::string>{"1:11"});
  EXPECT_TRUE(env.model->stored("chat_chain_bindings", "bindings"));
  {
    std::lock_guard lk(p.typing.typingMu);
    EXPECT_TRUE(p.typing.typingStops.empty());
  }
  EXPECT_TRUE(allSentMessages(p).empty());
  // Activity is written before the bindings.
  std::vector<std::string> puts;
  for (const auto& c : env.model->calls()) {
    if (c.method == "plugin.storage.put" && c.params["namespace"] != "pending_deletes") puts.push_back(c.params["namespace"]);
  }
  EXPECT_EQ(puts, (std::vector<std::string>{"chat_activity", "chat_chain_bindings"}));
  auto cleanup = logs.of("telegram.onunload_cleanup");
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_NE(cleanup[0].find("messages_to_delete=3"), std::string::npos) << cleanup[0];
  auto all = logs.all();
  auto at = [&](const char* ev) {
    return std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(ev) != std::string::npos; });
  };
  EXPECT_LT(at("telegram.onunload_cleanup"), at("telegram.unloaded"));
}

TEST(UnloadTest, DeletionsStopAtTheDeadlineAndKeepTheirRecords) {
  PluginEnv env;
  for (int64_t id : {1, 2, 3}) trackMessage(*env.plugin, "8", id);
  env.api.on("deleteMessage", [](const BotRequest&) { return BotReply::ok(true).after(1800ms); });
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(env.plugin->OnUnload(env.ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  auto left = env.model->keys("pending_deletes");
  EXPECT_FALSE(std::find(left.begin(), left.end(), "8:1") != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), "8:3") != left.end());
}

TEST(UnloadTest, LiveMessagesGoFirstAndChatsAreDeletedInParallel) {
  PluginEnv env;
  auto& p = *env.plugin;
  // Each chat has an older broadcast message and a running stream's message.
  for (const char* chat : {"21", "22", "23", "24"}) {
    trackMessage(p, chat, 1);
    auto s = std::make_shared<streamSession>();
    s->chatID = chat;
    s->messageID = 2;
    std::lock_guard lk(p.broadcast->mu);
    p.broadcast->sessions[std::string("chain-") + chat] = s;
  }
  // Each delete takes 700 ms: one chat after another would not fit the
  // window, in parallel all do.
  env.api.on("deleteMessage", [](const BotRequest&) { return BotReply::ok(true).after(700ms); });
  ASSERT_FALSE(p.OnUnload(env.ctx));
  std::map<std::string, std::vector<int64_t>> order;
  for (const auto& r : env.api.requests("deleteMessage")) {
    order[base::toString(r.params()["chat_id"])].push_back(base::toInt64(r.params()["message_id"]));
  }
  ASSERT_EQ(order.size(), 4u);
  for (const auto& [chat, ids] : order) EXPECT_EQ(ids, (std::vector<int64_t>{2, 1})) << chat;
  EXPECT_TRUE(env.model->keys("pending_deletes").empty());
}

TEST(UnloadTest, ASilentHostStorageDoesNotHoldTheDeletes) {
  testsupport::PluginRig rig;
  rig.attachHost({{"plugin.storage.put", [](const pluginbus::Envelope&) { return HostAnswer::silence(); }}});
  ASSERT_FALSE(rig.load());
  auto& p = *rig.plugin;
  noteChatActivity(p, "1");
  {
    std::lock_guard lk(p.broadcast->mu);
    p.broadcast->sentMessages.push_back({"1", 10});
  }
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(p.OnUnload(rig.ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(rig.api.requests("deleteMessage").size(), 1u);
}

TEST(UnloadTest, EmptyTablesLeaveStoredActivityAlone) {
  PluginEnv env([](HostModel& m) { m.store("chat_activity", "activity_map", {{"entries", Json::array()}, {"mark", 1}}); });
  ASSERT_FALSE(env.plugin->OnUnload(env.ctx));
  EXPECT_EQ(env.model->callCount("plugin.storage.put"), 0u);
  EXPECT_EQ((*env.model->stored("chat_activity", "activity_map"))["mark"], 1);
}

// --- the real binary ---

// A BinaryRig whose binary runs the periodic pending-delete pass every
// `periodMs`.
void startWithPeriod(BinaryRig& rig, int periodMs) {
  rig.host = FakeHost::spawnBinary({"TELEGRAM_TEST_PENDING_DELETE_PERIOD_MS=" + std::to_string(periodMs)});
  ASSERT_TRUE(rig.host);
  rig.host->attach(rig.model);
  ASSERT_TRUE(rig.host->waitForRequest("system.hello"));
  auto r = rig.host->load(testsupport::rigConfig(rig.api, rig.dir, Json::object(), 1));
  ASSERT_FALSE(r.err) << r.err.message();
}

TEST(PendingDeletesEndToEndTest, ForcedPassTakesTheFirst200ThenPeriodicPassesKeepRefusedOnes) {
  BinaryRig rig;
  std::vector<std::string> keys;
  // Each record in a chat of its own: the pass is paced by the bot's budget.
  for (int i = 1; i <= 250; ++i) {
    std::string key = "-3:" + std::to_string(i);
    rig.model->store("pending_deletes", key,
                     {{"chat_id", std::to_string(100 + i)}, {"message_id", i}, {"created_at", "2025-01-01T00:00:00Z"}});
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());  // the host lists keys in order
  // Telegram refuses every even message id.
  rig.api.on("deleteMessage", [](const BotRequest& r) {
    return base::toInt64(r.params()["message_id"]) % 2 == 0 ? BotReply::apiError(400, "Bad Request: message can't be deleted")
                                                            : BotReply::ok(true);
  });
  startWithPeriod(rig, 400);
  ASSERT_TRUE(rig.host->waitForStderr("telegram.pending_deletes_cleaned", 40s));
  ASSERT_TRUE(rig.host->waitForStderr("count=200 force_clear=true"));
  ASSERT_TRUE(rig.host->waitForStderr("force_clear=false", 15s));
  std::vector<std::string> want;
  for (size_t i = 200; i < keys.size(); ++i) {
    if (std::stoi(keys[i].substr(3)) % 2 == 0) want.push_back(keys[i]);
  }
  // A periodic pass may start while the slow forced pass still runs: the
  // passes after it finish the rest.
  EXPECT_TRUE(testsupport::eventually([&] { return rig.model->keys("pending_deletes") == want; }, 15s))
      << testing::PrintToString(rig.model->keys("pending_deletes"));
  // The first page (all 200) was deleted on Telegram whatever it answered.
  std::vector<Json> lists;
  for (const auto& params : rig.model->paramsOf("plugin.storage.list")) {
    if (params["namespace"] == "pending_deletes") lists.push_back(params);
  }
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(base::toInt64(lists[0]["limit"]), 200);
}

TEST(ActivityEndToEndTest, BindingsAreWrittenOnDeliveryAndActivityAtUnload) {
  BinaryRig rig;
  rig.start();
  ASSERT_TRUE(rig.api.waitForRequests("setMyCommands", 1));
  rig.api.pushUpdate({{"message", {{"message_id", 3}, {"date", 1700000000}, {"text", "hi"},
                                   {"chat", {{"id", -77}, {"type", "group"}}},
                                   {"from", {{"id", 5}, {"first_name", "A"}}}}}});
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1));
  ASSERT_TRUE(rig.api.waitForRequests("sendChatAction", 1));  // typing after the emission
  EXPECT_EQ(base::toString(rig.api.last("sendChatAction")->params()["action"]), "typing");

  Json params = {{"target", {{"platform", "telegram"}, {"platform_chat_id", "-77"}}},
                 {"message", {{"parts", {{{"type", "text"}, {"text", "answer"}}}},
                              {"metadata", {{"source_chain_id", "chain-x"}}}}}};
  rig.model->addChain({.id = "chain-x", .isMain = true});
  auto reply = rig.host->call("transmission.send", params);
  ASSERT_FALSE(reply.err) << reply.err.message();
  EXPECT_EQ(*rig.model->stored("chat_chain_bindings", "bindings"), (Json{{"bindings", {{"-77", {"chain-x"}}}}}));
  EXPECT_FALSE(rig.model->stored("chat_activity", "activity_map"));

  auto unload = rig.host->call("lifecycle.unload", std::nullopt);
  ASSERT_FALSE(unload.err) << unload.err.message();
  ASSERT_TRUE(rig.host->waitForStderr("telegram.unloaded"));  // the cleanup may run after the answer
  auto activity = rig.model->stored("chat_activity", "activity_map");
  ASSERT_TRUE(activity);
  ASSERT_EQ((*activity)["entries"].size(), 1u);
  EXPECT_EQ((*activity)["entries"][0]["chat_id"], "-77");
}

// A host that never answers the unregistration (or the unsubscriptions)
// holds neither the stop's local work nor its end: activity is kept, the
// stop ends in its window with status 0, and nothing overran.
TEST(ActivityEndToEndTest, ASilentHostDoesNotHoldTheStop) {
  for (bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "unload");
    BinaryRig rig;
    auto silent = [](const pluginbus::Envelope&) { return testsupport::HostAnswer{std::nullopt, std::nullopt, true}; };
    rig.start({{"tool.unregister", silent}, {"agent.event.unsubscribe", silent}, {"event.unsubscribe", silent}});
    ASSERT_TRUE(rig.api.waitForRequests("setMyCommands", 1));
    rig.api.pushUpdate({{"message", {{"message_id", 3}, {"date", 1700000000}, {"text", "hi"},
                                     {"chat", {{"id", -78}, {"type", "group"}}},
                                     {"from", {{"id", 5}, {"first_name", "A"}}}}}});
    ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1));
    auto start = std::chrono::steady_clock::now();
    if (bySignal) {
      rig.host->signal(SIGTERM);
    } else {
      ASSERT_FALSE(rig.host->call("lifecycle.unload", std::nullopt).err);
    }
    ASSERT_TRUE(rig.host->waitForStderr("telegram.unloaded", 10s));
    EXPECT_TRUE(rig.model->stored("chat_activity", "activity_map"));
    if (bySignal) {
      EXPECT_EQ(rig.host->waitExit(10s), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
    EXPECT_EQ(rig.host->stderrText().find("stop_overrun"), std::string::npos);
  }
}

}  // namespace
}  // namespace telegram
