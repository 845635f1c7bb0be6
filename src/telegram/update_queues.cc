#include "telegram/update_queues.h"

#include <utility>

#include "base/task.h"

namespace telegram {

updateQueues::offer updateQueues::push(const std::string& chat, const base::Ctx& ctx, Job&& job) {
  {
    std::lock_guard lk(mu_);
    if (pending_ >= kQueuedLimit) return offer::busy;
    lane& l = lanes_[chat];
    if (l.jobs.size() >= kChatQueueLimit) return offer::chatFull;
    l.jobs.push_back({ctx, std::move(job)});
    ++pending_;
    if (l.running) return offer::queued;
    l.running = true;
  }
  // The task holds the queues alive until the lane is empty.
  auto self = shared_from_this();
  if (base::spawn([self, chat] { self->drain(chat); })) {
    // No thread could be started: the caller's thread does the chat's work,
    // still in order.
    drain(chat);
  }
  return offer::queued;
}

void updateQueues::drain(const std::string& chat) {
  for (;;) {
    entry next;
    {
      std::lock_guard lk(mu_);
      auto it = lanes_.find(chat);
      if (it->second.jobs.empty()) {
        lanes_.erase(it);
        changed_.notify_all();
        return;
      }
      next = std::move(it->second.jobs.front());
      it->second.jobs.pop_front();
    }
    next.job(!next.ctx || !next.ctx->done());
    next.job = nullptr;  // the update goes before the next one is taken
    {
      std::lock_guard lk(mu_);
      --pending_;
    }
    changed_.notify_all();
  }
}

bool updateQueues::waitForRoom(const base::Ctx& ctx) {
  std::unique_lock lk(mu_);
  while (pending_ >= kQueuedLimit) {
    if (ctx->done()) return false;
    // Short slices: the context's end is seen without a callback on it.
    changed_.wait_for(lk, std::chrono::milliseconds(100));
  }
  return !ctx->done();
}

bool updateQueues::waitIdle(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return lanes_.empty(); });
}

size_t updateQueues::noteDropped(size_t n, bool flush) {
  std::lock_guard lk(mu_);
  dropped_ += n;
  auto now = std::chrono::steady_clock::now();
  if (dropped_ == 0 || (!flush && now - lastDropReport_ < std::chrono::seconds(1))) return 0;
  lastDropReport_ = now;
  return std::exchange(dropped_, 0);
}

size_t updateQueues::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace telegram
