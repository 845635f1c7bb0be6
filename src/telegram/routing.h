// Reply routing: a bounded in-memory registry from sent messages to the
// chains that produced them, and the routing hint of perception records.
//
// Thread-safety: registrations come from many tasks, lookups from the poll
// task. The registry is the plugin's message room (`Plugin::messages`,
// rooms.h): msgMu guards its tables; lookups hold it shared, a registration
// (with its trim) holds it exclusively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "telegram/chat/chains.h"
#include "telegram/plugin.h"

namespace telegram {

// "chat:message", e.g. "-42:1234".
std::string messageKey(const std::string& chatID, const std::string& messageID);

// Records that `messageID` in the chat was produced by `chainID`. Does
// nothing with an empty chat id, a message id of 0 or less or an empty chain
// id. A later registration of the same message replaces the earlier one.
void registerMsg(Plugin& p, const std::string& chatID, int64_t messageID,
                 const std::string& chainID);

// Records that a reply to `messageID`, a message a person sent (one of an
// album), goes to `chainID`. Kept apart from the sent messages, in a table
// of the same bounds.
void registerReceived(Plugin& p, const std::string& chatID, int64_t messageID, const std::string& chainID);

// The chain that produced the message (decimal id text); empty when unknown.
std::string lookupMsgChain(Plugin& p, const std::string& chatID, const std::string& messageID);

// Adds "routing_hint" {"target_chain_id"} to a perception record: the chain
// of the replied-to message ("reply_to") when the registry knows it (then
// also "reply_context" {"chain_id"}), else the chain bound to the chat.
// Returns the chat's bound chain when it asked the host for it (empty when
// the lookup failed or found none), so that the caller need not ask again;
// nullopt when it did not ask.
std::optional<std::string> injectRoutingHint(Plugin& p, const base::Ctx& ctx, const std::string& chatID,
                                             base::Json& record);
// Its first half, which asks nobody: sets the hint from the replied-to
// message's chain when the registry knows it (with `sentOnly`, only when the
// bot sent it). True when it did.
bool routeReply(Plugin& p, const std::string& chatID, base::Json& record, bool sentOnly = false);
// Its second half: the hint for the chat's bound chain, when bound.
void setBoundHint(base::Json& record, const boundChain& bound);

}  // namespace telegram
