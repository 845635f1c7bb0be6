// Outbox: one paced queue per chat in front of every Bot API call that goes
// into a chat, so that the bot stays within Telegram's budgets and a 429 is
// the exception.
//
// Budgets (token buckets, a little under Telegram's own figures so that
// network jitter does not push a call over): a private chat may take a burst
// of 2 calls, then one per 1.05 s; a group (chat id starting with "-") a
// burst of 3, then one per 4 s (under 20 a minute); the whole bot a burst of
// 5, then 24 a second. Each send or edit into a chat costs one token of its
// chat and one of the bot; chat actions, deletes and button answers cost only
// a bot token (they put no message into the chat) but wait for holds and
// turns like every other call.
//
// Lanes, highest priority first: answer (transmissions, command responses),
// panel (panel edits, button answers), live (stream edits, tool messages,
// notices, media broadcasts), action (sendChatAction), deletion
// (deleteMessage). A chat's calls leave in lane order and, within a lane, in
// the order they came. After an answer the chat stays reserved for further
// answers for a moment, so a long answer's pieces go out back to back.
//
// Holds: a 429 to any call holds its chat (a call without a chat: the whole
// bot) for its retry_after. Nothing goes to a held chat; when the hold ends a
// single call goes first and the next waits for its outcome (a chat never
// has more than one call in flight; after a bot-wide hold the whole bot runs
// one call at a time until one succeeds). Answers and panel calls that met a
// 429 go back to the head of their lane and wait for as long as their caller's
// context allows; live, action and deletion calls return the 429 to their
// caller. A hold (a 429's retry_after, at most kMaxFloodHold) that outlasts
// a waiting caller's deadline fails the call at once with the 429's text.
//
// Running calls: submit() queues a call with a completion and returns at
// once: nothing waits for the turn, and the call starts when its turn comes.
// post() is the same for a job without a completion; a newer job with the
// same coalescing key replaces one still waiting. A job whose turn came runs
// on a task of the shared pool (at most kWorkers such tasks at once), or on
// a caller of run() that waits for its own turn meanwhile, so a job never
// waits for a thread such a caller holds. run() is the blocking form for
// callers that may wait: it blocks until the chat's turn and makes the call
// on the caller's own thread. The scheduler grants turns for all chats in
// short passes on the timer thread, set for the next moment a turn may go;
// a chat with nothing queued, nothing in flight, no hold and a full budget
// has no state at all. The outbox has no thread of its own.
//
// Thread-safety: every method may be called from any thread. `mu_` (inside
// State) guards all tables; it is a leaf and is never held across a call, a
// job or a wait for anything but its own condition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace telegram {

enum class Lane : int8_t { kAuto = -1, kAnswer = 0, kPanel, kLive, kAction, kDeletion };
inline constexpr int kLaneCount = 5;

const char* laneName(Lane lane);
// The lane a method goes in when its caller named none: sendChatAction is an
// action, deleteMessage a deletion, button answers and edits are panel calls,
// everything else is an answer.
Lane defaultLaneFor(std::string_view method);

// Deadlines of one background call's transfer once its turn came (the wait
// for the turn is bounded by the caller's context): deletions 10 s, live
// calls 15 s, chat actions 5 s. Answers and panel calls have none of their
// own.
std::chrono::milliseconds laneDeadline(Lane lane);

// How long a delete may wait for its chat's turn, holds included, when its
// caller gives no earlier deadline: longer than the longest hold
// (kMaxFloodHold), so that no delete fails for a hold alone.
inline constexpr std::chrono::minutes kDeleteBound{10};

struct OutboxBudget {
  double burst = 1;                        // tokens a rested bucket holds
  std::chrono::microseconds interval{0};   // time to earn one token
};

struct OutboxOptions {
  OutboxBudget privateChat{2, std::chrono::microseconds(1'050'000)};
  OutboxBudget group{3, std::chrono::microseconds(4'000'000)};
  OutboxBudget bot{5, std::chrono::microseconds(41'667)};
  // Test-only: a factor on every budget interval, read at each use (null: 1).
  std::function<double()> timeScale;
  // How long a chat stays reserved for answers after one.
  std::chrono::milliseconds answerLinger{150};
  // Called (outside the lock) when a 429 starts or extends a hold; chat
  // empty: the whole bot. `lane` is that of the call that met the 429.
  std::function<void(const std::string& chatID, Lane lane, std::chrono::seconds wait)> onHold;
};

struct OutboxStats {
  uint64_t granted = 0;    // calls and jobs that got their turn
  uint64_t floods = 0;     // 429 answers seen
  uint64_t coalesced = 0;  // jobs replaced by a newer one
  size_t chats = 0;        // chats with state now
};

// A call submitted with a completion. `start` runs when the turn comes, on
// a pool task: it must not wait for anything but its own transfer. It
// ends the turn by calling `finish` with the call's outcome, at once or
// later, from any thread. `done` then gets the outcome, once the 429 rules
// of run() are through (answers and panel calls with `retryFlood` start
// again after their chat's hold, within `ctx`). `done` gets the context's
// error (or the last 429) when the context ends while the call waits, and
// "telegram outbox stopped" at a stop; exactly once, on the thread that
// finished, cancelled or stopped it. It must not block.
struct OutboxCall {
  base::Ctx ctx;
  Lane lane = Lane::kAnswer;
  std::string chatID;
  bool retryFlood = true;
  bool costsChat = true;
  // `start` never blocks (it only starts an asynchronous call): when the
  // turn is free at once it runs on the submitting thread, with no task
  // in between.
  bool startInline = false;
  std::function<void(std::function<void(base::Error)> finish)> start;
  std::function<void(base::Error)> done;
};

class Outbox {
 public:
  // Pool tasks that run ready jobs at once (the rest of the pool stays free
  // for the inbound path).
  static constexpr size_t kWorkers = 2;

  explicit Outbox(OutboxOptions options = {});
  // Stops the scheduler; jobs still queued never run, and callers still
  // waiting get an error.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  // As the destructor, for an owner that goes before the last copy of the
  // handle: after it returns, onHold is never called again.
  void stop();
  Outbox& operator=(const Outbox&) = delete;

  // Waits for the chat's turn in `lane`, then runs `call` (one Bot API
  // request) on this thread and returns its outcome, with the retry rules
  // above. An empty chat id is a bot-wide call: paced by the bot budget only.
  // Fails with the last 429 (or the context's error) when the context ends
  // first.
  // `retryFlood` false: an answer or panel call returns its 429 too.
  // `costsChat` false: the call takes its turn and a bot token but none of
  // the chat's budget (it puts no message into the chat: deletes, button
  // answers).
  [[nodiscard]] base::Error run(const base::Ctx& ctx, Lane lane, const std::string& chatID,
                                const std::function<base::Error()>& call, bool retryFlood = true,
                                bool costsChat = true);

  // Queues `call` for its chat's turn (see OutboxCall) without waiting.
  void submit(OutboxCall call);

  // Queues `job` for the chat's turn in `lane`. A job still waiting with the
  // same non-empty `key` is replaced (its place in the lane is kept). The job
  // runs on a pool task; its outcome (a 429 holds the chat) is what it returns.
  // False when the outbox is stopped.
  bool post(Lane lane, const std::string& chatID, const std::string& key,
            std::function<base::Error()> job);

  // True when the calling thread is running a call or job of `chatID` for
  // this outbox (nested calls then go straight through).
  bool holdsTurn(const std::string& chatID) const;
  // Notes the outcome of a nested call made during a turn (holds on 429).
  void noteNested(const std::string& chatID, const base::Error& err);

  // Time left of the chat's hold (or the bot's, whichever is longer).
  std::chrono::steady_clock::duration holdRemaining(const std::string& chatID) const;
  OutboxStats stats() const;
  // Nothing queued, waiting for a task or in flight.
  bool idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

using OutboxPtr = std::shared_ptr<Outbox>;

}  // namespace telegram
