// Status reactions: once the host has taken the perception of a user's
// message, the message shows 👀 until an answer reaches its chat, or until
// the mark is older than kStatusMarkExpiry; then the reaction is taken off
// again (setMessageReaction with no reaction). Only with "status_reactions"
// on: off, nothing is sent and nothing is tracked.
//
// The calls go in their chat's action lane of the outbox and take no chat
// budget (they put no message into the chat); nothing waits for them and
// none is tried again: a mark that did not go is forgotten. A chat where
// Telegram refuses reactions (a 400 about the chat, not about one message)
// is left alone for the rest of the process, with one Warn line
// "telegram.status_reaction_refused".
//
// State: statusReactions keeps the latest kStatusMarksKept marks of at most
// kStatusChatsMax chats (a mark pushed out, or the marks of the least
// recently marked chat when one more comes, are taken off at once) and one
// expiry timer for all of them (no thread, no timer per chat), under its own
// mutex `mu`: a leaf, never held across a call.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/task.h"

namespace telegram {

class Plugin;

// An answer takes off a chat's latest kStatusMarksPerChat marks; older ones
// come off at their age. A chat keeps at most kStatusMarksKept marks (one
// past it takes off the oldest at once).
inline constexpr size_t kStatusMarksPerChat = 20;
inline constexpr size_t kStatusMarksKept = 100;
inline constexpr size_t kStatusChatsMax = 4096;
inline constexpr std::chrono::minutes kStatusMarkExpiry{10};
// How long a call may wait for its chat's turn (holds included) before it
// is dropped; its transfer then has the action lane's deadline.
inline constexpr std::chrono::minutes kStatusCallWait{1};

// The marked messages of every chat, oldest first: bookkeeping only, no
// calls and no lock (statusReactions holds it under its mutex).
class statusMarkTable {
 public:
  using Clock = std::chrono::steady_clock;
  struct mark {
    std::string chatID;
    int64_t messageID = 0;
  };

  explicit statusMarkTable(size_t perChat = kStatusMarksPerChat, size_t chats = kStatusChatsMax,
                           size_t kept = kStatusMarksKept)
      : perChat_(perChat), chatsMax_(chats), kept_(std::max(kept, perChat)) {}

  // Records the mark (the chat becomes the most recently marked); past the
  // bounds the chat's oldest mark, or the least recently marked chat's
  // marks, leave the table into `evicted` (to be taken off now). False when
  // nothing is to be sent: the chat refuses reactions or the message is
  // marked already.
  bool add(const std::string& chatID, int64_t messageID, Clock::time_point at,
           std::vector<mark>* evicted = nullptr);
  // Takes the chat's latest `perChat` marks, oldest first; older ones stay
  // for their age.
  std::vector<int64_t> take(const std::string& chatID);
  // Forgets one mark (its call did not go).
  void drop(const std::string& chatID, int64_t messageID);
  // Takes every mark made at or before `cutoff`, each chat's oldest first.
  std::vector<mark> takeMadeBy(Clock::time_point cutoff);
  // When the oldest mark was made; nullopt when there is none.
  std::optional<Clock::time_point> oldest() const;
  // The chat refuses reactions: its marks are forgotten and no mark is made
  // in it again. True the first time.
  bool refuse(const std::string& chatID);
  bool refuses(const std::string& chatID) const { return refused_.contains(chatID); }
  // Chats with marks now.
  size_t chats() const { return chats_.size(); }

 private:
  struct chatMarks {
    std::deque<std::pair<int64_t, Clock::time_point>> marks;  // oldest first
    std::list<std::string>::iterator recency;
  };
  void erase(std::map<std::string, chatMarks>::iterator it);

  size_t perChat_;
  size_t chatsMax_;
  size_t kept_;
  std::map<std::string, chatMarks> chats_;
  std::list<std::string> recency_;  // least recently marked first
  std::set<std::string> refused_;
  std::deque<std::string> refusedOrder_;  // bounds refused_ at chatsMax_
};

struct statusReactions {
  std::mutex mu;  // guards every field below; a leaf
  statusMarkTable table;
  base::Timer expiry;  // the next expiry pass, at `armedAt`
  std::chrono::steady_clock::time_point armedAt = std::chrono::steady_clock::time_point::max();
};

// The chat and message a perception record is about; read before the
// record is moved into its emission.
struct perceivedMessage {
  std::string chatID;
  int64_t messageID = 0;
};
perceivedMessage perceivedMessageOf(const base::Json& record);

// Sets 👀 on the message: the host has taken its perception. Never waits.
void markPerceived(Plugin& p, const perceivedMessage& m);
// Takes the reaction off every marked message of the chat: an answer
// reached it. Never waits.
void clearStatusReactions(Plugin& p, const std::string& chatID);

// The age at which a mark is taken off without an answer:
// kStatusMarkExpiry. Test-only override: the environment variable
// TELEGRAM_TEST_STATUS_REACTION_EXPIRY_MS (read once), or
// setStatusReactionExpiryForTest in process (zero restores the default);
// it applies to timers set after it.
std::chrono::milliseconds statusReactionExpiry();
void setStatusReactionExpiryForTest(std::chrono::milliseconds expiry);

}  // namespace telegram
