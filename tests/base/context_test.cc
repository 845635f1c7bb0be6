#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationReachesChildrenWithReason) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withTimeout(parent, 1h);
  auto grandchild = Context::withCancel(child);
  std::atomic<int> fired{0};
  grandchild->onDone([&] { ++fired; });
  EXPECT_FALSE(grandchild->done());
  parent->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err().message(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  // Registering on an ended context runs at once.
  grandchild->onDone([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineExpires) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  EXPECT_TRUE(ctx->waitFor(5s));
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
  EXPECT_TRUE(is(ctx->err(), ErrDeadlineExceeded()));
  auto past = Context::withTimeout(Context::background(), -1s);
  EXPECT_TRUE(past->done());
}

// A deadline is kept without a timer until a callback needs one: the
// context reads as ended once the deadline passes, for itself and its
// children, waits end at it, and an onDone callback still runs at it
// (an onCancel one need not).
TEST(Context, DeadlinesHoldWithoutATimerAndCallbacksStillFire) {
  auto ctx = Context::withTimeout(Context::background(), 40ms);
  auto child = Context::withCancel(ctx);
  std::atomic<int> cancelled{0};
  auto reg = child->onCancel([&] { ++cancelled; });
  EXPECT_FALSE(child->done());
  EXPECT_FALSE(child->err());
  child->wait();  // ends at the deadline by itself
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(child->done());
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
  EXPECT_EQ(child->err().message(), "context deadline exceeded");
  // Cancelling after the deadline keeps the first reason.
  child->cancel();
  EXPECT_EQ(child->err().message(), "context deadline exceeded");
  EXPECT_EQ(cancelled.load(), 1);
  child->removeOnDone(reg);

  auto timed = Context::withTimeout(Context::background(), 30ms);
  std::atomic<bool> fired{false};
  timed->onDone([&] { fired = true; });
  for (int i = 0; i < 5000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load()) << "onDone runs when the deadline passes";

  // A child created after its parent's deadline passed starts ended.
  auto late = Context::withCancel(ctx);
  EXPECT_TRUE(late->done());
  std::atomic<bool> atOnce{false};
  EXPECT_EQ(late->onCancel([&] { atOnce = true; }), 0u);
  EXPECT_TRUE(atOnce.load());
  // waitFor stops at the deadline, not at its own longer timeout.
  auto soon = Context::withTimeout(Context::background(), 20ms);
  EXPECT_TRUE(soon->waitFor(1h));
}

TEST(Context, ChildrenUnregisterFromLongLivedParent) {
  auto parent = Context::withCancel(Context::background());
  for (int i = 0; i < 10000; ++i) {
    auto c = Context::withCancel(parent);
    c->cancel();
  }
  // No leak of callbacks: cancelling the parent runs nothing stale.
  parent->cancel();
  EXPECT_TRUE(parent->done());
}

// A parent cancelled while a child with a deadline of its own is being
// made: the child ends with the parent's reason and its deadline is intact
// (TSan checks that the cancel does not read it while it is written).
TEST(Context, ParentCancelledWhileAChildWithADeadlineIsMade) {
  for (int i = 0; i < 200; ++i) {
    auto parent = Context::withCancel(Context::background());
    std::thread canceller([&] { parent->cancel(); });
    auto child = Context::withTimeout(parent, std::chrono::hours(1));
    canceller.join();
    EXPECT_TRUE(child->done());
    EXPECT_EQ(child->err().message(), "context canceled");
    ASSERT_TRUE(child->deadline().has_value());
  }
}

TEST(Errors, WrapKeepsIdentity) {
  Error root("pluginbus: connection closed");
  Error wrapped = Error::wrap("system.hello", root);
  EXPECT_EQ(wrapped.message(), "system.hello: pluginbus: connection closed");
  EXPECT_TRUE(is(wrapped, root));
  EXPECT_FALSE(is(wrapped, Error("pluginbus: connection closed")));
  EXPECT_FALSE(Error());
}

TEST(Tasks, SpawnRunsConcurrentlyAndTimersStop) {
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  // A blocked task must not delay the next one.
  ASSERT_FALSE(spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  }));
  std::atomic<bool> second{false};
  ASSERT_FALSE(spawn([&] { second = true; }));
  for (int i = 0; i < 2000 && !second; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(second.load());
  release = true;

  std::atomic<bool> fired{false};
  Timer t = afterFunc(50ms, [&] { fired = true; });
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(t.stop());
  Timer t2 = afterFunc(1ms, [&] { ++ran; });
  for (int i = 0; i < 2000 && ran < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(t2.stop());
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(fired.load());
}

}  // namespace
}  // namespace base
