/*
 * Gathers messages that share a chat and group into one album and hands them over together. Two
 * events must meet: completion, reached through add() or the timer's check(), and a callback
 * handed in through whenComplete(). Whichever comes second triggers the hand-over, so the callback
 * runs on that thread. State changes under mu_, while the callbacks are moved out of the locked
 * block and run after it.
 */
#include "telegram/inbound/albums.h"

namespace telegram {

using base::Json;
using base::member;
using Clock = std::chrono::steady_clock;

std::string albumGroupOf(const Json& update) {
  for (const char* kind : {"message", "channel_post"}) {
    if (const Json& m = member(update, kind); m.is_object()) {
      const Json& g = member(m, "media_group_id");
      if (g.is_string() || g.is_number()) return base::toString(g);
      return "";
    }
  }
  return "";
}

albumCollector::albumPtr albumCollector::add(const std::string& chat, const std::string& group, int64_t id,
                                             std::shared_ptr<Json> update) {
  std::function<void()> call;
  albumPtr opened;
  {
    std::lock_guard lk(mu_);
    auto key = std::make_pair(chat, group);
    auto it = open_.find(key);
    albumPtr a;
    if (it != open_.end()) {
      a = it->second;
    } else {
      a = opened = std::make_shared<album>();
      a->key = key;
      open_.emplace(std::move(key), a);
      armLocked(a, quiet_);
    }
    a->parts.emplace_back(id, std::move(update));
    // Only the arrival time is noted; the running timer is left alone, and check() works out the
    // remaining wait when it fires.
    a->last = Clock::now();
    if (a->parts.size() >= kAlbumLimit) call = completeLocked(a);
  }
  if (call) call();
  return opened;
}

void albumCollector::whenComplete(const albumPtr& a, readyFn ready) {
  std::vector<part> parts;
  bool abandoned = false;
  {
    std::lock_guard lk(mu_);
    if (!a->complete) {
      a->ready = std::move(ready);
      return;
    }
    parts = std::move(a->parts);
    abandoned = a->abandoned;
  }
  ready(std::move(parts), !abandoned);
}

void albumCollector::abandonAll() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, a] : open_) {
      a->complete = true;
      a->abandoned = true;
      a->timer.stop();
      if (!a->ready) continue;
      calls.push_back([ready = std::move(a->ready), parts = std::move(a->parts)]() mutable {
        ready(std::move(parts), false);
      });
    }
    open_.clear();
  }
  for (auto& call : calls) call();
}

std::vector<albumCollector::part> albumCollector::close(const albumPtr& a) {
  std::lock_guard lk(mu_);
  // A late message may have opened a newer album under the same key; comparing the pointers keeps
  // that one open.
  if (auto it = open_.find(a->key); it != open_.end() && it->second == a) open_.erase(it);
  a->complete = true;
  a->ready = nullptr;
  a->timer.stop();
  return std::move(a->parts);
}

size_t albumCollector::open() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

void albumCollector::check(const albumPtr& a) {
  std::function<void()> call;
  {
    std::lock_guard lk(mu_);
    // The timer can fire while another thread is completing the album and then get mu_ only
    // afterwards.
    if (a->complete) return;
    auto quietAt = a->last + quiet_;
    // With a quiet time of 1000 ms and messages at 0 and 600 ms, the timer fires at 1000, finds
    // quietAt at 1600 and is set again for 600 ms.
    if (auto now = Clock::now(); quietAt > now) return armLocked(a, quietAt - now);
    call = completeLocked(a);
  }
  if (call) call();
}

std::function<void()> albumCollector::completeLocked(const albumPtr& a) {
  if (auto it = open_.find(a->key); it != open_.end() && it->second == a) open_.erase(it);
  a->complete = true;
  a->timer.stop();
  if (!a->ready) return nullptr;  // its job takes the messages when it runs
  return [ready = std::move(a->ready), parts = std::move(a->parts)]() mutable { ready(std::move(parts), true); };
}

void albumCollector::armLocked(const albumPtr& a, Clock::duration delay) {
  // The album owns this timer, so a strong pointer to it in the callback would form a cycle.
  a->timer = base::afterFunc(delay, [self = weak_from_this(), weak = std::weak_ptr<album>(a)] {
    auto collector = self.lock();
    auto alive = weak.lock();
    if (collector && alive) collector->check(alive);
  });
}

}  // namespace telegram
