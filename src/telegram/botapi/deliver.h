// Delivery of one Bot API request that sends or edits a message, with the
// plugin's rules for when to try again:
//   - 429 with a retry_after: the chat is held (floodHolds) for that long,
//     the request waits it out within its context and goes again, up to
//     `floodTries` tries in all. A wait cut short by the context ends the
//     delivery with Telegram's 429 error. With `waitOutFlood` false the 429
//     comes back at once after the hold was noted (the poll task never
//     waits; its callers retry from a task of their own).
//   - a chat already held: the request first waits out the rest of the hold
//     (only with `waitOutFlood`), so one chat's sends queue up behind its
//     hold while other chats go on.
//   - a failure before any byte was sent (ErrNotSent): one more try after
//     `connectRetryDelay`. Anything that may have reached Telegram is never
//     sent twice.
//   - 400 "can't parse entities" to a text sent with parse_mode "HTML"
//     (deliverText): the same text once more as plain text without a parse
//     mode, with one Warn "telegram.html_rejected".
//
// With an outbox on the handle (outbox.h) every attempt waits for the chat's
// turn; answers and panel calls then wait out a 429 inside the outbox for as
// long as the context allows (with `waitOutFlood` false the 429 comes back
// at once), so the tries above are seldom reached.
//
// Stateless apart from the holds it is given; safe from any task. No lock is
// held while it waits or sends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "telegram/botapi/bot_api.h"
#include "telegram/botapi/flood_hold.h"

namespace telegram {

struct deliveryPolicy {
  floodHolds* floods = nullptr;     // the plugin's holds; null: none kept
  std::string chatID;               // the chat the request goes to
  const base::Logger* log = nullptr;  // for the plugin's Warn lines; null: the process logger
  int floodTries = 3;
  bool waitOutFlood = true;
  int unsentRetries = 1;  // tries added for failures before any byte was sent
  std::chrono::milliseconds connectRetryDelay{1000};
  bool plainFallback = true;  // deliverText/deliverUpload: resend refused HTML as plain text
};

// One request exactly as before these rules: no waits, no second tries.
inline deliveryPolicy singleTry() {
  deliveryPolicy p;
  p.floodTries = 1;
  p.waitOutFlood = false;
  p.unsentRetries = 0;
  p.plainFallback = false;
  return p;
}

// Runs `attempt` (one request) under `policy`; the last attempt's error.
[[nodiscard]] base::Error deliver(const base::Ctx& ctx, const deliveryPolicy& policy,
                                  const std::function<base::Error()>& attempt);

// The same for a request that yields a value.
template <class T>
[[nodiscard]] base::Result<T> deliverResult(const base::Ctx& ctx, const deliveryPolicy& policy,
                                            const std::function<base::Result<T>()>& attempt) {
  base::Result<T> last = base::fail(base::Error("not attempted"));
  base::Error err = deliver(ctx, policy, [&]() -> base::Error {
    last = attempt();
    return last ? base::Error() : last.error();
  });
  (void)err;
  return last;
}

// True for Telegram's refusal of a text's markup (400 "can't parse entities").
bool isHTMLRejected(const base::Error& err);

// A JSON send or edit whose `textKey` member ("text" or "caption") is
// formatted by "parse_mode". On a markup refusal of an HTML text it goes once
// more with that member reduced to plain text (htmlToPlainText) and without
// "parse_mode". The method's result.
[[nodiscard]] base::Result<base::Json> deliverText(const base::Ctx& ctx, const botAPI& api,
                                                   const deliveryPolicy& policy, std::string_view method,
                                                   base::Json payload, std::string_view textKey = "text");

// The same for a multipart upload with a "caption" form field.
[[nodiscard]] base::Result<base::Json> deliverUpload(const base::Ctx& ctx, const botAPI& api,
                                                     const deliveryPolicy& policy, std::string_view method,
                                                     std::map<std::string, std::string> fields,
                                                     std::string_view fileField, std::string_view filePath);

// A converted text cut to Telegram's message limit: the text itself when it
// fits (or is blank), else the pieces of splitTelegramHTML. A text without a
// parse mode is measured and cut as plain text.
std::vector<std::string> textPieces(const std::string& text, const std::string& parseMode,
                                    size_t limit = 4096);

// Sends a converted text as one "sendMessage" per piece (textPieces), in
// order, each under `policy` (deliverText); `keyboard` (null: none) goes on
// the last piece. A text that fits goes out as exactly one request:
// "chat_id", "text", "parse_mode" when not empty, "reply_markup" when given.
// `results` holds the sent messages' results in order; the error is that of
// the piece that failed (later pieces are not attempted). sendPieces sends
// pieces already cut.
struct sentPieces {
  std::vector<base::Json> results;
  base::Error err;
};
sentPieces sendPieces(const base::Ctx& ctx, const botAPI& api, const deliveryPolicy& policy,
                      const std::string& chatID, const std::vector<std::string>& pieces,
                      const std::string& parseMode, const base::Json& keyboard);
sentPieces sendLongText(const base::Ctx& ctx, const botAPI& api, const deliveryPolicy& policy,
                        const std::string& chatID, const std::string& text, const std::string& parseMode,
                        const base::Json& keyboard);

}  // namespace telegram
