/*
 * Turns the wait a 429 answer asks for into a timed hold on one chat. The wait is read from the
 * error's text, capped, and kept per chat as a steady-clock end time. A refusal during a hold is
 * worded as a 429 too, so the same parser reads it.
 */
#include "telegram/outbound/flood_hold.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace telegram {

int64_t retryAfterSeconds(double figure) {
  if (std::isnan(figure) || figure <= 0) return 1;
  if (figure >= static_cast<double>(kMaxRetryAfter)) return kMaxRetryAfter;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(figure)));
}

int64_t retryAfterOf(const base::Error& err) {
  if (!err) return 0;
  std::string_view msg = err.message();
  if (msg.find("error 429") == std::string_view::npos) return 0;
  constexpr std::string_view kMarker = "retry after ";
  // The last marker wins: "retry after 5 (retry after 30)" gives 30.
  size_t at = msg.rfind(kMarker);
  if (at == std::string_view::npos) return 1;
  std::string_view rest = msg.substr(at + kMarker.size());
  double figure = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), figure);
  // from_chars leaves figure unchanged on this error, so the sign is taken from the text.
  if (ec == std::errc::result_out_of_range) return rest.starts_with('-') ? 1 : kMaxRetryAfter;
  if (ec != std::errc()) return 1;
  return retryAfterSeconds(figure);
}

std::chrono::seconds floodHoldFor(int64_t retryAfter) {
  return std::chrono::seconds(std::clamp<int64_t>(retryAfter, 1, kMaxFloodHold.count()));
}

base::Error heldChatError(std::chrono::steady_clock::duration rest) {
  // Rounded up so that waiting this long outlasts the hold: 1.2 s gives 2.
  auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(rest).count());
  return base::Error("telegram api error 429: Too Many Requests: retry after " + std::to_string(seconds));
}

bool floodHolds::hold(const std::string& chatID, clock::duration d) {
  clock::time_point now = clock::now();
  std::lock_guard lk(mu_);
  // Expired holds are dropped here so the table stays as small as the set of
  // chats currently held.
  std::erase_if(until_, [&](const auto& kv) { return kv.second <= now; });
  d = std::min<clock::duration>(d, kMaxFloodHold);
  // Expired entries are gone by now, so an insertion means the chat was free.
  auto [it, fresh] = until_.try_emplace(chatID, now + d);
  if (!fresh && it->second < now + d) it->second = now + d;
  return fresh;
}

floodHolds::clock::duration floodHolds::remaining(const std::string& chatID) const {
  clock::time_point now = clock::now();
  std::lock_guard lk(mu_);
  auto it = until_.find(chatID);
  // An expired entry stays until the next hold() call, so its time is checked too.
  if (it == until_.end() || it->second <= now) return clock::duration::zero();
  return it->second - now;
}

}  // namespace telegram
