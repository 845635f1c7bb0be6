/*
 * Cancellation contexts form a tree in which a cancel and a deadline travel differently. A cancel
 * reaches a child through a callback registered on its parent, while the deadline is copied into
 * the child at creation, so each context judges its own expiry. Both end in finish(), which stores
 * the error, wakes waiters and runs the callbacks. A timer is armed only once onDone needs one.
 */
#include "base/context.h"

#include <thread>
#include <vector>

namespace base {

const Error& ErrCanceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

Ctx Context::background() {
  static const Ctx* bg = [] {
    auto* c = new Ctx(new Context());
    (*c)->canEnd_ = false;
    return c;
  }();
  return *bg;
}

Ctx Context::makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  Ctx child(new Context());
  // The deadline is set before the parent can reach the child (a cancel of
  // the parent reads it).
  child->deadline_ = deadline;
  if (!parent) return child;
  // The earlier deadline wins: a child asking for 5 s under a parent with 2 s left gets the 2 s.
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) child->deadline_ = parent->deadline_;
  child->parent_ = parent;
  // Held weakly, so a registration on a long-lived parent does not keep the child alive.
  std::weak_ptr<Context> weak = child;
  // The child carries the parent's deadline itself: only a cancellation
  // needs to reach it.
  CallbackId reg = parent->onCancel([weak, p = parent.get()] {
    if (auto c = weak.lock()) c->finish(p->err());
  });
  std::lock_guard lk(child->mu_);
  child->parentReg_ = reg;
  return child;
}

Ctx Context::withCancel(const Ctx& parent) { return makeChild(parent); }

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) {
  Ctx child = makeChild(parent, deadline);
  if (*child->deadline_ <= Clock::now()) child->finish(ErrDeadlineExceeded());
  return child;
}

Context::~Context() {
  timer_.stop();
  // Without this, a long-lived parent would collect callbacks of dead children.
  if (auto p = parent_.lock(); p && parentReg_) p->removeOnDone(parentReg_);
}

Error Context::err() const {
  std::lock_guard lk(mu_);
  // A passed deadline is reported even if no timer was armed to call finish().
  if (!err_ && expired()) return ErrDeadlineExceeded();
  return err_;
}

Context::Clock::time_point Context::waitLimit(Clock::duration timeout) const {
  // A negative timeout, or one that would overflow the clock, sets no limit of its own; the
  // deadline still applies.
  auto limit = timeout >= Clock::duration::zero() && timeout < Clock::time_point::max() - Clock::now()
                   ? Clock::now() + timeout
                   : Clock::time_point::max();
  if (deadline_ && *deadline_ < limit) limit = *deadline_;
  return limit;
}

bool Context::waitFor(Clock::duration timeout) const {
  if (!canEnd_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, waitLimit(timeout), [&] { return done(); });
}

void Context::wait() const {
  std::unique_lock lk(mu_);
  if (!deadline_) {
    cv_.wait(lk, [&] { return done(); });
    return;
  }
  cv_.wait_until(lk, *deadline_, [&] { return done(); });
}

Context::CallbackId Context::onDone(std::function<void()> fn) { return add(std::move(fn), true); }

Context::CallbackId Context::onCancel(std::function<void()> fn) { return add(std::move(fn), false); }

Context::CallbackId Context::add(std::function<void()> fn, bool armDeadline) {
  if (!canEnd_) return 0;
  std::unique_lock lk(mu_);
  if (done()) {
    // Unlocked first, because fn may call back into this context, as err() does, and take mu_
    // again. The returned 0 is an id that removeOnDone ignores.
    lk.unlock();
    fn();
    return 0;
  }
  CallbackId id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  if (armDeadline && deadline_ && !timerArmed_) {
    // The callback must run when the deadline passes: from now on a timer
    // ends the context then.
    timerArmed_ = true;
    std::weak_ptr<Context> weak = weak_from_this();
    timer_ = afterFunc(*deadline_ - Clock::now(), [weak] {
      if (auto c = weak.lock()) c->finish(ErrDeadlineExceeded());
    });
  }
  return id;
}

void Context::removeOnDone(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  callbacks_.erase(id);
}

void Context::finish(const Error& why) {
  if (!canEnd_) return;
  std::map<CallbackId, std::function<void()>> fns;
  Timer timer;
  {
    std::lock_guard lk(mu_);
    if (done_.load()) return;
    // A deadline that passed unobserved is why it ended, whatever comes now.
    err_ = expired() ? ErrDeadlineExceeded() : why;
    done_.store(true, std::memory_order_release);
    // Taken out under the lock, so each callback runs at most once; a removeOnDone after this
    // point no longer stops it.
    fns.swap(callbacks_);
    timer = timer_;
  }
  cv_.notify_all();
  timer.stop();
  // Runs without mu_, in order of registration, since ids ascend in the map.
  for (auto& [id, fn] : fns) fn();
}

}  // namespace base
