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

Ctx Context::makeChild(const Ctx& parent) {
  Ctx child(new Context());
  if (!parent) return child;
  child->deadline_ = parent->deadline_;
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  CallbackId reg = parent->onDone([weak, p = parent.get()] {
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
  Ctx child = makeChild(parent);
  if (child->deadline_ && *child->deadline_ <= deadline) return child;
  child->deadline_ = deadline;
  auto now = Clock::now();
  if (deadline <= now) {
    child->finish(ErrDeadlineExceeded());
    return child;
  }
  std::weak_ptr<Context> weak = child;
  Timer t = afterFunc(deadline - now, [weak] {
    if (auto c = weak.lock()) c->finish(ErrDeadlineExceeded());
  });
  std::lock_guard lk(child->mu_);
  child->timer_ = t;
  return child;
}

Context::~Context() {
  timer_.stop();
  if (auto p = parent_.lock(); p && parentReg_) p->removeOnDone(parentReg_);
}

Error Context::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Context::waitFor(Clock::duration timeout) const {
  if (!canEnd_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return done(); });
}

void Context::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done(); });
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
  if (!canEnd_) return 0;
  std::unique_lock lk(mu_);
  if (done()) {
    lk.unlock();
    fn();
    return 0;
  }
  CallbackId id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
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
    if (done()) return;
    err_ = why;
    done_.store(true, std::memory_order_release);
    fns.swap(callbacks_);
    timer = timer_;
  }
  cv_.notify_all();
  timer.stop();
  for (auto& [id, fn] : fns) fn();
}

}  // namespace base
