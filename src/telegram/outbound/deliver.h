// Delivery of one Bot API request that sends or edits a message, with the
// plugin's rules for when to try again:
//   - a transient fault: a server fault (5xx, or an answer that is not a Bot
//     API answer, ErrServerFault), a connection that could not be made
//     (ErrNotSent), or a transfer broken off by a reset or the transfer time
//     limit (ErrTransferBroken). Tried again after a growing pause (by
//     default 0.5, 1, 2, 4, 8, 16, 16, ... s) until the bound below. A
//     request whose transfer broke off may have reached Telegram: trying it
//     again may show its message twice (the price of never losing one).
//   - 429 with a retry_after: the chat is held (floodHolds, at most
//     kMaxFloodHold) for that long, the request waits it out and goes
//     again, up to `floodTries` tries in all. A retry_after beyond the bound
//     fails the delivery at once with Telegram's 429 text. With
//     `waitOutFlood` false the 429 comes back at once after the hold was
//     noted (the poll task never waits; its callers retry on a timer).
//   - a chat already held: the request first waits out the rest of the hold
//     (only with `waitOutFlood`; a hold past the bound fails at once), so
//     one chat's sends queue up behind its hold while other chats go on.
//   - 400 "can't parse entities" to a text sent with parse_mode "HTML"
//     (deliverText): the same text once more as plain text without a parse
//     mode, with one Warn "telegram.html_rejected".
//   - any other answer (4xx) is final.
//
// The bound: every delivery ends by its context's deadline, or, for a
// context without one, kAnswerBound (3 minutes) after it started; callers
// that make several requests for one answer (the pieces of a long text, the
// parts of a transmission) give them one shared deadline (answerContext).
// When it fails, the delivery's error is the last answer Telegram (or the
// transport) gave, never the deadline's own text when there was one.
//
// With an outbox on the handle (outbox.h) every attempt waits for the chat's
// turn; answers and panel calls then wait out a 429 inside the outbox until
// the deadline (with `waitOutFlood` false the 429 comes back at once), so
// the tries above are seldom reached.
//
// Stateless apart from the holds it is given; safe from any task. No lock is
// held while it waits or sends. The pauses block the calling task, as the
// transmission request's own task waits for its answer anyway.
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
#include "telegram/outbound/bot_api.h"
#include "telegram/outbound/flood_hold.h"

namespace telegram {

// The bound of an answer whose context has no deadline of its own.
inline constexpr std::chrono::minutes kAnswerBound{3};

// The pauses between tries after transient faults and the default bound.
// Process-wide; tests shorten them with setRetryTimingsForTest.
struct retryTimings {
  std::chrono::milliseconds firstPause{500};  // doubled after each try...
  std::chrono::milliseconds maxPause{16000};  // ...up to this
  std::chrono::milliseconds bound{kAnswerBound};
};
retryTimings currentRetryTimings();
// Test-only: replaces the timings (a default-made value restores them).
void setRetryTimingsForTest(const retryTimings& timings);

// The pause before try `n` + 2 (n = 0 after the first try).
std::chrono::milliseconds retryPause(const retryTimings& timings, int n);

// `ctx` bounded for one answer: its own deadline when it has one, else
// currentRetryTimings().bound from now.
base::Ctx answerContext(const base::Ctx& ctx);

// True for an error that says the context ended (cancelled or past its
// deadline) rather than what Telegram answered.
bool endedByContext(const base::Error& err);

// True for a fault worth trying again after a pause (see above).
bool isTransientFault(const base::Error& err);

// True when `ctx` cannot wait `d` before its deadline.
bool beyondDeadline(const base::Ctx& ctx, std::chrono::steady_clock::duration d);

struct deliveryPolicy {
  floodHolds* floods = nullptr;     // the plugin's holds; null: none kept
  std::string chatID;               // the chat the request goes to
  const base::Logger* log = nullptr;  // for the plugin's Warn lines; null: the process logger
  int floodTries = 3;
  bool waitOutFlood = true;
  bool retryTransient = true;  // try transient faults again after a pause
  retryTimings timings = currentRetryTimings();
  bool plainFallback = true;  // deliverText/deliverUpload: resend refused HTML as plain text
};

// One request exactly as before these rules: no waits, no second tries.
inline deliveryPolicy singleTry() {
  deliveryPolicy p;
  p.floodTries = 1;
  p.waitOutFlood = false;
  p.retryTransient = false;
  p.plainFallback = false;
  return p;
}

// The same without waits: one try, a 429 noted and returned, the plain-text
// fallback kept (the caller retries on a timer of its own).
inline deliveryPolicy oneTry() {
  deliveryPolicy p = singleTry();
  p.plainFallback = true;
  return p;
}

// Runs `attempt` (one request, made with the context it is given: the
// caller's bounded by the policy) under `policy`; the error that ended it.
using attemptFn = std::function<base::Error(const base::Ctx&)>;
[[nodiscard]] base::Error deliver(const base::Ctx& ctx, const deliveryPolicy& policy, const attemptFn& attempt);

// The same for a request that yields a value.
template <class T>
[[nodiscard]] base::Result<T> deliverResult(const base::Ctx& ctx, const deliveryPolicy& policy,
                                            const std::function<base::Result<T>(const base::Ctx&)>& attempt) {
  base::Result<T> last = base::fail(base::Error("not attempted"));
  base::Error err = deliver(ctx, policy, [&](const base::Ctx& c) -> base::Error {
    last = attempt(c);
    return last ? base::Error() : last.error();
  });
  if (err) return base::fail(err);  // the error that ended it: maybe not the last try's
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
