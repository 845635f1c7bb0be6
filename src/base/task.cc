#include "base/task.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/write_room.h"

namespace base {

// Shared by the pool object and its workers, so that workers outlive the
// pool safely. `mu` guards everything below it.
struct WorkerPool::State {
  State(size_t maxW, size_t maxQ, std::string_view n) : maxWorkers(maxW), maxQueued(maxQ), name(n) {}
  const size_t maxWorkers, maxQueued;
  const std::string name;

  std::mutex mu;
  std::condition_variable cv;
  // Queued tasks with a sequence number, so that a refused task can be
  // taken out again.
  std::deque<std::pair<uint64_t, std::function<void()>>> queue;
  uint64_t nextSeq = 0;
  size_t workers = 0;  // alive or being started
  size_t idle = 0;     // waiting for a task
  bool closed = false;
};

namespace {

constexpr auto kIdleWorkerLifetime = std::chrono::seconds(20);

void runTask(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended by an exception\n");
  }
  fn = nullptr;  // captured state goes before the worker waits again
}

void work(const std::shared_ptr<WorkerPool::State>& st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->queue.empty()) {
      ++st->idle;
      bool got = st->cv.wait_for(lk, kIdleWorkerLifetime, [&] { return !st->queue.empty() || st->closed; });
      --st->idle;
      if (!got || st->queue.empty()) {
        --st->workers;
        return;
      }
    }
    auto fn = std::move(st->queue.front().second);
    st->queue.pop_front();
    lk.unlock();
    runTask(fn);
    lk.lock();
  }
}

// Starts one detached worker; the caller has counted it in `workers`.
Error startWorker(const std::shared_ptr<WorkerPool::State>& st) {
  return startThread(st->name, [st] { work(st); });
}

Error submitTo(const std::shared_ptr<WorkerPool::State>& st, std::function<void()> fn) {
  std::unique_lock lk(st->mu);
  if (st->queue.size() >= st->maxQueued) return Error("task queue full");
  uint64_t seq = ++st->nextSeq;
  st->queue.emplace_back(seq, std::move(fn));
  // Enough idle workers for every queued task, or no room for another.
  if (st->idle >= st->queue.size()) {
    lk.unlock();  // so that the woken worker does not block on `mu` again
    st->cv.notify_one();
    return {};
  }
  if (st->workers >= st->maxWorkers) return {};
  ++st->workers;
  lk.unlock();
  Error err = startWorker(st);
  if (!err) return {};
  lk.lock();
  --st->workers;
  if (st->workers > 0) return {};  // a live worker takes it when free
  auto it = std::find_if(st->queue.begin(), st->queue.end(), [&](auto& item) { return item.first == seq; });
  if (it == st->queue.end()) return {};  // a worker took it meanwhile
  auto dropped = std::move(it->second);
  st->queue.erase(it);
  lk.unlock();  // the task's captures are freed outside the lock
  return err;
}

WorkerPool& sharedPool() {
  static auto* p = new WorkerPool(kSharedWorkers, kSharedQueue);  // never destroyed: detached workers use it
  return *p;
}

}  // namespace

Error startThread(std::string_view name, std::function<void()> fn) {
  // Linux keeps 15 bytes of a thread's name (16 with the terminating 0).
  std::string shortName(name.substr(0, 15));
  try {
    // The thread names itself before its work starts, and is named here too
    // before this returns, so that whoever looks next sees the name. A
    // thread that has already ended cannot be named; that is harmless.
    std::thread t([fn = std::move(fn), shortName]() mutable {
      (void)pthread_setname_np(pthread_self(), shortName.c_str());
      runTask(fn);
    });
    (void)pthread_setname_np(t.native_handle(), shortName.c_str());
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return Error(std::string("start thread: ") + e.what());
  }
}

WorkerPool::WorkerPool(size_t maxWorkers, size_t maxQueued, std::string_view name)
    : state_(std::make_shared<State>(maxWorkers ? maxWorkers : 1, maxQueued ? maxQueued : 1, name)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

Error WorkerPool::submit(std::function<void()> fn) { return submitTo(state_, std::move(fn)); }

size_t WorkerPool::workers() const {
  std::lock_guard lk(state_->mu);
  return state_->workers;
}

namespace {

// One io_context thread serves every timer. Should its thread fail to
// start, timers wait and the next afterFunc tries again.
class TimerService {
 public:
  TimerService() : guard_(asio::make_work_guard(io_)) {}
  asio::io_context& io() {
    ensureThread();
    return io_;
  }

 private:
  void ensureThread() {
    if (running_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (running_.load()) return;
    // A callback that throws is reported and the loop goes on serving the
    // other timers.
    auto loop = [this] {
      // Its callbacks may answer the host (a call that ended while it
      // waited): they never wait for the host to read.
      markNeverWaits();
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "timer callback ended by an exception: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "timer callback ended by an exception\n");
        }
      }
    };
    if (!startThread("timer", loop)) running_.store(true, std::memory_order_release);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mu_;
  std::atomic<bool> running_{false};
};

TimerService& timers() {
  static TimerService* t = new TimerService();
  return *t;
}

}  // namespace

struct Timer::State {
  explicit State(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::atomic<bool> settled{false};  // fired or stopped
  std::function<void()> fn;
};

Error spawn(std::function<void()> fn) { return sharedPool().submit(std::move(fn)); }

Timer afterFunc(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  auto st = std::make_shared<Timer::State>(timers().io());
  st->fn = std::move(fn);
  asio::post(timers().io(), [st, delay] {
    st->timer.expires_after(delay);
    st->timer.async_wait([st](const std::error_code&) {
      if (st->settled.exchange(true)) return;
      auto f = std::move(st->fn);
      if (f) f();
    });
  });
  Timer t;
  t.state_ = std::move(st);
  return t;
}

bool Timer::stop() {
  if (!state_) return false;
  if (state_->settled.exchange(true)) return false;
  auto st = state_;
  asio::post(timers().io(), [st] {
    st->timer.cancel();
    st->fn = nullptr;
  });
  return true;
}

namespace {

// Waits for the next signal of `set` and runs `fn`, on the timer thread.
void armSignals(const std::shared_ptr<asio::signal_set>& set, const std::shared_ptr<std::function<void(int)>>& fn) {
  set->async_wait([set, fn](const std::error_code& ec, int sig) {
    if (ec) return;
    (*fn)(sig);
    armSignals(set, fn);
  });
}

}  // namespace

Error onSignals(std::initializer_list<int> signals, std::function<void(int)> fn) {
  auto& io = timers().io();
  auto set = std::make_shared<asio::signal_set>(io);
  // Added here, so the handlers are in place before this returns; the waits
  // themselves start on the timer thread, which alone uses `set` then.
  for (int sig : signals) {
    std::error_code ec;
    set->add(sig, ec);
    if (ec) {
      std::error_code ignored;
      set->clear(ignored);
      return Error("watch signal " + std::to_string(sig) + ": " + ec.message());
    }
  }
  auto shared = std::make_shared<std::function<void(int)>>(std::move(fn));
  asio::post(io, [set, shared] { armSignals(set, shared); });
  return {};
}

void exitProcess(int status) {
  flushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace base
