// The plugin's configuration as parsed from the host's configuration table.
//
// A runtimeConfig is a plain value: readers copy it (together with the HTTP
// client) under the plugin's lock and work on the copy.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace telegram {

inline constexpr const char* kDefaultAPIBase = "https://api.telegram.org";
inline constexpr const char* kDefaultDownloadDir = "./data/telegram-downloads";

struct runtimeConfig {
  std::string botToken;
  std::string apiBase;      // no trailing "/"
  std::string proxyURL;     // empty: direct (or the environment's proxies)
  std::string downloadDir;  // absolute where it could be resolved
  std::string outboundMode;
  int64_t autoDeleteDelay = 0;  // seconds; 0 or less: off
  bool streamEnabled = false;
  // "stream_transport": true for "draft" (the LLM stream into a private chat
  // as a native draft), false for "message" (the live message; the default).
  bool streamDrafts = false;
  std::set<std::string> allowedChats;  // empty: every chat
  std::set<std::string> ignoredUsers;  // lower case
  // Folders local uploads are confined to, absolute (the defaults of
  // defaultLocalFileRoots when none is configured); never "/".
  std::vector<std::string> localFileRoots;
  // Configured roots left out because they name "/" (logged at load).
  std::vector<std::string> ignoredLocalFileRoots;
  // "status_reactions": 👀 on a message once the host took it, cleared when
  // an answer reaches the chat.
  bool statusReactions = false;
  // "reaction_feedback": reactions to the bot's messages become perceptions.
  bool reactionFeedback = false;
  // "merge_albums": the messages of one media group are one perception.
  bool mergeAlbums = true;
  // "accept_bot_messages": other bots' messages are handled like people's.
  bool acceptBotMessages = false;
};

// Reads every configuration key of `table` (a JSON object; any other value
// counts as an empty table). Never fails: values of unexpected kinds are
// coerced, absent ones take their defaults.
runtimeConfig parseRuntimeConfig(const nlohmann::json& table);

// Go-style lexical path cleaning: "." and ".." elements resolved, repeated
// and trailing slashes dropped; the empty path becomes ".".
std::string cleanPath(const std::string& path);

}  // namespace telegram
