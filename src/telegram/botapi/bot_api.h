// botAPI: the one handle through which the plugin reaches the Bot API.
//
// A small value: the HTTP client (shared), the API base URL (no trailing
// "/") and the bot token. Copies are cheap and independent; a copy taken from
// the plugin's snapshot() stays valid after a reload replaces the client
// (the old client lives on while a copy holds it). Never log or print
// `token`.
//
// Forum topics: send methods into a chat carry "message_thread_id" when the
// call's topic is known and is not General (botapi/topic_hook.h). `threadID`,
// when set, names the topic (0 or 1: General, no topic at all); otherwise
// the chat's latest topic is looked up in `topics` (null: no topic).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telegram/botapi/http_client.h"

namespace telegram {

class topicMemory;

struct botAPI {
  HttpClientPtr client;
  std::string base;   // e.g. "https://api.telegram.org"
  std::string token;  // the bot token; secret
  std::optional<int64_t> threadID;      // the topic these calls answer in
  std::shared_ptr<topicMemory> topics;  // each chat's latest topic

  // True when requests can be made: a client and a token.
  bool ready() const { return client != nullptr && !token.empty(); }
};

}  // namespace telegram
