/*
 * Drives WorkerPool through its thread cap, its queue limit and a throwing task. Where timing
 * matters, tasks block in a shared gate: the test waits until enough have arrived, checks the
 * pool, opens the gate and polls a counter. Gate and counter are captured by shared_ptr, so they
 * outlive any task still using them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A gate that blocked tasks wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  // One condition variable serves both the blocked tasks and the test, hence notify_all. Once the
  // gate is open, later tasks pass without blocking.
  void pass() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  // Counts arrivals, as waiting is not lowered when a task leaves.
  bool waitForWaiting(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Polls for about 10 s (2000 times 5 ms), then asks once more for the result.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(WorkerPool, StopsGrowingAtItsCapAndRunsTheRestInTurn) {
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  WorkerPool pool(3, 100);
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(pool.submit([gate, ran] {
      gate->pass();
      ++*ran;
    }));
  }
  ASSERT_TRUE(gate->waitForWaiting(3));
  // Gives a fourth worker, if one were wrongly started, time to reach the gate and be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate->waiting, 3);  // the other 17 wait in the queue, not on threads
  EXPECT_EQ(pool.workers(), 3u);
  gate->release();
  EXPECT_TRUE(eventually([&] { return ran->load() == 20; }));
}

TEST(WorkerPool, RefusesWhenItsQueueIsFull) {
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto task = [gate, ran] {
    gate->pass();
    ++*ran;
  };
  WorkerPool pool(1, 2);
  ASSERT_FALSE(pool.submit(task));
  ASSERT_TRUE(gate->waitForWaiting(1));  // the worker holds the first task
  // The running task takes no queue slot, so these two fill the queue of 2 and the next is
  // refused.
  EXPECT_FALSE(pool.submit(task));
  EXPECT_FALSE(pool.submit(task));
  Error refused = pool.submit(task);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "task queue full");
  gate->release();
  EXPECT_TRUE(eventually([&] { return ran->load() == 3; }));
  // Room again once the queue drained.
  EXPECT_FALSE(pool.submit([ran] { ++*ran; }));
  EXPECT_TRUE(eventually([&] { return ran->load() == 4; }));
}

TEST(WorkerPool, AThrowingTaskEndsNeitherItsWorkerNorTheProcess) {
  WorkerPool pool(1, 10);
  auto ran = std::make_shared<std::atomic<int>>(0);
  ASSERT_FALSE(pool.submit([] { throw std::runtime_error("boom"); }));
  // With a cap of one worker, this runs only if the pool survives the throw before it.
  ASSERT_FALSE(pool.submit([ran] { ++*ran; }));
  EXPECT_TRUE(eventually([&] { return ran->load() == 1; }));
  EXPECT_EQ(pool.workers(), 1u);
}

}  // namespace
}  // namespace base
