/*
 * Keeps one FIFO per chat and has at most the head of each submitted to the outbox. add() starts a
 * head only when its queue was empty; after that, finished() pops the answered entry and starts
 * the next, so the chain drives itself. An entry stays at the front until its completion has been
 * called, which is what keeps a chat's answers in order.
 */
#include "telegram/answer_queues.h"

#include <atomic>

#include "base/task.h"

namespace telegram {

using pluginsdk::SendResult;

struct answerQueues::Entry {
  base::Ctx ctx;
  Run run;
  Done done;
  // Set when the turn comes and read in the call's completion, so that only one of the two paths
  // answers.
  std::atomic<bool> started{false};  // its turn came: the run answers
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
  {
    std::lock_guard lk(mu_);
    auto& q = chats_[chatID];
    // The running head counts too: with 256 entries queued, the 257th is refused. The lookup above
    // may have just created an empty queue, which must not stay behind.
    if (q.size() >= kChatAnswerLimit || total_ >= kAnswerLimit) {
      if (q.empty()) chats_.erase(chatID);
      entry->run = nullptr;
    } else {
      q.push_back(entry);
      ++total_;
      first = q.size() == 1;
    }
  }
  if (!entry->run) return entry->done(failed("telegram: too many answers waiting for chat " + chatID));
  if (first) startHead(chatID);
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
  }
  auto outbox = outbox_.lock();
  if (!outbox) {
    entry->done(failed("telegram outbox stopped"));
    return finished(chatID);
  }
  // Weak references keep a pending call from prolonging the life of the queues or the outbox.
  std::weak_ptr<answerQueues> weak = weak_from_this();
  std::weak_ptr<Outbox> weakOutbox = outbox_;
  OutboxCall call;
  call.ctx = entry->ctx;
  call.lane = Lane::kAnswer;
  call.chatID = chatID;
  call.retryFlood = false;  // the delivery's own call waits out a 429
  call.start = [weak, weakOutbox, entry, chatID](std::function<void(base::Error)> finish) {
    entry->started = true;
    auto deliver = [weak, weakOutbox, entry, chatID, finish = std::move(finish)]() mutable {
      SendResult result;
      if (auto o = weakOutbox.lock()) {
        TurnHandoff turn(*o, chatID, std::move(finish));
        result = entry->run(entry->ctx);
      } else {
        // No delivery will take the turn, so it is ended here.
        finish(base::Error());
        result = failed("telegram outbox stopped");
      }
      // Frees what the delivery captured before the completion runs.
      entry->run = nullptr;
      entry->done(std::move(result));
      if (auto self = weak.lock()) self->finished(chatID);
    };
    // A pool that refuses runs it here, on the outbox's worker.
    auto shared = std::make_shared<decltype(deliver)>(std::move(deliver));
    if (base::spawn([shared] { (*shared)(); })) (*shared)();
  };
  call.done = [weak, entry, chatID](base::Error err) {
    if (entry->started) return;  // the delivery answers for itself
    entry->run = nullptr;
    entry->done(failed(err.message()));
    if (auto self = weak.lock()) self->finished(chatID);
  };
  outbox->submit(std::move(call));
}

void answerQueues::finished(const std::string& chatID) {
  bool more = false;
  {
    std::lock_guard lk(mu_);
    auto it = chats_.find(chatID);
    if (it == chats_.end() || it->second.empty()) return;
    it->second.pop_front();
    --total_;
    more = !it->second.empty();
    if (!more) chats_.erase(it);
  }
  if (more) startHead(chatID);
}

}  // namespace telegram
