// Tasks and timers.
//
// spawn() runs a function as an independent task. Tasks are served by an
// elastic pool: an idle worker takes the task at once, and a new worker thread
// starts whenever all workers are busy, so a slow task never delays another.
// Workers that stay idle for a while end. Tasks must not touch state that may
// be freed before they finish: capture shared_ptrs.
//
// Timers are one-shot and cancellable; their callbacks run on the single timer
// thread and must be short (spawn a task for anything that may block).
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace base {

void spawn(std::function<void()> fn);

class Timer {
 public:
  Timer() = default;
  // Cancels the timer. True when this call kept the callback from running.
  bool stop();
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend Timer afterFunc(std::chrono::steady_clock::duration, std::function<void()>);
  std::shared_ptr<State> state_;
};

// Runs `fn` on the timer thread once `delay` has passed, unless stopped.
Timer afterFunc(std::chrono::steady_clock::duration delay, std::function<void()> fn);

// Flushes the standard streams and ends the process at once, without running
// static destructors (detached tasks may still be running).
[[noreturn]] void exitProcess(int status);

// Ignores SIGPIPE so that a closed pipe or socket becomes a write error.
void ignoreSigpipe();

}  // namespace base
