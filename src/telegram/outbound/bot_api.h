// botAPI: the one handle through which the plugin reaches the Bot API.
//
// A small value: the HTTP client (shared), the API base URL (no trailing
// "/"), the bot token, and the pacing of the calls it makes: the plugin's
// outbox (null: every call goes straight out, as in tests that build a
// handle by hand), the lane its calls go in (callers set it on their copy;
// kAuto picks one from the method), and the chat of calls that carry no
// chat_id (answerCallbackQuery). Copies are cheap and independent; a copy
// taken from the plugin's snapshot() stays valid after a reload replaces the
// client (the old client lives on while a copy holds it). Never log or print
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

#include "telegram/outbound/http_client.h"

namespace telegram {

class topicMemory;
class Outbox;
enum class Lane : int8_t;

struct botAPI {
  HttpClientPtr client;
  std::string base;   // e.g. "https://api.telegram.org"
  std::string token;  // the bot token; secret
  std::optional<int64_t> threadID;      // the topic these calls answer in
  std::shared_ptr<topicMemory> topics;  // each chat's latest topic
  std::shared_ptr<Outbox> outbox;  // null: no pacing
  Lane lane = static_cast<Lane>(-1);  // Lane::kAuto
  std::string chatID;  // the chat of a call without "chat_id" (button answers)
  // Answers and panel calls that meet a 429 wait for the hold's end and go
  // again (within their context); false returns the 429 at once.
  bool waitOutFlood = true;

  // True when requests can be made: a client and a token.
  bool ready() const { return client != nullptr && !token.empty(); }
  // A copy whose calls go in `l` (and name `chat` when given).
  botAPI in(Lane l, std::string chat = {}) const {
    botAPI copy = *this;
    copy.lane = l;
    if (!chat.empty()) copy.chatID = std::move(chat);
    return copy;
  }
};

}  // namespace telegram
