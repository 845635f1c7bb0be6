/*
 * Decides for each request whether it passes or gets a 429, using a token bucket for a private
 * chat, a sliding one-minute window for a group and a sliding one-second window for the whole bot.
 * check() looks at holds first, then at the chat's budget, then at the bot's, and charges them
 * only once all have room. An exhausted budget sets a hold time, which later calls meet before any
 * budget is looked at. Budgets, holds and statistics share one mutex, which check() holds while it
 * calls refuse().
 */
#include "support/fake_flood.h"

#include <algorithm>
#include <cmath>

namespace testsupport {
namespace {

bool exempt(const std::string& method) {
  return method == "getUpdates" || method == "getMe" || method == "getFile" || method == kFileDownload;
}

std::string chatOf(const BotRequest& r) {
  base::Json params = r.params();
  if (!params.is_object()) return {};
  auto it = params.find("chat_id");
  if (it == params.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return std::to_string(base::toInt64(*it));
  return {};
}

// Drops the times older than `span` and says whether another fits.
bool fits(std::deque<FakeFlood::Clock::time_point>& window, FakeFlood::Clock::time_point now,
          FakeFlood::Clock::duration span, int limit) {
  while (!window.empty() && window.front() <= now - span) window.pop_front();
  return static_cast<int>(window.size()) < limit;
}

}  // namespace

BotReply FakeFlood::refuse(Clock::time_point until, Clock::time_point now) {
  ++stats_.refused;
  double secs = std::chrono::duration<double>(until - now).count();
  // Rounds up, so that a caller who waits the whole number of seconds is past the hold: 1.2 s left
  // gives 2, and 0.3 s gives 1.
  return BotReply::tooManyRequests(std::max(1, static_cast<int>(std::ceil(secs))));
}

std::optional<BotReply> FakeFlood::check(const BotRequest& r) {
  if (exempt(r.method)) return std::nullopt;
  std::string chat = chatOf(r);
  Clock::time_point now = Clock::now();
  std::lock_guard lk(mu_);
  ChatBudget* c = chat.empty() ? nullptr : &chats_[chat];
  Clock::time_point held = botHoldUntil_;
  if (c) held = std::max(held, c->holdUntil);
  // Chat actions, deletes and button answers are held with their chat but
  // take none of its budget: they put no message into it.
  bool free = r.method == "sendChatAction" || r.method == "deleteMessage" || r.method == "answerCallbackQuery";
  // Without a chat budget, the call is counted against the bot window alone.
  if (free && held <= now) c = nullptr;
  if (held > now) {
    ++stats_.duringHold;
    stats_.heldCalls.push_back(r.method + " " + chat);
    return refuse(held, now);
  }
  if (c && !chat.starts_with("-")) {
    double perToken = std::chrono::duration<double>(rules_.privateInterval).count();
    if (c->tokens < 0) {
      c->tokens = rules_.privateBurst;
    } else {
      // Refills for the time since the last call, up to the burst. With the default rules, 0.4
      // tokens and 1.5 s later make 1.9.
      c->tokens = std::min<double>(rules_.privateBurst,
                                   c->tokens + std::chrono::duration<double>(now - c->at).count() / perToken);
    }
    c->at = now;
    if (c->tokens < 1) {
      // Holds the chat until one whole token is there: 0.4 tokens at 1000 ms each need another 600
      // ms.
      c->holdUntil = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>((1 - c->tokens) * perToken));
      return refuse(c->holdUntil, now);
    }
  }
  if (c && chat.starts_with("-") && !fits(c->window, now, std::chrono::minutes(1), rules_.groupPerMinute)) {
    c->holdUntil = c->window.front() + std::chrono::minutes(1);
    return refuse(c->holdUntil, now);
  }
  if (!fits(botWindow_, now, std::chrono::seconds(1), rules_.botPerSecond)) {
    botHoldUntil_ = botWindow_.front() + std::chrono::seconds(1);
    return refuse(botHoldUntil_, now);
  }
  // Charged last, so a refused call uses up no budget. At least one token is left at this point,
  // so the count stays at or above 0 and cannot be mistaken for the -1 of a bucket not yet
  // started.
  if (c && !chat.starts_with("-")) c->tokens -= 1;
  if (c && chat.starts_with("-")) c->window.push_back(now);
  botWindow_.push_back(now);
  ++stats_.counted;
  return std::nullopt;
}

FakeFlood::Stats FakeFlood::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

}  // namespace testsupport
