// Tasks and timers.
//
// spawn() runs a function as an independent task on the shared elastic pool:
// an idle worker takes the task at once, and a new worker thread starts
// whenever all workers are busy, so a slow task never delays another.
// Workers that stay idle for a while end. Tasks must not touch state that may
// be freed before they finish: capture shared_ptrs.
//
// WorkerPool is the bounded form for work that arrives in bursts from outside
// (host requests): at most `maxWorkers` threads, at most `maxQueued` tasks
// waiting for one; past that, submit refuses and the caller answers "busy".
//
// Starting a thread can fail (the process or user thread limit). That never
// ends the process: a task that no live worker will take is refused with an
// error; otherwise it waits for a worker, and the next task that needs a new
// thread tries again.
//
// Timers are one-shot and cancellable; their callbacks run on the single timer
// thread and must be short (spawn a task for anything that may block).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"

namespace base {

// Runs `fn` as a task of its own. Error (and `fn` never runs) when no thread
// could be started for it.
Error spawn(std::function<void()> fn);

class WorkerPool {
 public:
  WorkerPool(size_t maxWorkers, size_t maxQueued);
  // Idle workers end; busy ones finish their task first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn`. Error (and `fn` never runs) when `maxQueued` tasks already
  // wait, or when no worker is alive and none could be started.
  Error submit(std::function<void()> fn);
  // Threads alive or being started; for tests and figures.
  size_t workers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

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

// Flushes the log (waiting at most 2 s) and the standard streams, then ends
// the process at once, without running static destructors (detached tasks
// may still be running).
[[noreturn]] void exitProcess(int status);

// Ignores SIGPIPE so that a closed pipe or socket becomes a write error.
void ignoreSigpipe();

}  // namespace base
