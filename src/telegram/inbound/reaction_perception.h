// Reactions to the bot's own messages as perceptions: with "reaction_feedback"
// on, a "message_reaction" update on a message the bot sent for a chain (the
// reply registry knows it) becomes a record of type "reaction", routed to
// that chain as a reply to the message would be.
//
// The builders are pure functions of the decoded update (mistyped or
// missing members never fail; reaction lists are bounded) and safe on any
// thread. reactionPerception reads the configuration through snapshot() and
// the registry under its own lock; it asks nobody and never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "telegram/plugin.h"

namespace telegram {

// The update member that carries a reaction.
inline constexpr const char* kReactionUpdateKind = "message_reaction";
// How many entries of a reaction list are looked at.
inline constexpr size_t kMaxReactionEntries = 100;
// The longest emoji or custom emoji id taken, in bytes.
inline constexpr size_t kMaxReactionTextBytes = 64;

// The texts of a reaction list: an emoji as itself, a custom emoji as
// "custom:" + its id, a paid reaction as "paid". Only the first
// kMaxReactionEntries entries are looked at; entries that are no objects,
// of an unknown type, or whose emoji or id is no text, empty or longer than
// kMaxReactionTextBytes are skipped. Anything but a list gives none.
std::vector<std::string> reactionTexts(const base::Json& reactions);

// The record for a reaction (an update's "message_reaction" map) without
// filters or routing: "reply_to" names the reacted-to message. nullopt
// without a chat id or a message id, or when the new reaction is empty (a
// reaction taken away).
std::optional<base::Json> buildReactionPerception(const base::Json& reaction, int64_t updateID);

// What a reaction update becomes: the record with its routing hint, or
// nullopt when it makes none (the switch is off, the chat or the user is
// filtered out, the reaction was taken away, or the bot did not send the
// message for a chain). Logs the update's arrival; a record also notes the
// chat's activity.
std::optional<base::Json> reactionPerception(Plugin& p, const base::Logger& log, const base::Json& update);

}  // namespace telegram
