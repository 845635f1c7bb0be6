// FakeFlood: Telegram's flood control for the fake Bot API server.
//
// Budgets, as Telegram applies them: a private chat takes a burst of
// `privateBurst` calls, then one per `privateInterval`; a group (chat id
// starting with "-") at most `groupPerMinute` calls in any 60 s; the whole
// bot at most `botPerSecond` calls in any second. Every call with a
// "chat_id" counts against its chat and the bot; other calls (button
// answers, ...) and chat actions (held with their chat, though) against the
// bot only; getUpdates, getMe, getFile and file
// downloads count nowhere. A call over a budget gets 429 "Too Many Requests:
// retry after N" with "parameters":{"retry_after":N} and holds its chat (the
// bot, for the bot budget) for N seconds; a call that arrives during a hold
// is refused the same way and recorded as a call during a hold.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_bot_api.h"

namespace testsupport {

struct FloodRules {
  int privateBurst = 3;
  std::chrono::milliseconds privateInterval{1000};
  int groupPerMinute = 20;
  int botPerSecond = 30;
};

class FakeFlood {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FakeFlood(FloodRules rules = {}) : rules_(rules) {}

  // The refusal of one call, or nothing when it is within the budgets (it is
  // then counted).
  std::optional<BotReply> check(const BotRequest& r);

  struct Stats {
    int64_t counted = 0;     // calls within the budgets
    int64_t refused = 0;     // 429 answers, all kinds
    int64_t duringHold = 0;  // calls that arrived while their chat or the bot was held
    std::vector<std::string> heldCalls;  // "method chat_id" of those calls
  };
  Stats stats() const;

 private:
  struct ChatBudget {
    double tokens = -1;  // private chats; -1: not started
    Clock::time_point at{};
    std::deque<Clock::time_point> window;  // groups
    Clock::time_point holdUntil{};
  };
  BotReply refuse(Clock::time_point until, Clock::time_point now);

  FloodRules rules_;
  mutable std::mutex mu_;
  std::map<std::string, ChatBudget> chats_;
  std::deque<Clock::time_point> botWindow_;
  Clock::time_point botHoldUntil_{};
  Stats stats_;
};

}  // namespace testsupport
