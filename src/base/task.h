// Tasks and timers.
//
// spawn() runs a function as a task on the shared pool: kSharedWorkers
// threads (started as tasks come, ended after a while idle) take tasks in the
// order they came; at most kSharedQueue tasks wait, past that spawn refuses.
// The pool is for work that computes: a task that waits long (for a peer, a
// host answer, a time) holds one of few workers and delays every task behind
// it; a loop that lives long gets a thread of its own from startThread.
// Tasks must not touch state that may be freed before they finish: capture
// shared_ptrs.
//
// WorkerPool is the same pool with bounds of its own, for work that arrives
// in bursts from outside (host requests): at most `maxWorkers` threads, at
// most `maxQueued` tasks waiting for one; past that, submit refuses and the
// caller answers "busy".
//
// Starting a thread can fail (the process or user thread limit). That never
// ends the process: a task that no live worker will take is refused with an
// error; otherwise it waits for a worker, and the next task that needs a new
// thread tries again.
//
// Timers are one-shot and cancellable; their callbacks run on the single timer
// thread and must be short (spawn a task for anything that may block).
// Signals given to onSignals are watched on that thread too: no thread has to
// block them or wait for them.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace base {

// Four workers: the pool's tasks compute (encode, decode, format) and end
// soon, so two cores are kept busy with room for a task that is slow now and
// then; the whole process stays within a dozen threads.
inline constexpr size_t kSharedWorkers = 4;
// Tasks waiting for a shared worker; past it spawn refuses and the caller
// runs the task itself. Far above any burst the plugin makes (a chat queue
// holds 1,024 updates, 4,096 in all), so only work that never ends fills it.
inline constexpr size_t kSharedQueue = 65536;

// Runs `fn` as a task on the shared pool. Error (and `fn` never runs) when
// kSharedQueue tasks already wait, or when no worker is alive and none
// could be started.
Error spawn(std::function<void()> fn);

// Runs `fn` on a detached thread of its own named `name` (cut to 15 bytes,
// as /proc/<pid>/task/<tid>/comm shows it), for a loop that lives long: a
// poll loop, a scheduler, a connection's writer. A throw from `fn` is
// reported on standard error and ends only the thread. Error (and `fn` never
// runs) when the thread could not be started.
Error startThread(std::string_view name, std::function<void()> fn);

class WorkerPool {
 public:
  // Its workers are named `name` (see startThread).
  WorkerPool(size_t maxWorkers, size_t maxQueued, std::string_view name = "pool");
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

// From now on, each arrival of one of `signals` runs `fn(signal)` on the
// timer thread (short: spawn a task for anything that may block), for the
// life of the process. The signals' handlers are installed before this
// returns, so a signal that comes after it is never lost nor ends the
// process. Error (and nothing is watched) when a signal could not be taken
// over.
Error onSignals(std::initializer_list<int> signals, std::function<void(int)> fn);

// Flushes the log (waiting at most 2 s) and the standard streams, then ends
// the process at once, without running static destructors (detached tasks
// may still be running).
[[noreturn]] void exitProcess(int status);

// Ignores SIGPIPE so that a closed pipe or socket becomes a write error.
void ignoreSigpipe();

}  // namespace base
