// Button presses: the "callback_query" updates of every inline keyboard the
// plugin sends. `handleCallback` finds the chat, restarts the auto-delete of
// the chat's latest command response, runs the action its callback data
// names (callback_data.h holds the grammar) and answers the press after the
// action, with a short notice where the action has one.
//
// Runs on the poll task, one update at a time. It takes no lock of its own;
// the operations it calls take theirs and none is held across a Bot API
// request or a host call.
#pragma once

#include "base/context.h"
#include "base/json.h"
#include "telegram/plugin.h"

namespace telegram {

// Handles one callback query (a Telegram CallbackQuery object). A press
// without a chat, or from a chat outside a non-empty allow-list, is dropped
// without an answer. `ctx` is the poll context.
void handleCallback(Plugin& p, const base::Ctx& ctx, const base::Json& query);

}  // namespace telegram
