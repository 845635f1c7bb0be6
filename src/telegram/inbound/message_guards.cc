#include "telegram/inbound/message_guards.h"

#include <array>
#include <string_view>

namespace telegram {
namespace {

using base::Json;
using base::member;

// The members that carry what a message shows besides its text.
constexpr std::array<std::string_view, 19> kContentMembers = {
    "photo",     "video", "animation", "audio",      "voice", "video_note", "document",
    "sticker",   "location", "venue",  "contact",    "poll",  "dice",       "paid_media",
    "story",     "checklist", "game",  "invoice",    "giveaway"};

// A file by its unique id (the same file in another size or with another
// thumbnail is the same content); lists element by element; anything else
// as it is.
Json contentOf(const Json& v) {
  if (v.is_object()) {
    if (const Json& id = member(v, "file_unique_id"); id.is_string()) return id;
    return v;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(contentOf(e));
    return out;
  }
  return v;
}

// Two independent 64-bit hashes over a sequence of pieces, each piece
// closed by its length so that pieces cannot run into each other.
struct digester {
  uint64_t a = 1469598103934665603ull;  // FNV-1a
  uint64_t b = 0x9E3779B97F4A7C15ull;   // a multiply-xorshift mix
  void bytes(std::string_view s) {
    for (unsigned char c : s) {
      a = (a ^ c) * 1099511628211ull;
      b = (b ^ c) * 0xFF51AFD7ED558CCDull;
      b ^= b >> 29;
    }
  }
  void piece(std::string_view s) {
    bytes(s);
    std::string len = "\x1f" + std::to_string(s.size()) + "\x1e";
    bytes(len);
  }
};

// A text member as it is; a member of another kind (or none) by its JSON
// form, which cannot collide with a text's piece ("null", numbers, ...
// differ from the text's own length mark).
void textPiece(digester& d, const Json& v) {
  if (v.is_string()) return d.piece(v.get_ref<const std::string&>());
  d.bytes("\x1d");
  d.piece(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

std::pair<uint64_t, uint64_t> messageVersion(const Json& message) {
  // The text and caption are hashed where they lie: a long text is not
  // copied.
  digester d;
  textPiece(d, member(message, "text"));
  textPiece(d, member(message, "caption"));
  // A text message has none of the content members: nothing is built.
  if (message.is_object()) {
    for (auto key : kContentMembers) {
      auto it = message.find(key);
      if (it == message.end()) continue;
      d.piece(key);
      d.piece(contentOf(*it).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  return {d.a, d.b};
}

bool sentByBot(const Json& message) {
  const Json& isBot = member(member(message, "from"), "is_bot");
  return isBot.is_boolean() && isBot.get<bool>();
}

std::optional<messageGuards::messageKey> messageGuards::keyOf(const Json& message) {
  const Json& chat = member(member(message, "chat"), "id");
  int64_t id = base::toInt64(member(message, "message_id"));
  if (!chat.is_number() || id <= 0) return std::nullopt;
  return messageKey{base::toInt64(chat), id};
}

void messageGuards::forget(const std::optional<messageKey>& key) {
  if (!key) return;
  std::lock_guard lk(mu_);
  auto it = versions_.find(*key);
  if (it == versions_.end()) return;
  order_.erase(it->second.age);
  versions_.erase(it);
}

bool messageGuards::unchangedEdit(const Json& message, bool edited) {
  auto found = keyOf(message);
  if (!found) return false;
  messageKey key = *found;
  Digest digest = messageVersion(message);
  std::lock_guard lk(mu_);
  if (auto it = versions_.find(key); it != versions_.end()) {
    order_.splice(order_.begin(), order_, it->second.age);
    bool same = it->second.digest == digest;
    it->second.digest = digest;
    return edited && same;
  }
  order_.push_front(key);
  versions_.emplace(std::move(key), version{digest, order_.begin()});
  if (versions_.size() > kRememberedVersions) {
    versions_.erase(order_.back());
    order_.pop_back();
  }
  return false;
}

bool messageGuards::botLogDue(const std::string& chatID, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = botLogged_.find(chatID);
  if (it != botLogged_.end() && now - it->second < kBotMessageLogInterval) return false;
  if (it == botLogged_.end() && botLogged_.size() >= kRememberedBotChats) {
    // Full: lines older than the interval go; if none is, all go (a line
    // too many is better than a table without bound).
    std::erase_if(botLogged_, [&](const auto& e) { return now - e.second >= kBotMessageLogInterval; });
    if (botLogged_.size() >= kRememberedBotChats) botLogged_.clear();
  }
  botLogged_[chatID] = now;
  return true;
}

}  // namespace telegram
