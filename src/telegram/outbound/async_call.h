// Bot API calls that do not wait: the request goes to the client's HTTP
// engine and `done` gets the outcome on the engine's thread, so it must not
// block (hand anything that may to a task). No outbox and no delivery rule
// applies here: the caller paces the call (Outbox::submit) and decides on
// further tries. A send into a chat gets its topic as callTelegramJSON
// gives it (topic_hook.h), and goes once more without it after "message
// thread not found". No error text carries the token.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "telegram/outbound/bot_api.h"

namespace telegram {

using CallDone = std::function<void(base::Result<base::Json>)>;

// POSTs `payload` as JSON; `done` gets the method's result (null when
// absent).
void callTelegramAsync(const base::Ctx& ctx, const botAPI& api, std::string method, base::Json payload,
                       CallDone done);

// A multipart upload of the file at `filePath` under `fileField`, with one
// form field per entry of `fields`. The file is read on the calling thread.
void uploadTelegramAsync(const base::Ctx& ctx, const botAPI& api, std::string method,
                         std::map<std::string, std::string> fields, std::string fileField, std::string filePath,
                         CallDone done);

}  // namespace telegram
