// The Bot API calls of the live broadcast: sending and editing its HTML
// messages and deleting them after a delay. Every broadcast (stream relay,
// tool, system, summary and media messages) goes through these, so flood
// control is applied in one place: sends and edits go in the outbox's live
// lane (behind answers and panels, with a 15 s transfer deadline), deletes in
// its deletion lane; while Telegram holds a chat after a 429 answer, nothing
// is sent or edited there (the calls are skipped, never queued), and each new
// hold is logged once.
//
// Thread-safety: callable from any task; no lock is held across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/task.h"
#include "telegram/plugin.h"

namespace telegram {

// "sendMessage" with chat_id, text, disable_notification true,
// disable_web_page_preview true, parse_mode "HTML" and reply_markup when
// `keyboard` is not null. The new message's id; 0 on any failure and while
// the chat is held (no log line, except for a new hold).
int64_t sendStreamMessage(Plugin& p, const base::Ctx& ctx, const botAPI& api,
                          const std::string& chatID, const std::string& text,
                          const base::Json& keyboard);

// "editMessageText" with chat_id, message_id, text, parse_mode "HTML" and
// reply_markup when `keyboard` is not null. Telegram's refusals are ignored
// (unchanged text, message gone); false only when the edit did not reach
// Telegram because of a flood hold, so that the caller can send the latest
// text once the hold ends.
bool editStreamMessage(Plugin& p, const base::Ctx& ctx, const botAPI& api,
                       const std::string& chatID, int64_t messageID, const std::string& text,
                       const base::Json& keyboard);

// The same edit, queued in the chat's live lane without waiting: a queued
// edit of the same message that has not gone out yet is replaced, so the
// message gets the latest text at the pace the chat's budget allows. False
// when it could not be queued.
bool postStreamEdit(Plugin& p, const std::string& chatID, int64_t messageID, const std::string& text,
                    const base::Json& keyboard);

// Queues `step` in the chat's live lane and goes on at once: it runs as an
// outbox job when the chat's turn comes, and the calls it makes into the
// chat go out in that turn. So a broadcast into a chat at its budget never
// delays one into another chat. The step must not wait for the host (spawn
// what does). False when it could not be queued (the outbox stopped).
bool postLiveStep(Plugin& p, const std::string& chatID, std::function<void(Plugin&)> step);

// Notes a 429 answer for `chatID`: holds the chat for its retry_after and
// logs Warn "telegram.broadcast_flood_hold" (chat_id, seconds) when the chat
// was not held yet. True when `err` was such an answer.
bool noteFloodAnswer(Plugin& p, const std::string& chatID, const base::Error& err);

// Deletes the message after `delay`, queued in the chat's deletion lane,
// holding the plugin weakly. Once Telegram confirmed the deletion (or the
// message was already gone) the message leaves the in-memory sent list and
// `onDeleted` runs on a task of its own. The returned timer can cancel it.
base::Timer deleteLater(Plugin& p, const std::string& chatID, int64_t messageID,
                        std::chrono::steady_clock::duration delay,
                        std::function<void()> onDeleted);

}  // namespace telegram
