#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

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

// Threads the process runs now.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Tasks that are running at once, and the most seen.
struct InFlight {
  std::atomic<int> now{0}, most{0}, ran{0};
  void enter() {
    int n = ++now;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  }
  void leave() {
    --now;
    ++ran;
  }
};

// While every shared worker is held and thousands of tasks (a third of them
// blocking for a while) wait, the pool starts no thread past its size; the
// waiting tasks run once the workers are free.
TEST(Spawn, TheSharedPoolStaysAtItsSizeUnderABacklog) {
  constexpr int kTasks = 10000;
  auto gate = std::make_shared<Gate>();
  auto flight = std::make_shared<InFlight>();
  // A sanitizer starts a thread of its own with the first thread: counted
  // before, not against the pool.
  std::thread([] {}).join();
  size_t before = threadCount();
  for (size_t i = 0; i < kSharedWorkers; ++i) {
    ASSERT_FALSE(spawn([gate, flight] {
      flight->enter();
      gate->pass();
      flight->leave();
    }));
  }
  ASSERT_TRUE(gate->waitForWaiting(static_cast<int>(kSharedWorkers)));
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(spawn([flight, i] {
      flight->enter();
      if (i % 3 == 0) std::this_thread::sleep_for(50us);
      flight->leave();
    }));
  }
  EXPECT_LE(threadCount(), before + kSharedWorkers);
  EXPECT_EQ(flight->ran.load(), 0);  // all wait behind the held workers
  gate->release();
  EXPECT_TRUE(eventually([&] { return flight->ran.load() == kTasks + static_cast<int>(kSharedWorkers); }));
  EXPECT_LE(flight->most.load(), static_cast<int>(kSharedWorkers));
  EXPECT_LE(threadCount(), before + kSharedWorkers);
}

// Past its bound the shared queue refuses (the task never runs), and takes
// tasks again once it drained.
TEST(Spawn, RefusesPastTheSharedQueueBound) {
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<size_t>>(0);
  for (size_t i = 0; i < kSharedWorkers; ++i) {
    ASSERT_FALSE(spawn([gate, ran] {
      gate->pass();
      ++*ran;
    }));
  }
  ASSERT_TRUE(gate->waitForWaiting(static_cast<int>(kSharedWorkers)));
  for (size_t i = 0; i < kSharedQueue; ++i) ASSERT_FALSE(spawn([ran] { ++*ran; })) << i;
  auto refusedRan = std::make_shared<std::atomic<bool>>(false);
  Error refused = spawn([refusedRan] { *refusedRan = true; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "task queue full");
  gate->release();
  EXPECT_TRUE(eventually([&] { return ran->load() == kSharedQueue + kSharedWorkers; }));
  EXPECT_FALSE(*refusedRan);
  EXPECT_FALSE(spawn([ran] { ++*ran; }));
  EXPECT_TRUE(eventually([&] { return ran->load() == kSharedQueue + kSharedWorkers + 1; }));
}

// The name of the calling thread as a reader of /proc sees it.
std::string procName() {
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every kind of thread is named, so that /proc/<pid>/task/*/comm tells what
// each one is; a name is cut to the 15 bytes Linux keeps.
TEST(Threads, AreNamedForWhatTheyRun) {
  struct Case {
    const char* name;
    std::function<Error(std::function<void()>)> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"shared pool", [](std::function<void()> fn) { return spawn(std::move(fn)); }, "pool"},
      {"worker pool",
       [](std::function<void()> fn) {
         static WorkerPool* pool = new WorkerPool(1, 10, "burst");
         return pool->submit(std::move(fn));
       },
       "burst"},
      {"timer",
       [](std::function<void()> fn) {
         (void)afterFunc(1ms, std::move(fn));
         return Error();
       },
       "timer"},
      {"own thread", [](std::function<void()> fn) { return startThread("poll", std::move(fn)); }, "poll"},
      {"long name",
       [](std::function<void()> fn) { return startThread("a-name-past-fifteen-bytes", std::move(fn)); },
       "a-name-past-fif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<std::promise<std::string>>();
    ASSERT_FALSE(c.run([seen] { seen->set_value(procName()); }));
    auto fut = seen->get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), c.want);
  }
}

// Each arrival of a watched signal runs the callback once, on the timer
// thread, with its number; a signal that cannot be caught is refused.
TEST(Signals, EachArrivalRunsOnTheTimerThread) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> got;
  };
  static auto* seen = new Seen();  // the watch lasts as long as the process
  static const Error watched = onSignals({SIGUSR1, SIGUSR2}, [](int sig) {
    std::lock_guard lk(seen->mu);
    seen->got.emplace_back(sig, procName());
    seen->cv.notify_all();
  });
  ASSERT_FALSE(watched);
  {
    std::lock_guard lk(seen->mu);
    seen->got.clear();
  }
  const std::vector<int> sent = {SIGUSR1, SIGUSR2, SIGUSR1};
  std::vector<std::pair<int, std::string>> want;
  for (int sig : sent) {
    ASSERT_EQ(::raise(sig), 0);
    want.emplace_back(sig, "timer");
    std::unique_lock lk(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lk, 10s, [&] { return seen->got.size() >= want.size(); }));
  }
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->got, want);
  EXPECT_TRUE(onSignals({SIGKILL}, [](int) {}));
}

// A throw ends only the thread it was thrown on.
TEST(Threads, AThrowEndsOnlyItsThread) {
  ASSERT_FALSE(startThread("thrower", [] { throw std::runtime_error("boom"); }));
  std::promise<void> after;
  ASSERT_FALSE(startThread("after", [&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace base
