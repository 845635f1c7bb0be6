// Tool calls and results of a thought chain, broadcast into the chats that
// follow the chain: one message per call, edited in place to show the
// result, deleted after a short delay (45 s for a call still waiting for
// its result, 30 s after the result was edited in, 12 s for a call or a
// result without a call to match). The "send_message" tool is never shown.
//
// Tool message table: streamingState::toolMsgs, key call id + ":" + chat id
// (toolMessageKey), guarded by streamingState::mu; each record's fields by
// its own mu, taken after streamingState::mu. Neither lock is held across a
// Telegram call.
//
// Thread-safety: broadcastToolEvent runs on the node event task (events in
// order, so a call is handled before its result); the deletion timers run
// on tasks of their own.
#pragma once

#include <string>

#include "base/json.h"
#include "telegram/plugin.h"

namespace telegram {

// call id + ":" + chat id.
[[nodiscard]] std::string toolMessageKey(const std::string& callID, const std::string& chatID);

// Broadcasts a "tool_call" or "tool_result" node of chain `chainID`.
void broadcastToolEvent(Plugin& p, const std::string& chainID, const std::string& nodeType,
                        const base::Json& data);

}  // namespace telegram
