// Native draft streaming: "sendMessageDraft" shows an animated, ephemeral
// preview of a message being written in a private chat, without creating a
// message. The stream relay uses it instead of its live message when the
// configuration's "stream_transport" is "draft" and the chat is private.
//
// Thread-safety: callable from any task; no lock is held across the request.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "telegram/plugin.h"

namespace telegram {

enum class draftOutcome {
  shown,    // Telegram took the draft
  failed,   // any other failure (network, 5xx, 403, bad text): this stream uses a live message
  held,     // the chat is held after a 429: try again when it is free
  refused,  // the bot or the chat cannot have drafts: use a live message
};

// After this many streams in a row whose drafts failed, later streams start
// as live messages.
inline constexpr int kDraftFailedStreamsMax = 3;

// "sendMessageDraft" with chat_id, draft_id, text and parse_mode "HTML".
// Skipped (held) while Telegram holds the chat; a 429 answer starts a hold
// the way the other broadcast calls do. `*err` gets the failure, if any.
draftOutcome sendStreamDraft(Plugin& p, const base::Ctx& ctx, const botAPI& api,
                             const std::string& chatID, int64_t draftID, const std::string& text,
                             base::Error* err = nullptr);

// True when `err` says that drafts are not available here: 404 (an API
// without the method), or 400 naming the method, the peer or the draft.
bool isDraftRefusal(const base::Error& err);

// A fresh non-zero draft id: distinct for every call in this process, and
// seeded from the clock so that a restarted process does not reuse the ids
// of its predecessor's drafts that may still be shown.
int64_t nextDraftID();

}  // namespace telegram
