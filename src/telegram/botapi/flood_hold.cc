#include "telegram/botapi/flood_hold.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace telegram {

int64_t retryAfterOf(const base::Error& err) {
  if (!err) return 0;
  std::string_view msg = err.message();
  if (msg.find("error 429") == std::string_view::npos) return 0;
  constexpr std::string_view kMarker = "retry after ";
  size_t at = msg.rfind(kMarker);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = msg.substr(at + kMarker.size());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || n <= 0) return 0;
  // Telegram never asks for more than a day; a larger number is garbage.
  return std::min<int64_t>(n, 86400);
}

bool floodHolds::hold(const std::string& chatID, clock::duration d) {
  clock::time_point now = clock::now();
  std::lock_guard lk(mu_);
  // Expired holds are dropped here so the table stays as small as the set of
  // chats currently held.
  std::erase_if(until_, [&](const auto& kv) { return kv.second <= now; });
  auto [it, fresh] = until_.try_emplace(chatID, now + d);
  if (!fresh && it->second < now + d) it->second = now + d;
  return fresh;
}

floodHolds::clock::duration floodHolds::remaining(const std::string& chatID) const {
  clock::time_point now = clock::now();
  std::lock_guard lk(mu_);
  auto it = until_.find(chatID);
  if (it == until_.end() || it->second <= now) return clock::duration::zero();
  return it->second - now;
}

}  // namespace telegram
