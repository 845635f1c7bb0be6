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
  std::atomic<bool> settled{false};  // `done` ran or is running

  void settle(SendResult result) {
    if (settled.exchange(true)) return;
    if (auto reg = cancelReg.exchange(0)) ctx->removeOnDone(reg);
    auto d = std::move(done);
    run = nullptr;
    d(std::move(result));
  }
};

namespace {

SendResult failed(std::string error) { return {false, std::nullopt, std::move(error)}; }

}  // namespace

void answerQueues::add(const base::Ctx& ctx, const std::string& chatID, Run run, Done done) {
  auto entry = std::make_shared<Entry>();
  entry->ctx = ctx;
  entry->run = std::move(run);
  entry->done = std::move(done);
  bool first = false;
  bool refused = false;
  {
    std::lock_guard lk(mu_);
    auto& q = chats_[chatID];
    refused = q.size() >= kChatAnswerLimit || total_ >= kAnswerLimit;
    if (refused) {
      if (q.empty()) chats_.erase(chatID);
    } else {
      q.push_back(entry);
      ++total_;
      first = q.size() == 1;
    }
  }
  if (refused) return entry->settle(failed("telegram: too many answers waiting for chat " + chatID));
  if (first) return startHead(chatID);
  // One that waits behind others ends with its context (a stop cancels it).
  std::weak_ptr<answerQueues> weak = weak_from_this();
  std::weak_ptr<Entry> weakEntry = entry;
  auto reg = ctx->onCancel([weak, weakEntry, chatID] {
    auto self = weak.lock();
    auto e = weakEntry.lock();
    if (self && e) self->cancelled(chatID, e);
  });
  std::lock_guard lk(mu_);
  if (!entry->settled && !chats_[chatID].empty() && chats_[chatID].front() != entry) {
    entry->cancelReg = reg;
  } else if (reg) {
    ctx->removeOnDone(reg);
  }
}

size_t answerQueues::size() const {
  std::lock_guard lk(mu_);
  return total_;
}

void answerQueues::startHead(const std::string& chatID) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lk(mu_);
    auto it = chats_.find(chatID);
    if (it == chats_.end() || it->second.empty()) return;
    entry = it->second.front();
    if (auto reg = entry->cancelReg.exchange(0)) entry->ctx->removeOnDone(reg);
  }
  std::weak_ptr<answerQueues> weak = weak_from_this();
  auto finish = [weak, entry, chatID](SendResult result) {
    entry->settle(std::move(result));
    if (auto self = weak.lock()) self->finished(chatID, entry);
  };
  if (entry->ctx->done()) return finish(failed(entry->ctx->err().message()));
  auto run = entry->run;
  run(entry->ctx, std::move(finish));
}

void answerQueues::finished(const std::string& chatID, const std::shared_ptr<Entry>& entry) {
  bool more = false;
  {
    std::lock_guard lk(mu_);
    auto it = chats_.find(chatID);
    if (it == chats_.end() || it->second.empty() || it->second.front() != entry) return;
    it->second.pop_front();
    --total_;
    more = !it->second.empty();
    if (!more) chats_.erase(it);
  }
  if (more) startHead(chatID);
}

void answerQueues::cancelled(const std::string& chatID, const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lk(mu_);
    auto it = chats_.find(chatID);
    if (it == chats_.end()) return;
    auto& q = it->second;
    // The head runs and answers for itself.
    auto pos = std::find(q.begin(), q.end(), entry);
    if (pos == q.end() || pos == q.begin()) return;
    q.erase(pos);
    --total_;
  }
  entry->settle(failed(entry->ctx->err().message()));
}

}  // namespace telegram
