#include "base/task.h"

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace base {
namespace {

// Elastic worker pool behind spawn(). Invariant: every queued task has a
// waiting worker or a worker being started for it.
class Pool {
 public:
  void submit(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(fn));
    bool wake = idle_ >= queue_.size();
    // Unlocked before waking the worker, so that it does not wake only to
    // block on `mu_` again.
    lk.unlock();
    if (wake) {
      cv_.notify_one();
      return;
    }
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lk, std::chrono::seconds(20), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached workers use it
  return *p;
}

class TimerService {
 public:
  TimerService() : guard_(asio::make_work_guard(io_)) {
    std::thread([this] { io_.run(); }).detach();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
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

void spawn(std::function<void()> fn) { pool().submit(std::move(fn)); }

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

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace base
