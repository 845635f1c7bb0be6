// Context: cancellation with an optional deadline and a parent.
//
// A context ends once, when cancelled, when its deadline passes or when its
// parent ends; err() then says why ("context canceled" or "context deadline
// exceeded"). A child holds its parent weakly and unregisters from it when
// destroyed. Shared by pointer; thread-safe.
//
// A deadline costs no timer until something registers with onDone: done(),
// err() and the waits read the clock. A caller that waits with its own
// timed wait up to deadline() registers with onCancel instead, so that a
// host call or a Bot API request under a deadline arms no timer at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/task.h"

namespace base {

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = uint64_t;

  // A context that never ends.
  static Ctx background();
  static Ctx withCancel(const Ctx& parent);
  static Ctx withTimeout(const Ctx& parent, Clock::duration timeout);
  static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel() { finish(ErrCanceled()); }
  bool done() const { return done_.load(std::memory_order_acquire) || expired(); }
  // Why the context ended; empty while it runs.
  Error err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Waits until the context ends or `timeout` passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Registers `fn` to run once when the context ends (on the ending thread).
  // Runs it at once, on this thread, when the context has already ended, and
  // then returns 0. Never runs for a context that cannot end.
  CallbackId onDone(std::function<void()> fn);
  // As onDone, for a caller that watches the deadline itself: `fn` runs
  // when the context is cancelled or its parent ends, but the deadline
  // alone may pass without running it. Removed with removeOnDone.
  CallbackId onCancel(std::function<void()> fn);
  void removeOnDone(CallbackId id);

 private:
  Context() = default;
  static Ctx makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline = std::nullopt);
  void finish(const Error& why);
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  CallbackId add(std::function<void()> fn, bool armDeadline);
  // The latest time a wait of `timeout` from now may sleep to.
  Clock::time_point waitLimit(Clock::duration timeout) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> done_{false};
  bool canEnd_ = true;
  Error err_;
  CallbackId nextId_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  std::weak_ptr<Context> parent_;
  CallbackId parentReg_ = 0;
  std::optional<Clock::time_point> deadline_;  // set before the context is shared
  Timer timer_;                                // armed by the first onDone
  bool timerArmed_ = false;
};

}  // namespace base
