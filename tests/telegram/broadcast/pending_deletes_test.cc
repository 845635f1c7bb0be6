/*
 * Checks how sent messages are remembered until Telegram has deleted them, in a list in memory and
 * as records in the host's storage keyed "chat:message". Tracking fills both places, untracking
 * removes only the stored record, and reading the memory list empties it. A retry pass lists the
 * stored records, sends a deleteMessage for the usable ones and drops those that are done with.
 * Most pass tests seed HostModel before the plugin runs, then compare the requests the fake Bot
 * API saw with the keys left in storage. The loop tests set a short period before starting the
 * loop and reset it right after.
 */
#include "telegram/broadcast/pending_deletes.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/plugin_rig.h"
#include "telegram/outbound/outbox.h"
#include "telegram/broadcast/broadcast_send.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::HostModel;
using testsupport::LogLines;
using testsupport::PluginEnv;
using namespace std::chrono_literals;

constexpr const char* kPendingNS = "pending_deletes";

// Gives the deletes in request order, in the same "chat:message" form as the storage keys, so both
// can be checked against the same kind of list. An id stored as text reads the same here as a
// number.
std::vector<std::string> deletedPairs(const testsupport::FakeBotApi& api) {
  std::vector<std::string> out;
  for (const auto& r : api.requests("deleteMessage")) {
    Json p = r.params();
    out.push_back(base::toString(p["chat_id"]) + ":" + std::to_string(base::toInt64(p["message_id"])));
  }
  return out;
}

TEST(TrackMessageTest, RecordsInMemoryAndStorageWithExactKeyAndValue) {
  PluginEnv env;
  trackMessage(*env.plugin, "-100", 42);
  // The put may land after trackMessage has returned, so the test polls instead of reading storage
  // once.
  ASSERT_TRUE(testsupport::eventually([&] { return env.model->stored(kPendingNS, "-100:42").has_value(); }));
  auto stored = env.model->stored(kPendingNS, "-100:42");
  EXPECT_EQ((*stored)["chat_id"], "-100");
  EXPECT_TRUE((*stored)["message_id"].is_number());
  EXPECT_EQ(base::toInt64((*stored)["message_id"]), 42);
  std::chrono::system_clock::time_point at;
  ASSERT_TRUE(base::parseRFC3339(base::toString((*stored)["created_at"]), &at));
  // The difference is taken as an absolute value with 5 s of slack, which covers rounding in the
  // text form and the time spent polling.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - at), 5s);
  // Exactly chat_id, message_id and created_at: an added field fails here.
  EXPECT_EQ(stored->size(), 3u);

  untrackMessage(*env.plugin, "-100", 42);  // one of the ordered writes
  // Without this wait the next check could run before the queued delete and still find the record.
  flushRecordWrites(*env.plugin, 5s);
  EXPECT_FALSE(env.model->stored(kPendingNS, "-100:42"));
  auto all = allSentMessages(*env.plugin);  // memory is left alone by untrack
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].chatID, "-100");
  EXPECT_EQ(all[0].messageID, 42);
  EXPECT_TRUE(allSentMessages(*env.plugin).empty());  // drained
}

TEST(TrackMessageTest, GuardsRecordNothing) {
  struct Case {
    const char* chat;
    int64_t id;
  } cases[] = {{"", 5}, {"7", 0}, {"7", -3}};
  // The seeded "7:0" gives the untrack with id 0 something real to remove, so the guard has to
  // stop it before any host call.
  PluginEnv env([](HostModel& m) { m.store(kPendingNS, "7:0", {{"chat_id", "7"}, {"message_id", 0}}); });
  for (const auto& c : cases) {
    trackMessage(*env.plugin, c.chat, c.id);
    untrackMessage(*env.plugin, c.chat, c.id);
  }
  EXPECT_TRUE(allSentMessages(*env.plugin).empty());
  EXPECT_EQ(env.model->callCount("plugin.storage.put"), 0u);
  EXPECT_EQ(env.model->callCount("plugin.storage.delete"), 0u);
}

TEST(TrackMessageTest, KeepsTheNewest200) {
  PluginEnv env;
  env.model->fail("plugin.storage.put");  // storage failures change nothing in memory
  // One more than the limit: message 1 falls out, and 2 to 201 stay, oldest first.
  for (int i = 1; i <= 201; ++i) trackMessage(*env.plugin, "9", i);
  auto all = allSentMessages(*env.plugin);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().messageID, 2);
  EXPECT_EQ(all.back().messageID, 201);
}

TEST(TrackMessageTest, StorageFailuresAreHarmless) {
  PluginEnv env;
  for (const char* m : {"plugin.storage.put", "plugin.storage.delete", "plugin.storage.list"}) env.model->fail(m);
  trackMessage(*env.plugin, "1", 1);
  untrackMessage(*env.plugin, "1", 1);
  // With the listing failing, the pass has no records to work from, so even a forced one must send
  // no delete.
  retryPendingDeletes(*env.plugin, env.ctx, true);
  EXPECT_TRUE(env.api.requests("deleteMessage").empty());
  // The one tracked message survives in memory, since neither the untrack nor the pass takes it
  // out.
  EXPECT_EQ(allSentMessages(*env.plugin).size(), 1u);
}

// A pass over a mix of records, with Telegram refusing some deletes.
TEST(RetryPendingDeletesTest, RemovesWhatIsGoneAndForcedRemovesEveryUsableRecord) {
  struct Record {
    const char* key;
    Json value;
  };
  // A created_at that is no date, or none at all, does not keep a record from being deleted:
  // "1:10" has "x" and "1:11" to "1:13" have none.
  const std::vector<Record> records = {
      {"1:10", {{"chat_id", "1"}, {"message_id", 10}, {"created_at", "x"}}},  // deleted
      {"1:11", {{"chat_id", "1"}, {"message_id", "11"}}},                     // digits as text: accepted
      {"1:12", {{"chat_id", "1"}, {"message_id", 12}}},                       // Telegram: not found
      {"1:13", {{"chat_id", "1"}, {"message_id", 13}}},                       // Telegram: refused
      {"2:1", {{"chat_id", 2}, {"message_id", 1}}},                           // chat id a number
      {"2:2", {{"chat_id", ""}, {"message_id", 2}}},                          // empty chat id
      {"2:3", {{"chat_id", "2"}, {"message_id", 0}}},                         // no message id
      {"2:4", Json("junk")},                                                  // not an object
  };
  // Force changes only what happens to a refused delete. Unforced, 10, 11 and 12 go and 13 stays,
  // so the count is 3; forced, 13 goes too, making 4. The four unusable records stay either way
  // and cause no request.
  struct Case {
    bool force;
    std::vector<std::string> remaining;
    int count;
  } cases[] = {
      {false, {"1:13", "2:1", "2:2", "2:3", "2:4"}, 3},
      {true, {"2:1", "2:2", "2:3", "2:4"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.force ? "forced" : "unforced");
    LogLines logs;
    // Each case gets a fresh host, because a pass changes the stored records.
    PluginEnv env([&](HostModel& m) {
      for (const auto& r : records) m.store(kPendingNS, r.key, r.value);
    });
    env.api.on("deleteMessage", [](const BotRequest& r) {
      int64_t id = base::toInt64(r.params()["message_id"]);
      // Both refusals are a 400, so only the description tells them apart: a message that is
      // already gone counts as deleted, one that can't be deleted does not.
      if (id == 12) return BotReply::apiError(400, "Bad Request: message to delete not found");
      if (id == 13) return BotReply::apiError(400, "Bad Request: message can't be deleted");
      return BotReply::ok(true);
    });
    retryPendingDeletes(*env.plugin, env.ctx, c.force);
    EXPECT_EQ(deletedPairs(env.api), (std::vector<std::string>{"1:10", "1:11", "1:12", "1:13"}));
    EXPECT_EQ(env.model->keys(kPendingNS), c.remaining);
    auto lines = logs.of("telegram.pending_deletes_cleaned");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("count=" + std::to_string(c.count)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("force_clear=") + (c.force ? "true" : "false")), std::string::npos)
        << lines[0];
    auto list = env.model->paramsOf("plugin.storage.list");
    // A pass asks for one page from the start and does not go on to a second.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["cursor"], "");
    EXPECT_EQ(base::toInt64(list[0]["limit"]), 200);
  }
}

TEST(RetryPendingDeletesTest, APassThatRemovesNothingLogsNothing) {
  LogLines logs;
  PluginEnv env([](HostModel& m) { m.store(kPendingNS, "1:5", {{"chat_id", "1"}, {"message_id", 5}}); });
  env.api.on("deleteMessage", [](const BotRequest&) { return BotReply::apiError(403, "Forbidden: bot was kicked"); });
  retryPendingDeletes(*env.plugin, env.ctx, false);
  EXPECT_EQ(env.model->keys(kPendingNS), std::vector<std::string>{"1:5"});
  EXPECT_TRUE(logs.of("telegram.pending_deletes_cleaned").empty());
}

// Budgets that never make a call wait, for passes over many records.
void unpace(Plugin& p) {
  OutboxOptions o;
  // All three budgets are opened up, so it does not matter which of them a delete counts against.
  o.privateChat = o.group = o.bot = {1000, std::chrono::microseconds(0)};
  p.outbox = std::make_shared<Outbox>(o);
}

TEST(RetryPendingDeletesTest, OnlyTheFirstPageOf200IsHandledWhateverTheListingHolds) {
  // The host answers with 250 records though 200 were asked for.
  testsupport::PluginRig rig;
  unpace(*rig.plugin);
  rig.attachHost({{"plugin.storage.list", [](const pluginbus::Envelope&) {
                     Json entries = Json::array();
                     // Each record names a chat of its own, so the cut at 200 cannot come from
                     // deletes sharing a chat.
                     for (int i = 1; i <= 250; ++i) {
                       entries.push_back({{"namespace", kPendingNS},
                                          {"key", "5:" + std::to_string(i)},
                                          {"value", {{"chat_id", std::to_string(i)}, {"message_id", i}}}});
                     }
                     return testsupport::HostAnswer::ok({{"entries", entries}, {"next_cursor", ""}});
                   }}});
  ASSERT_FALSE(rig.load());
  rig.api.on("deleteMessage", [](const BotRequest&) { return BotReply::ok(true); });
  retryPendingDeletes(*rig.plugin, rig.ctx, true);
  EXPECT_EQ(rig.api.requests("deleteMessage").size(), 200u);
  // Every delete succeeded, so each of the 200 handled records is dropped and the other 50 are not
  // touched.
  EXPECT_EQ(rig.paramsOf("plugin.storage.delete").size(), 200u);
}

TEST(RetryPendingDeletesTest, ADeleteThatMetFloodControlGoesAgainAfterTheHold) {
  PluginEnv env([](HostModel& m) {
    for (int i = 1; i <= 3; ++i) m.store(kPendingNS, "-9:" + std::to_string(i), {{"chat_id", "-9"}, {"message_id", i}});
    m.store(kPendingNS, "8:1", {{"chat_id", "8"}, {"message_id", 1}});
  });
  // The group's second delete meets a 429: nothing goes into the group
  // during the hold, then that delete goes again and the third after it;
  // another chat's delete does not wait.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> groupCalls;
  env.api.on("deleteMessage", [&](const BotRequest& r) {
    // Other chats answer at once and are left out of the timing list.
    if (base::toString(r.params()["chat_id"]) != "-9") return BotReply::ok(true);
    std::lock_guard lk(mu);
    groupCalls.push_back(std::chrono::steady_clock::now());
    // The call has already been added, so size 2 means the group's second delete.
    return groupCalls.size() == 2 ? BotReply::tooManyRequests(1) : BotReply::ok(true);
  });
  retryPendingDeletes(*env.plugin, env.ctx, true);
  // Read without polling: the pass returns only once the held deletes have gone out too.
  EXPECT_TRUE(env.model->keys(kPendingNS).empty());
  std::lock_guard lk(mu);
  // Message 1, message 2 with the 429, message 2 again, then message 3.
  ASSERT_EQ(groupCalls.size(), 4u);
  // Slightly less than the 1 s hold, to allow for timer slack.
  EXPECT_GE(groupCalls[2] - groupCalls[1], 900ms);  // nothing went during the hold
}

TEST(RetryPendingDeletesTest, TheUnforcedPassLeavesLiveMessagesAlone) {
  PluginEnv env([](HostModel& m) {
    m.store(kPendingNS, "1:10", {{"chat_id", "1"}, {"message_id", 10}});  // a running stream's message
    m.store(kPendingNS, "1:11", {{"chat_id", "1"}, {"message_id", 11}});  // a tool message not yet due
    m.store(kPendingNS, "1:12", {{"chat_id", "1"}, {"message_id", 12}});  // left behind
  });
  {
    auto session = std::make_shared<streamSession>();
    session->chatID = "1";
    session->messageID = 10;
    auto tool = std::make_shared<toolMsgState>();
    tool->chatID = "1";
    tool->messageID = 11;
    // Held only to the end of this block, so the pass below can look at the same maps.
    std::lock_guard lk(env.plugin->broadcast->mu);
    // A stored record holds no chain or call id, so a live entry can be matched to it only by the
    // chat and message ids set above.
    env.plugin->broadcast->sessions["chain-a"] = session;
    env.plugin->broadcast->toolMsgs["call-1:1"] = tool;
  }
  retryPendingDeletes(*env.plugin, env.ctx, false);
  EXPECT_EQ(deletedPairs(env.api), std::vector<std::string>{"1:12"});
  EXPECT_EQ(env.model->keys(kPendingNS), (std::vector<std::string>{"1:10", "1:11"}));
}

TEST(DeleteLaterTest, ADeletedMessageLeavesTheSentList) {
  PluginEnv env;
  trackMessage(*env.plugin, "3", 30);
  trackMessage(*env.plugin, "3", 31);
  std::atomic<bool> deleted{false};
  (void)deleteLater(*env.plugin, "3", 30, 0ms, [&] { deleted = true; });
  // Waits at most 10 s for the callback.
  for (int i = 0; i < 1000 && !deleted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(deleted);
  // Read right after the callback, so the message must have left the list before the callback
  // runs. Unlike untrackMessage, a completed delete does remove it from memory.
  auto rest = allSentMessages(*env.plugin);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].messageID, 31);
}

TEST(RetryLoopTest, PassesRepeatNeverOverlapAndEndWithTheContext) {
  PluginEnv env([](HostModel& m) { m.store(kPendingNS, "1:5", {{"chat_id", "1"}, {"message_id", 5}}); });
  std::atomic<int> inFlight{0}, maxInFlight{0};
  env.api.on("deleteMessage", [&](const BotRequest&) {
    int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    // Four 30 ms periods fit into one delete, so passes started by the clock alone would overlap
    // and raise maxInFlight to 2 or more.
    std::this_thread::sleep_for(120ms);  // longer than the period
    --inFlight;
    return BotReply::apiError(400, "Bad Request: nope");  // stays listed
  });
  setPendingDeleteRetryPeriodForTest(30ms);
  base::Ctx loop = base::Context::withCancel(base::Context::background());
  startPendingDeleteRetryLoop(*env.plugin, loop);
  // The running loop keeps the period it started with: at the default of a minute, the three
  // deletes awaited next would not arrive within 10 s.
  setPendingDeleteRetryPeriodForTest(0ms);
  ASSERT_TRUE(env.api.waitForRequests("deleteMessage", 3, 10s));
  loop->cancel();
  std::this_thread::sleep_for(200ms);  // a pass in flight finishes
  // Each pass lists storage, so this count shows whether another pass began after the cancel.
  size_t lists = env.model->callCount("plugin.storage.list");
  // Ten periods, enough for a loop that was still running to list again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(env.model->callCount("plugin.storage.list"), lists);
  EXPECT_EQ(maxInFlight.load(), 1);
  EXPECT_EQ(env.model->keys(kPendingNS), std::vector<std::string>{"1:5"});
}

TEST(RetryLoopTest, EndsWithoutAPassWhenTheContextEndsFirst) {
  PluginEnv env([](HostModel& m) { m.store(kPendingNS, "1:5", {{"chat_id", "1"}, {"message_id", 5}}); });
  setPendingDeleteRetryPeriodForTest(200ms);
  base::Ctx loop = base::Context::withCancel(base::Context::background());
  startPendingDeleteRetryLoop(*env.plugin, loop);
  setPendingDeleteRetryPeriodForTest(0ms);
  loop->cancel();
  // Twice the period, so a pass that ignored the cancel would have shown up by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(env.model->callCount("plugin.storage.list"), 0u);
}

TEST(RetryLoopTest, DefaultPeriodIsOneMinute) {
  // Holds only while no test period is set, which is why the loop tests put it back to 0 ms.
  EXPECT_EQ(pendingDeleteRetryPeriod(), 60s);
}

}  // namespace
}  // namespace telegram
