// The outbox through the real binary, against a fake Telegram that applies
// flood control: answers arrive paced with no call during a hold, answers
// overtake a group's live broadcast, a 429 to a chat action holds the chat,
// and the forced pending-delete pass keeps what met a 429.
#include <algorithm>
#include <atomic>
#include <map>
#include <future>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_flood.h"
#include "support/plugin_rig.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BinaryRig;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::eventually;
using testsupport::FakeFlood;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChain = "chain-a";

Json sendParams(const std::string& chat, const std::string& text) {
  return {{"target", {{"platform", "telegram"}, {"platform_chat_id", chat}}},
          {"message", {{"parts", {{{"type", "text"}, {"text", text}}}}, {"metadata", {{"source_chain_id", kChain}}}}}};
}

// Records when each call of a method arrived, answering as Telegram would.
struct Arrivals {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> at;  // "method chat text"
  int64_t nextID = 1000;

  testsupport::FakeBotApi::Handler record(const std::string& method, std::function<BotReply()> reply = nullptr) {
    return [this, method, reply](const BotRequest& r) {
      Json p = r.params();
      std::lock_guard lk(mu);
      at.push_back({method + " " + base::toString(p["chat_id"]) + " " + base::toString(p["text"]), Clock::now()});
      if (reply) return reply();
      if (method == "sendMessage") return BotReply::ok({{"message_id", ++nextID}, {"text", p["text"]}});
      return BotReply::ok(true);
    };
  }
  std::vector<std::pair<std::string, Clock::time_point>> all() {
    std::lock_guard lk(mu);
    return at;
  }
};

TEST(OutboxEndToEndTest, ABurstOfAnswersIntoOneChatAllArrivePacedWithNoCallDuringAHold) {
  BinaryRig rig;
  auto flood = std::make_shared<FakeFlood>();
  rig.api.setFlood(flood);
  rig.model->addChain({.id = kChain, .isMain = true});
  rig.start();
  constexpr int kAnswers = 6;
  std::vector<std::future<Json>> replies;
  for (int i = 0; i < kAnswers; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      auto r = rig.host->call("transmission.send", sendParams("7", "answer " + std::to_string(i)));
      EXPECT_FALSE(r.err) << r.err.message();
      return r.envelope && r.envelope->result ? *r.envelope->result : Json();
    }));
  }
  for (auto& f : replies) EXPECT_EQ(base::member(f.get(), "success"), true);
  auto stats = flood->stats();
  EXPECT_EQ(stats.duringHold, 0) << testing::PrintToString(stats.heldCalls);
  EXPECT_EQ(stats.refused, 0);
  std::set<std::string> texts;
  for (const auto& r : rig.api.requests("sendMessage")) texts.insert(base::toString(r.params()["text"]));
  EXPECT_EQ(texts.size(), static_cast<size_t>(kAnswers));
}

TEST(OutboxEndToEndTest, AGroupWithABusyBroadcastGetsItsAnswerFirst) {
  BinaryRig rig;
  auto flood = std::make_shared<FakeFlood>();
  rig.api.setFlood(flood);
  rig.model->addChain({.id = kChain, .isMain = true});
  rig.model->bind("-100", kChain);
  Arrivals arrivals;
  rig.api.on("sendMessage", arrivals.record("sendMessage"));
  rig.start();
  ASSERT_TRUE(eventually([&] { return !rig.model->subscriptionFor("chain.node.appended").empty(); }));
  // Eight notices: the group's budget takes a few at once, the rest queue.
  for (int i = 0; i < 8; ++i) {
    rig.model->publish("chain.node.appended", {{"chain_id", kChain}, {"node_type", "system"},
                                               {"content", {{"text", "notice " + std::to_string(i)}}}});
  }
  ASSERT_TRUE(eventually([&] { return arrivals.all().size() >= 3; }, 10s));
  auto r = rig.host->call("transmission.send", sendParams("-100", "the answer"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(base::member(*r.envelope->result, "success"), true);
  // The answer went before the notices still queued when it came.
  auto all = arrivals.all();
  size_t answerAt = 0;
  while (answerAt < all.size() && all[answerAt].first.find("the answer") == std::string::npos) ++answerAt;
  ASSERT_LT(answerAt, all.size());
  EXPECT_LE(answerAt, 4u) << "the answer waited behind queued notices";
  EXPECT_EQ(flood->stats().duringHold, 0);
}

TEST(OutboxEndToEndTest, A429ToAChatActionHoldsTheChat) {
  BinaryRig rig;
  rig.model->addChain({.id = kChain, .isMain = true});
  Arrivals arrivals;
  rig.api.on("sendChatAction", arrivals.record("sendChatAction", [] { return BotReply::tooManyRequests(2); }));
  rig.api.on("sendMessage", arrivals.record("sendMessage"));
  rig.start();
  rig.api.pushUpdate({{"message", {{"message_id", 3}, {"date", 1700000000}, {"text", "hi"},
                                   {"chat", {{"id", -77}, {"type", "group"}}},
                                   {"from", {{"id", 5}, {"first_name", "A"}}}}}});
  ASSERT_TRUE(eventually([&] { return !arrivals.all().empty(); }, 10s));
  auto r = rig.host->call("transmission.send", sendParams("-77", "answer"));
  ASSERT_FALSE(r.err) << r.err.message();
  auto all = arrivals.all();
  ASSERT_GE(all.size(), 2u);
  ASSERT_TRUE(all[0].first.starts_with("sendChatAction -77"));
  // Nothing went into the chat until the action's 2 s hold was over.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].second - all[0].second, 1900ms) << all[i].first;
  EXPECT_TRUE(rig.host->waitForStderr("telegram.flood_hold"));
}

TEST(OutboxEndToEndTest, TheForcedPassWaitsOutAHoldItsDeleteMetAndDeletesAfterIt) {
  BinaryRig rig;
  for (int i = 1; i <= 3; ++i) {
    rig.model->store("pending_deletes", "5:" + std::to_string(i), {{"chat_id", "5"}, {"message_id", i}});
  }
  rig.model->store("pending_deletes", "6:1", {{"chat_id", "6"}, {"message_id", 1}});
  rig.api.enqueue("deleteMessage", BotReply::tooManyRequests(1));  // the first delete meets a 1 s hold
  rig.start();
  ASSERT_TRUE(rig.host->waitForStderr("telegram.pending_deletes_cleaned", 40s));
  EXPECT_TRUE(rig.host->waitForStderr("count=4 force_clear=true"));
  EXPECT_TRUE(rig.model->keys("pending_deletes").empty());
  // The refused delete went once more, after the hold; every other one once.
  auto reqs = rig.api.requests("deleteMessage");
  ASSERT_EQ(reqs.size(), 5u);
  std::map<std::string, int> tries;
  for (const auto& r : reqs) ++tries[base::toString(r.params()["chat_id"]) + ":" + base::toString(r.params()["message_id"])];
  ASSERT_EQ(tries.size(), 4u);
  EXPECT_EQ(std::count_if(tries.begin(), tries.end(), [](const auto& kv) { return kv.second == 2; }), 1);
}

}  // namespace
}  // namespace telegram
