// Guards in front of the handling of a message: other bots' messages, and
// edits that change nothing a reader sees.
//
// Bots see each other's messages in groups; two agent bots would answer each
// other without end, so a message from a bot is dropped unless the
// configuration accepts them (one log line per chat and hour says so).
// Telegram also sends an edit for a change of a message's metadata (a
// reaction count, a link preview); such an edit would run an old command
// again or emit the same text twice. The guard keeps a digest of the latest
// version of the most recently seen messages (text, caption and content) and
// drops an edit whose digest is unchanged.
//
// Thread-safety: every method may be called from any thread; `mu_` is a
// leaf lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json.h"

namespace telegram {

// Messages whose latest version is remembered (least recently seen go).
inline constexpr size_t kRememberedVersions = 4096;
// Chats whose last "bot message ignored" line is remembered.
inline constexpr size_t kRememberedBotChats = 4096;
inline constexpr std::chrono::hours kBotMessageLogInterval{1};

// A digest of what a reader sees of a message: its text, caption and
// content members (files by their unique ids), not its dates, entities,
// keyboard or counters.
std::pair<uint64_t, uint64_t> messageVersion(const base::Json& message);

// True when the message was sent by a bot ("from"."is_bot").
bool sentByBot(const base::Json& message);

class messageGuards {
 public:
  using messageKey = std::pair<int64_t, int64_t>;  // chat, message
  // The key a message's version is kept under; nullopt for one without a
  // chat or an id (never remembered).
  static std::optional<messageKey> keyOf(const base::Json& message);
  // Notes the version of a message (new or edited) and returns true when it
  // is an edit whose version equals the last one seen of that message.
  // Messages without a chat or id are never remembered.
  bool unchangedEdit(const base::Json& message, bool edited);

  // Forgets the version noted for a message whose update was not handled
  // (a stop): when it comes again it is handled, not taken for a repeat.
  void forget(const std::optional<messageKey>& key);

  // True when a "bot message ignored" line is due for the chat (at most one
  // an hour per chat); notes it.
  bool botLogDue(const std::string& chatID, std::chrono::steady_clock::time_point now);

 private:
  using Digest = std::pair<uint64_t, uint64_t>;
  struct keyHash {
    size_t operator()(const messageKey& k) const {
      return std::hash<int64_t>{}(k.first) * 0x9E3779B97F4A7C15ull ^ std::hash<int64_t>{}(k.second);
    }
  };
  struct version {
    Digest digest;
    std::list<messageKey>::iterator age;
  };
  std::mutex mu_;
  std::list<messageKey> order_;  // most recently seen first
  std::unordered_map<messageKey, version, keyHash> versions_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> botLogged_;
};

}  // namespace telegram
