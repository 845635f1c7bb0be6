// The route of one Bot API call through the plugin's outbox (outbox.h):
// calls into a chat (those with a "chat_id", and button answers, whose chat
// the handle names) wait for the chat's turn in the handle's lane; every
// other call (getUpdates, getMe, getFile, ...) and every call of a handle
// without an outbox goes straight out. Background lanes get their own
// transfer deadline (laneDeadline). A call made while the thread already
// holds the chat's turn (inside a posted job) goes straight out too, and its
// 429 still holds the chat. Chat actions take no turn: they go straight out
// unless the chat (or the bot) is held, and their 429 holds the chat. Live
// calls made while their chat is held fail at once; deletes wait for the
// hold's end (within kDeleteBound).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "telegram/outbound/bot_api.h"

namespace telegram {

// The "chat_id" of a payload as text (numbers as decimals); empty when absent.
std::string payloadChatID(const base::Json& payload);

[[nodiscard]] base::Error pacedCall(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                                    const std::string& chatID,
                                    const std::function<base::Error(const base::Ctx&)>& call);

}  // namespace telegram
