/*
 * Each chat has a queue whose head startNext() takes out and runs; the run's `started` callback
 * calls startNext() again, which passes the turn on until the queue is empty. A result travels
 * separately: whoever settles the entry first delivers it, then ended() gives its place back. So
 * an entry can finish before or after the next one starts.
 */
#include "telegram/outbound/answer_queues.h"

#include <algorithm>
#include <atomic>

namespace telegram {

using pluginsdk::SendResult;

struct answerQueues::Entry {
  base::Ctx ctx;
  Run run;
  Done done;
  std::atomic<base::Context::CallbackId> cancelReg{0};
  std::atomic<bool> settled{false};

  // Gives the result once; false when it was given already.
  bool settle(SendResult result) {
    // A run's completion and a cancellation may both arrive; the exchange lets one through, and
    // callers call ended() only on true, so a place is freed once.
    if (settled.exchange(true)) return false;
    if (auto reg = cancelReg.exchange(0)) ctx->removeOnDone(reg);
    auto d = std::move(done);
    d(std::move(result));
    return true;
  }
};

namespace {

SendResult answerFailed(std::string error) { return {false, std::nullopt, std::move(error)}; }

}  // namespace

void answerQueues::add(const base::Ctx& ctx, const std::string& chatID, Run run, Done done) {
  auto entry = std::make_shared<Entry>();
  entry->ctx = ctx;
  entry->run = std::move(run);
  entry->done = std::move(done);
  bool startNow = false;
  {
    std::lock_guard lk(mu_);
    chatState& c = chats_[chatID];
    if (c.count >= kChatAnswerLimit || total_ >= kAnswerLimit) {
      // The lookup above creates a state for a new chat; refused by the total limit, it would stay
      // behind empty.
      if (c.count == 0) chats_.erase(chatID);
      entry->run = nullptr;
    } else {
      ++c.count;
      ++total_;
      c.waiting.push_back(entry);
      // `starting` stays set until startNext() finds the queue empty, so a later add only queues.
      startNow = !c.starting;
      if (startNow) c.starting = true;
    }
  }
  if (!entry->run) {
    entry->settle(answerFailed("telegram: too many answers waiting for chat " + chatID));
    return;
  }
  if (startNow) return startNext(chatID);
  // One that waits to start ends with its context (a stop cancels it).
  std::weak_ptr<answerQueues> weak = weak_from_this();
  std::weak_ptr<Entry> weakEntry = entry;
  entry->cancelReg = ctx->onCancel([weak, weakEntry, chatID] {
    auto self = weak.lock();
    auto e = weakEntry.lock();
    if (!self || !e) return;
    bool removed = false;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->chats_.find(chatID);
      if (it == self->chats_.end()) return;
      auto& q = it->second.waiting;
      auto pos = std::find(q.begin(), q.end(), e);
      // Still queued means not started: startNext() pops under the same mutex, so only one side
      // gets the entry.
      if (pos != q.end()) {
        q.erase(pos);
        removed = true;
      }
    }
    if (removed && e->settle(answerFailed(e->ctx->err().message()))) self->ended(chatID);
  });
}

size_t answerQueues::size() const {
  std::lock_guard lk(mu_);
  return total_;
}

void answerQueues::startNext(const std::string& chatID) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = chats_.find(chatID);
    if (it == chats_.end()) return;
    chatState& c = it->second;
    if (c.waiting.empty()) {
      c.starting = false;
      if (c.count == 0) chats_.erase(it);
      return;
    }
    entry = std::move(c.waiting.front());
    c.waiting.pop_front();
  }
  if (auto reg = entry->cancelReg.exchange(0)) entry->ctx->removeOnDone(reg);
  std::weak_ptr<answerQueues> weak = weak_from_this();
  auto finish = [weak, entry, chatID](SendResult result) {
    if (!entry->settle(std::move(result))) return;
    if (auto self = weak.lock()) self->ended(chatID);
  };
  auto started = [weak, chatID, once = std::make_shared<std::atomic<bool>>(false)] {
    // A repeated call would start another entry out of turn.
    if (once->exchange(true)) return;
    if (auto self = weak.lock()) self->startNext(chatID);
  };
  if (entry->ctx->done()) {
    finish(answerFailed(entry->ctx->err().message()));
    return started();
  }
  auto run = std::move(entry->run);
  run(entry->ctx, std::move(finish), std::move(started));
}

void answerQueues::ended(const std::string& chatID) {
  std::lock_guard lk(mu_);
  --total_;
  auto it = chats_.find(chatID);
  if (it == chats_.end()) return;
  // If the only answer ends before its `started` call, count falls to 0 with `starting` still set;
  // the state stays, and startNext() erases it.
  if (--it->second.count == 0 && !it->second.starting) chats_.erase(it);
}

}  // namespace telegram
