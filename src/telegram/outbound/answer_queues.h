// Answer queues: the transmissions on their way into each chat. They start
// one after another in the order they came: the next starts once the one
// before has queued its first call in the outbox (planning a long text takes
// a pool task), so a chat's answers reach the outbox, and go out, in the
// order they came. Once started they run side by side (their calls wait for
// their turns in the chat's answer lane with no thread waiting), so one
// answer's pauses before another try hold up no other.
//
// Bounds: at most kChatAnswerLimit transmissions per chat and kAnswerLimit
// in all, waiting or started; one past either is answered at once with
// "telegram: too many answers waiting for chat <id>". Each ends within its
// own context (the answer's bound from its arrival; a stop cancels it), one
// waiting to start too.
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
  // Starts the delivery: `started` once its first call is queued (or it
  // ended before), `done` once with its result; both from any thread.
  using Run = std::function<void(const base::Ctx&, Done done, std::function<void()> started)>;

  // Queues a delivery into `chatID`; `done` gets its result exactly once.
  void add(const base::Ctx& ctx, const std::string& chatID, Run run, Done done);

  // Transmissions waiting or started; for tests and figures.
  size_t size() const;

  struct Entry;

 private:
  struct chatState {
    std::deque<std::shared_ptr<Entry>> waiting;
    size_t count = 0;       // waiting and started
    bool starting = false;  // one is starting: the rest wait for it
  };
  void startNext(const std::string& chatID);
  void ended(const std::string& chatID);

  mutable std::mutex mu_;
  std::map<std::string, chatState> chats_;
  size_t total_ = 0;
};

}  // namespace telegram
