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

// Seconds of a 429 answer's "retry_after"; 0 when `err` is no such answer.
// The Bot API error text carries it as "retry after N" (Telegram's own
// description, or the suffix the decoder adds when the description lacks it).
int64_t retryAfterOf(const base::Error& err);

class floodHolds {
 public:
  using clock = std::chrono::steady_clock;

  // Holds the chat for `d` from now; extends a shorter hold, never shortens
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
