// Delivery of the agent's transmissions to Telegram chats, part by part.
//
// A message from a chain other than the chat's bound chain and the main chain
// ("source_chain_id" in the metadata) reaches the chat only when the chat
// accepts other chains; its text parts then carry a button that switches the
// chat to that chain. Every problem is reported inside the SendResult; the
// functions never fail as calls.
//
// Thread-safety: deliveries run concurrently on request tasks; each works on
// its own copy of the configuration and client and takes no lock across a
// Bot API request or host call.
#pragma once

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "pluginsdk/records.h"
#include "telegram/plugin.h"

namespace telegram {

// Delivers `message` to the target's chat; see the file comment.
pluginsdk::SendResult sendMessageFull(Plugin& p, const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                                      const pluginsdk::UnifiedMessage& message);

// Sends one part by its "type"; the sent message's id as decimal text, empty
// for a skipped part or when Telegram gave no id.
[[nodiscard]] base::Result<std::string> sendPart(const base::Ctx& ctx, const apiSnapshot& snap,
                                                 const std::string& chatID, const pluginsdk::UnifiedMessage& message,
                                                 const base::Json& part);

// Sends a media part under `field` ("photo", "document", ...) from the first
// non-empty of its "file_id", "url", "file_path"; empty id without a source.
[[nodiscard]] base::Result<std::string> sendMediaPart(const base::Ctx& ctx, const apiSnapshot& snap,
                                                      const std::string& chatID, const base::Json& part,
                                                      const std::string& field, const base::Json& metadata);

}  // namespace telegram
