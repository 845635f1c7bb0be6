/*
 * Runs a Bot API request until it succeeds, meets a final error or runs out of time. The loop is
 * in deliver; deliverText and deliverUpload reach it through deliverResult and run it a second
 * time, as plain text, when Telegram refuses the HTML. sendLongText cuts a text with textPieces
 * and hands the pieces to sendPieces, which sends them one by one through deliverText. Deliveries
 * share the flood holds their policies point to, and the mutex-guarded default timings, which a
 * policy copies when it is made.
 */
#include "telegram/outbound/deliver.h"

#include <mutex>

#include "telegram/outbound/api.h"
#include "telegram/outbound/http_client.h"
#include "telegram/text/html_escape.h"
#include "telegram/text/html_split.h"

namespace telegram {
namespace {

using base::Error;
using base::Json;

const base::Logger& logOf(const deliveryPolicy& policy) {
  // Never destroyed: detached tasks may log while the process exits.
  static const base::Logger& fallback = *new base::Logger(
      base::processLogger().with({{"component", "plugin.telegram-bot"}, {"mode", "external"}}));
  return policy.log ? *policy.log : fallback;
}

// Waits `d` unless the context ends first; true when the wait ran out.
bool waited(const base::Ctx& ctx, std::chrono::steady_clock::duration d) {
  return d <= std::chrono::steady_clock::duration::zero() || !ctx->waitFor(d);
}

// Notes a 429 for the policy's chat; the wait it asks for, zero when `err`
// is none.
std::chrono::seconds noteFlood(const deliveryPolicy& policy, const Error& err) {
  // Zero or less means the error asks for no wait, so deliver goes on to its transient-fault
  // check.
  int64_t seconds = retryAfterOf(err);
  if (seconds <= 0) return std::chrono::seconds(0);
  if (policy.floods && !policy.chatID.empty() &&
      policy.floods->hold(policy.chatID, floodHoldFor(seconds))) {
    logOf(policy).warn("telegram.flood_hold", {{"chat_id", policy.chatID}, {"retry_after", seconds}});
  }
  // The wait as Telegram gave it, not the floodHoldFor value: deliver compares this one with its
  // deadline.
  return std::chrono::seconds(seconds);
}


std::mutex timingsMu;
retryTimings timingsNow;  // guarded by timingsMu

}  // namespace

retryTimings currentRetryTimings() {
  std::lock_guard lk(timingsMu);
  return timingsNow;
}

// A deliveryPolicy made earlier keeps the timings it copied; answerContext reads the new ones at
// its next call.
void setRetryTimingsForTest(const retryTimings& timings) {
  std::lock_guard lk(timingsMu);
  timingsNow = timings;
}

std::chrono::milliseconds retryPause(const retryTimings& timings, int n) {
  auto pause = timings.firstPause;
  // With the defaults, n = 0 gives 500 ms, n = 3 gives 4 s, and n = 5 or more gives 16 s. Doubling
  // stops once the maximum is reached, so a large n cannot overflow; the min below trims a last
  // doubling that overshot it.
  for (int i = 0; i < n && pause < timings.maxPause; ++i) pause *= 2;
  return std::min(pause, timings.maxPause);
}

base::Ctx answerContext(const base::Ctx& ctx) {
  // A null context is replaced by the background one, so callers may pass none.
  return base::Context::withTimeout(ctx ? ctx : base::Context::background(), currentRetryTimings().bound);
}

bool endedByContext(const Error& err) {
  return base::is(err, base::ErrDeadlineExceeded()) || base::is(err, base::ErrCanceled());
}

bool isTransientFault(const Error& err) {
  return base::is(err, ErrServerFault()) || base::is(err, ErrNotSent()) || base::is(err, ErrTransferBroken());
}

bool beyondDeadline(const base::Ctx& ctx, std::chrono::steady_clock::duration d) {
  auto deadline = ctx->deadline();
  // A context without a deadline is never beyond it. deliver asks this before each wait, so that a
  // wait which cannot finish in time fails at once instead of blocking until the deadline.
  return deadline && std::chrono::steady_clock::now() + d > *deadline;
}

Error deliver(const base::Ctx& outer, const deliveryPolicy& policy, const attemptFn& attempt) {
  const base::Ctx ctx = base::Context::withTimeout(outer, policy.timings.bound);
  const bool keepsHolds = policy.floods && !policy.chatID.empty();
  Error answer;  // the last error a try ended with, for a try cut short by the deadline
  // Counts only transient faults, as floodTry counts only 429s: neither uses up the other's
  // allowance.
  int pauses = 0;
  for (int floodTry = 1;;) {
    if (policy.waitOutFlood && keepsHolds) {
      auto rest = policy.floods->remaining(policy.chatID);
      if (rest > std::chrono::steady_clock::duration::zero() && beyondDeadline(ctx, rest)) {
        return answer ? answer : heldChatError(rest);
      }
      // A wait cut short with no earlier answer falls through to the attempt, so the error then
      // comes from the attempt itself.
      if (!waited(ctx, rest) && answer) return answer;  // cut short: report the answer that caused the hold
    }
    if (ctx->done() && answer) return answer;
    Error err = attempt(ctx);
    if (!err) return err;
    // An attempt ended by the context says nothing about the request, so an earlier answer is
    // preferred when there is one.
    if (ctx->done() && endedByContext(err)) return answer ? answer : err;
    answer = err;
    if (auto wait = noteFlood(policy, err); wait.count() > 0) {
      // With floodTries = 3 the first and second 429 are waited out and the third is returned.
      if (!policy.waitOutFlood || floodTry >= policy.floodTries || beyondDeadline(ctx, wait)) return err;
      ++floodTry;
      // Without holds to consult, the wait happens here.
      if (!keepsHolds && !waited(ctx, floodHoldFor(wait.count()))) return err;
      // The hold just noted is waited out at the top of the loop, where a hold set meanwhile by
      // another delivery to the same chat counts too.
      continue;
    }
    if (!policy.retryTransient || !isTransientFault(err)) return err;
    auto pause = retryPause(policy.timings, pauses++);
    // The pauses grow 0.5, 1, 2, 4, 8, 16 s (31.5 s in all) and then stay at 16 s. If tries fail
    // instantly under the 3 minute bound, nine more pauses fit (175.5 s), and the sixteenth
    // failure is returned because another 16 s would pass the deadline.
    if (beyondDeadline(ctx, pause) || !waited(ctx, pause)) return err;
  }
}

bool isHTMLRejected(const Error& err) {
  return err && err.message().find("can't parse entities") != std::string::npos;
}

namespace {

// The handle for one delivery: its outbox waits out holds only when the
// policy does.
botAPI paced(const botAPI& api, const deliveryPolicy& policy) {
  botAPI out = api;
  // The policy can only switch waiting off: a handle that already has it off keeps it off.
  out.waitOutFlood = api.waitOutFlood && policy.waitOutFlood;
  return out;
}

// Logs the refusal and says whether the request goes again as plain text.
bool fallBackToPlain(const deliveryPolicy& policy, const Error& err, const std::string& parseMode) {
  // The checks come before the warning, so it is logged only when a plain-text resend follows.
  if (!policy.plainFallback || parseMode != "HTML" || !isHTMLRejected(err)) return false;
  logOf(policy).warn("telegram.html_rejected", {{"chat_id", policy.chatID}, {"error", err}});
  return true;
}

}  // namespace

base::Result<Json> deliverText(const base::Ctx& ctx, const botAPI& apiIn, const deliveryPolicy& policy,
                               std::string_view method, Json payload, std::string_view textKey) {
  const botAPI api = paced(apiIn, policy);
  // Captures the payload by reference, so the second call sends the changed payload. Each call is
  // a new deliver run with its own try counters.
  auto once = [&] {
    return deliverResult<Json>(ctx, policy, [&](const base::Ctx& c) { return telegramCall(c, api, method, payload); });
  };
  auto result = once();
  if (result || !fallBackToPlain(policy, result.error(), base::toString(base::member(payload, "parse_mode")))) {
    return result;
  }
  std::string key(textKey);
  // The tags must go together with parse_mode: without the mode Telegram would show them as
  // literal text.
  payload[key] = htmlToPlainText(base::toString(payload[key]));
  payload.erase("parse_mode");
  return once();
}

base::Result<Json> deliverUpload(const base::Ctx& ctx, const botAPI& apiIn, const deliveryPolicy& policy,
                                 std::string_view method, std::map<std::string, std::string> fields,
                                 std::string_view fileField, std::string_view filePath) {
  const botAPI api = paced(apiIn, policy);
  auto once = [&] {
    return deliverResult<Json>(ctx, policy, [&](const base::Ctx& c) -> base::Result<Json> {
      Json result;
      if (Error err = callTelegramMultipart(c, api, method, fields, fileField, filePath, &result)) {
        return base::fail(err);
      }
      return result;
    });
  };
  auto result = once();
  auto mode = fields.find("parse_mode");
  // The iterator must be read here, before the erase below invalidates it.
  if (result || mode == fields.end() || !fallBackToPlain(policy, result.error(), mode->second)) return result;
  fields["caption"] = htmlToPlainText(fields["caption"]);
  fields.erase("parse_mode");
  return once();
}

std::vector<std::string> textPieces(const std::string& text, const std::string& parseMode, size_t limit) {
  if (parseMode == "HTML") {
    if (telegramTextLength(text) <= limit) return {text};
    return splitTelegramHTML(text, limit);
  }
  // Plain text: escaped, it is HTML without tags; its pieces come back
  // unescaped.
  std::string escaped = telegramHTMLEscape(text);
  if (telegramTextLength(escaped) <= limit) return {text};
  std::vector<std::string> pieces = splitTelegramHTML(escaped, limit);
  for (auto& piece : pieces) piece = htmlToPlainText(piece);
  return pieces;
}

sentPieces sendLongText(const base::Ctx& ctx, const botAPI& api, const deliveryPolicy& policy,
                        const std::string& chatID, const std::string& text, const std::string& parseMode,
                        const Json& keyboard) {
  return sendPieces(ctx, api, policy, chatID, textPieces(text, parseMode), parseMode, keyboard);
}

sentPieces sendPieces(const base::Ctx& ctx, const botAPI& api, const deliveryPolicy& policy,
                      const std::string& chatID, const std::vector<std::string>& pieces,
                      const std::string& parseMode, const Json& keyboard) {
  // An empty list of pieces sends nothing and returns no error. If the second of three pieces
  // fails, results holds one entry and the keyboard is never sent, because it belongs to the
  // third.
  sentPieces out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Json payload = {{"chat_id", chatID}, {"text", pieces[i]}};
    if (!parseMode.empty()) payload["parse_mode"] = parseMode;
    if (!keyboard.is_null() && i + 1 == pieces.size()) payload["reply_markup"] = keyboard;
    // The plain-text fallback works per piece: one refused piece goes out plain while the others
    // keep their formatting.
    auto sent = deliverText(ctx, api, policy, "sendMessage", std::move(payload));
    if (!sent) {
      out.err = sent.error();
      break;
    }
    out.results.push_back(std::move(*sent));
  }
  return out;
}

}  // namespace telegram
