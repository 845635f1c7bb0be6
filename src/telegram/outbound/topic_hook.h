// The forum topic of outgoing calls, added in one place: callTelegramJSON and
// callTelegramMultipart hand every call to these hooks first.
//
// A "send..." call (sendMessage, the media senders, sendMediaGroup,
// sendChatAction, sendMessageDraft, ...) gets "message_thread_id" when its
// topic is known and is not General: the handle's explicit `threadID` wins,
// else the chat's latest topic from the handle's topic memory. Edits,
// deletes and every other method go out unchanged, as does a call that
// already names a thread. When Telegram answers "message thread not found"
// (the topic was deleted or closed), the call is made once more without a
// topic and the chat's remembered topic is forgotten.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "telegram/outbound/bot_api.h"

namespace telegram {

// The topic a call of `method` into `chatID` goes to; nullopt for none.
std::optional<int64_t> topicForCall(const botAPI& api, std::string_view method, const std::string& chatID);

// True for Telegram's refusal of an unknown, deleted or closed topic.
bool isThreadNotFound(const base::Error& err);

// Makes the JSON call in its topic and answers for it; nullopt when the call
// needs no topic and goes out as given.
std::optional<base::Error> callInTopic(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                                       const base::Json& payload, base::Json* result);

// The same for a multipart upload.
std::optional<base::Error> uploadInTopic(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                                         const std::map<std::string, std::string>& fields,
                                         std::string_view fileField, std::string_view filePath,
                                         base::Json* result);

}  // namespace telegram
