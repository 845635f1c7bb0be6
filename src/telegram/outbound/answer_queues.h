// Answer queues: each chat's transmissions, in the order they came. The
// chat's first one runs (its calls wait for their turns in the outbox, with
// no thread waiting); the next starts when it has answered, so a chat's
// answers keep their order and one chat's backlog holds up no other chat.
//
// Bounds: at most kChatAnswerLimit transmissions wait per chat and
// kAnswerLimit in all; one past either is answered at once with
// "telegram: too many answers waiting for chat <id>". Each waits within its
// own context (the answer's bound from its arrival): one cancelled while it
// waits is answered at once with the context's error, one whose deadline
// passed when its turn comes.
//
// Thread-safety: add() may be called from any thread and never blocks (it
// is called on the bus's read loop). `mu_` guards the tables; it is a leaf,
// never held across a run or a completion.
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

namespace telegram {

inline constexpr size_t kChatAnswerLimit = 256;
inline constexpr size_t kAnswerLimit = 8192;

class answerQueues : public std::enable_shared_from_this<answerQueues> {
 public:
  using Done = std::function<void(pluginsdk::SendResult)>;
  // Starts the delivery; it calls its Done once, from any thread.
  using Run = std::function<void(const base::Ctx&, Done)>;

  // Queues a delivery into `chatID`; `done` gets its result exactly once.
  void add(const base::Ctx& ctx, const std::string& chatID, Run run, Done done);

  // Transmissions waiting or running; for tests and figures.
  size_t size() const;

  struct Entry;

 private:
  void startHead(const std::string& chatID);
  void finished(const std::string& chatID, const std::shared_ptr<Entry>& entry);
  void cancelled(const std::string& chatID, const std::shared_ptr<Entry>& entry);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<Entry>>> chats_;  // the head runs
  size_t total_ = 0;
};

}  // namespace telegram
