// Answer queues: the transmissions of each chat wait here, in the order they
// came, for their chat's turn in the outbox's answer lane, and hold no
// thread while they wait. When the turn comes, the chat's next transmission
// runs on a task of the shared pool and its first Bot API call takes that
// turn (TurnHandoff); the chat's following transmission waits for the one
// before it to answer, so a chat's answers keep their order.
//
// Bounds: at most kChatAnswerLimit transmissions wait per chat and
// kAnswerLimit in all; one past either is answered at once with
// "telegram: too many answers waiting for chat <id>". Each waits within its
// own context (the answer's bound from its arrival), whose end answers it
// with the context's error (or the hold's 429 text).
//
// Thread-safety: add() may be called from any thread and never blocks (it
// is called on the bus's read loop). `mu_` guards the tables; it is a leaf,
// never held across a call into the outbox or a completion.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "pluginsdk/records.h"
#include "telegram/botapi/outbox.h"

namespace telegram {

inline constexpr size_t kChatAnswerLimit = 256;
inline constexpr size_t kAnswerLimit = 8192;

class answerQueues : public std::enable_shared_from_this<answerQueues> {
 public:
  // Runs the delivery, on a pool task, in the chat's turn.
  using Run = std::function<pluginsdk::SendResult(const base::Ctx&)>;
  using Done = std::function<void(pluginsdk::SendResult)>;

  explicit answerQueues(std::weak_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}

  // Queues a delivery into `chatID`; `done` gets its result exactly once.
  void add(const base::Ctx& ctx, const std::string& chatID, Run run, Done done);

  // Transmissions waiting or running; for tests and figures.
  size_t size() const;

  struct Entry;

 private:
  void startHead(const std::string& chatID);
  void finished(const std::string& chatID);

  std::weak_ptr<Outbox> outbox_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<Entry>>> chats_;  // the head is on its way
  size_t total_ = 0;
};

}  // namespace telegram
