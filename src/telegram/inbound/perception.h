// Perception records: what the host receives for one incoming Telegram
// message (text, sender, chat, type, stable id, content parts, chat context
// and a slimmed copy of the raw message).
//
// The builders are pure functions of the decoded message (numbers are
// doubles; mistyped or missing members never fail, they are left out or fall
// back to empty values) and are safe on any thread. buildPerception adds the
// plugin's filters, media downloads and the routing hint; it runs on the
// poll task and reads the configuration only through snapshot().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "telegram/plugin.h"

namespace telegram {

// The record for a message, or nullopt when it is filtered out (chat outside
// a non-empty allow-list, ignored sender) or unusable (no chat id). Media are
// downloaded before it returns and the routing hint is set. When the hint
// asked the host for the chat's bound chain, `boundChain` (if given) gets
// that answer (empty for none or a failed lookup).
// The message is taken by value: moved in, it becomes the record's
// "raw_update" without a copy.
std::optional<base::Json> buildPerception(Plugin& p, const base::Ctx& ctx, base::Json message,
                                          int64_t updateID, bool edited,
                                          std::optional<std::string>* boundChain = nullptr);

// buildPerception's first step, which asks nobody: the record after the
// filters of `snap`'s configuration, without downloads or routing hint.
std::optional<base::Json> preparePerception(const apiSnapshot& snap, base::Json message, int64_t updateID,
                                            bool edited);

// True when the message carries a photo, a sticker or a file of some kind
// (what may need a download), false for text, location, contact or dice.
bool carriesMedia(const base::Json& message);

// The record without filters, downloads or routing; nullopt without a chat
// id. `botUsername` is the bot's own name (lower case), empty when unknown.
std::optional<base::Json> buildMessagePerception(const base::Json& message, int64_t updateID,
                                                 bool edited, const std::string& botUsername);
// The same, taking the message apart instead of copying it.
std::optional<base::Json> buildMessagePerception(base::Json&& message, int64_t updateID, bool edited,
                                                 const std::string& botUsername);

// "text", "image", "sticker", ... ("unknown" when `message` is no object).
std::string detectMessageTypeFromMap(const base::Json& message);

// The mentions of others, joined with ", ", when the message mentions people
// but not the bot; empty otherwise. Entity offsets count UTF-16 units. A
// "mention" entity longer than "@" and a 32-character user name names
// nobody and is skipped, so the result stays linear in the message.
std::string detectMentions(const base::Json& message, const std::string& botUsername);

// The content parts of a message; nullopt when there are none or only the
// text part.
std::optional<base::Json> buildContentParts(const base::Json& message, const std::string& text);

// The chat context; nullopt when `chat` is no object.
std::optional<base::Json> buildChatContext(const base::Json& chat, const base::Json& message);

// The raw data map (without the bot name and mention members).
base::Json buildRawData(const base::Json& message, int64_t updateID, bool edited);
// The same, moving the message into "raw_update" instead of copying it.
base::Json buildRawData(base::Json&& message, int64_t updateID, bool edited);

// "telegram:<chat>:<message>", with ":edited:<revision>" for edits (the edit
// date, else the current time in nanoseconds); empty without a chat id or a
// message id.
std::string nativeMessageUID(const std::string& chatID, int64_t messageID, bool edited,
                             int64_t editDate);

// Seconds since the epoch as a time; now for 0 or less (and for values too
// far from today to represent).
std::chrono::system_clock::time_point eventTimeFromUnix(int64_t seconds);

int64_t timeNowUnixNano();

}  // namespace telegram
