#include "telegram/update_queues.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include "support/test_helpers.h"

namespace telegram {
namespace {

using namespace std::chrono_literals;

using testsupport::bg;

// Fills every queue behind jobs that wait for `gate`: the next push is
// refused as busy, a push after the jobs ran is taken, and a stopped wait for
// room gives up.
TEST(UpdateQueuesTest, BusyWhenAllQueuesAreFullUntilJobsRun) {
  auto q = std::make_shared<updateQueues>();
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<size_t> ran{0};
  auto job = [&, gate] {
    return updateQueues::Job([&, gate](bool run) {
      gate.wait();
      if (run) ++ran;
    });
  };
  size_t queued = 0;
  for (int chat = 0;; ++chat) {
    updateQueues::offer o = updateQueues::offer::queued;
    for (size_t i = 0; i < kChatQueueLimit + 1 && o == updateQueues::offer::queued; ++i) {
      auto j = job();
      o = q->push("chat" + std::to_string(chat), bg(), std::move(j));
      if (o == updateQueues::offer::queued) ++queued;
    }
    if (o == updateQueues::offer::busy) {
      // A refused job stays with the caller.
      auto j = job();
      EXPECT_EQ(q->push("late", bg(), std::move(j)), updateQueues::offer::busy);
      EXPECT_TRUE(j);
      break;
    }
  }
  EXPECT_EQ(queued, kQueuedLimit);
  EXPECT_EQ(q->pending(), kQueuedLimit);

  auto stopped = base::Context::withCancel(bg());
  stopped->cancel();
  EXPECT_FALSE(q->waitForRoom(stopped));

  open.set_value();
  EXPECT_TRUE(q->waitForRoom(bg()));
  auto j = job();
  EXPECT_EQ(q->push("late", bg(), std::move(j)), updateQueues::offer::queued);
  ASSERT_TRUE(q->waitIdle(30s));
  EXPECT_EQ(ran.load(), kQueuedLimit + 1);
  EXPECT_EQ(q->pending(), 0u);
}

// Jobs whose context ended before their turn are dropped unrun; the running
// one finishes.
TEST(UpdateQueuesTest, JobsOfAnEndedContextAreDropped) {
  auto q = std::make_shared<updateQueues>();
  auto ctx = base::Context::withCancel(bg());
  std::promise<void> started, open;
  std::shared_future<void> gate = open.get_future().share();
  std::vector<int> outcome;  // 1 run, 0 dropped; touched by the chat's task only
  std::mutex mu;
  auto record = [&](bool run) {
    std::lock_guard lk(mu);
    outcome.push_back(run ? 1 : 0);
  };
  ASSERT_EQ(q->push("c", ctx, [&, gate](bool run) {
    started.set_value();
    gate.wait();
    record(run);
  }), updateQueues::offer::queued);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q->push("c", ctx, record), updateQueues::offer::queued);
  started.get_future().wait();
  ctx->cancel();
  open.set_value();
  ASSERT_TRUE(q->waitIdle(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(outcome, (std::vector<int>{1, 0, 0, 0}));
}

}  // namespace
}  // namespace telegram
