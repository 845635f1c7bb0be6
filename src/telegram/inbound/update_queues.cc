#include "telegram/inbound/update_queues.h"

#include <utility>
#include <vector>

#include "base/task.h"
#include "pluginbus/conn.h"

namespace telegram {

updateQueues::offer updateQueues::push(const std::string& chat, const base::Ctx& ctx, Job&& job) {
  entry e{ctx, nullptr, nullptr};
  e.job.swap(job);
  offer o = add(chat, std::move(e));
  if (o != offer::queued) e.job.swap(job);  // refused: the caller keeps it
  return o;
}

updateQueues::offer updateQueues::pushAsync(const std::string& chat, const base::Ctx& ctx, AsyncJob&& job,
                                            bool beyondLimits) {
  entry e{ctx, nullptr, nullptr};
  e.async.swap(job);
  offer o = add(chat, std::move(e), beyondLimits);
  if (o != offer::queued) e.async.swap(job);
  return o;
}

updateQueues::offer updateQueues::add(const std::string& chat, entry&& e, bool beyondLimits) {
  {
    std::lock_guard lk(mu_);
    if (!beyondLimits && pending_ >= kQueuedLimit) return offer::busy;
    lane& l = lanes_[chat];
    if (!beyondLimits && l.jobs.size() >= kChatQueueLimit) {
      return offer::chatFull;
    }
    l.jobs.push_back(std::move(e));
    ++pending_;
    if (l.running) return offer::queued;
    l.running = true;
  }
  startTask(chat);
  return offer::queued;
}

void updateQueues::startTask(const std::string& chat) {
  // The task holds the queues alive until the lane is empty.
  auto self = shared_from_this();
  if (base::spawn([self, chat] { self->drain(chat, true); })) {
    // No thread could be started: this thread does the chat's work, still
    // in order.
    drain(chat, true);
  }
}

void updateQueues::finished() {
  {
    std::lock_guard lk(mu_);
    --pending_;
  }
  changed_.notify_all();
}

void updateQueues::drain(const std::string& chat, bool mayBlock) {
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
      if (!mayBlock && !it->second.jobs.front().async) break;
      next = std::move(it->second.jobs.front());
      it->second.jobs.pop_front();
    }
    bool run = !next.ctx || !next.ctx->done();
    if (next.job) {
      try {
        next.job(run);
      } catch (...) {  // a job that throws is over all the same
      }
      next.job = nullptr;  // the update goes before the next one is taken
      finished();
      continue;
    }
    // phase 0: the job runs here; 1: it finished before returning; 2: it
    // went on elsewhere and whoever finishes it takes the lane on. A job
    // that throws is finished here; its `done` then does nothing.
    struct progress {
      std::atomic<int> phase{0};
      std::atomic<bool> finished{false};
    };
    auto state = std::make_shared<progress>();
    auto self = shared_from_this();
    AsyncJob job = std::move(next.async);
    try {
      job(run, [self, chat, state] {
        if (state->finished.exchange(true)) return;
        self->finished();
        int expected = 0;
        if (state->phase.compare_exchange_strong(expected, 1)) return;
        self->drain(chat, !pluginbus::onReadLoop());
      });
    } catch (...) {
      if (!state->finished.exchange(true)) {
        finished();
        continue;
      }
    }
    job = nullptr;
    int expected = 0;
    if (!state->phase.compare_exchange_strong(expected, 2)) continue;
    return;
  }
  // The next job may block: it gets a task of its own.
  startTask(chat);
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

size_t updateQueues::takeWaiting() {
  std::vector<entry> taken;
  {
    std::lock_guard lk(mu_);
    for (auto& [chat, l] : lanes_) {
      for (auto& e : l.jobs) taken.push_back(std::move(e));
      l.jobs.clear();
    }
  }
  for (auto& e : taken) {
    try {
      if (e.job) e.job(false);
      if (e.async) e.async(false, [] {});
    } catch (...) {  // a job that throws is over all the same
    }
    finished();
  }
  return taken.size();
}

bool updateQueues::waitIdle(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return lanes_.empty(); });
}

size_t updateQueues::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace telegram
