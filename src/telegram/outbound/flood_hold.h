// Flood control: Telegram answers 429 with "parameters": {"retry_after": N}
// when the bot sends or edits too fast in a chat. `floodHolds` remembers, per
// chat, until when no further message should go there, so that sends,
// command responses, panels and the live broadcast all wait out (or skip)
// the same hold.
//
// Thread-safety: floodHolds is safe to use from any task; its lock `mu` is a
// leaf (nothing else is taken while it is held).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"

namespace telegram {

// The longest wait a 429 is read as asking for: Telegram never asks for
// more than a day, so a larger figure is garbage and reads as a day.
inline constexpr int64_t kMaxRetryAfter = 86400;
// The longest one 429 holds a chat (or the bot). A longer retry_after still
// fails at once every call that cannot wait that long, but the chat is tried
// again after this: if Telegram meant it, its next 429 says so (one call per
// this period), and a garbage figure does not silence the chat for a day.
inline constexpr std::chrono::seconds kMaxFloodHold{300};

// Whole seconds of a "retry_after" figure, clamped before any conversion:
// fractions round up, NaN, zero and negative figures read as 1 (a 429
// always waits a little), anything above kMaxRetryAfter (infinity too) reads
// as kMaxRetryAfter.
int64_t retryAfterSeconds(double figure);

// Seconds of a 429 answer's "retry_after" (1 to kMaxRetryAfter); 0 when
// `err` is no 429 answer. The Bot API error text carries it as
// "retry after N" (Telegram's own description, or the suffix the decoder
// adds when the description lacks it or says otherwise); a 429 whose text
// has no usable figure reads as 1.
int64_t retryAfterOf(const base::Error& err);

// How long a 429 asking for `retryAfter` seconds holds its chat: 1 s to
// kMaxFloodHold.
std::chrono::seconds floodHoldFor(int64_t retryAfter);

// The text of a call refused because its chat is held for `rest` more than
// the call can wait: Telegram's own wording, so retryAfterOf reads it.
base::Error heldChatError(std::chrono::steady_clock::duration rest);

class floodHolds {
 public:
  using clock = std::chrono::steady_clock;

  // Holds the chat for `d` (at most kMaxFloodHold) from now; extends a shorter hold, never shortens
  // one. True when the chat was free before (the caller logs once per hold).
  bool hold(const std::string& chatID, clock::duration d);
  // Time left of the chat's hold; zero when the chat is free.
  clock::duration remaining(const std::string& chatID) const;
  bool held(const std::string& chatID) const { return remaining(chatID) > clock::duration::zero(); }

 private:
  mutable std::mutex mu_;  // guards until_
  std::map<std::string, clock::time_point> until_;
};

}  // namespace telegram
