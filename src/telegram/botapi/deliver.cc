/*
 * Sends Bot API requests under a deliveryPolicy, repeating them after flood limits, failed
 * connections and refused HTML. The retry loop in deliver() knows nothing of the payload;
 * deliverText and deliverUpload wrap one API call in it and add the plain-text second round. Long
 * texts are first cut by textPieces and then go through deliverText piece by piece. The flood
 * holds in the policy are the state shared between deliveries: a 429 seen by one makes later ones
 * for the same chat wait.
 */
#include "telegram/botapi/deliver.h"

#include "telegram/botapi/api.h"
#include "telegram/botapi/http_client.h"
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

// Notes a 429 for the policy's chat; its wait, zero when `err` is none.
std::chrono::seconds noteFlood(const deliveryPolicy& policy, const Error& err) {
  // Zero or less means the error carries no wait, which deliver() takes as "not a flood error".
  int64_t seconds = retryAfterOf(err);
  if (seconds <= 0) return std::chrono::seconds(0);
  if (policy.floods && !policy.chatID.empty() &&
      policy.floods->hold(policy.chatID, std::chrono::seconds(seconds))) {
    logOf(policy).warn("telegram.flood_hold", {{"chat_id", policy.chatID}, {"retry_after", seconds}});
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Error deliver(const base::Ctx& ctx, const deliveryPolicy& policy, const std::function<Error()>& attempt) {
  // Unsent retries and flood tries are counted apart, so a failed connection does not use up a
  // flood try.
  int unsent = 0;
  Error err;
  for (int floodTry = 1;;) {
    if (policy.waitOutFlood && policy.floods && !policy.chatID.empty()) {
      auto rest = policy.floods->remaining(policy.chatID);
      // On the first pass `err` is still empty, so even with an ended context the attempt is made
      // and supplies the error to report.
      if (!waited(ctx, rest) && err) return err;  // cut short: report the 429 that caused the hold
    }
    if (ctx->done() && err) return err;
    err = attempt();
    if (!err) return err;
    if (is(err, ErrNotSent()) && unsent < policy.unsentRetries) {
      ++unsent;
      if (!waited(ctx, policy.connectRetryDelay)) return err;
      continue;
    }
    auto wait = noteFlood(policy, err);
    // With floodTries = 3, the first and second 429 raise floodTry to 2 and 3, and the third is
    // returned because 3 >= 3.
    if (wait.count() == 0 || !policy.waitOutFlood || floodTry >= policy.floodTries) return err;
    ++floodTry;
    // Without holds to consult, the wait happens here.
    if ((!policy.floods || policy.chatID.empty()) && !waited(ctx, wait)) return err;
  }
}

bool isHTMLRejected(const Error& err) {
  return err && err.message().find("can't parse entities") != std::string::npos;
}

namespace {

// The handle for one delivery: its outbox waits out holds only when the
// policy does.
botAPI paced(const botAPI& api, const deliveryPolicy& policy) {
  // Both the handle and the policy must allow waiting; either one can turn it off. The caller's
  // handle is left as it was, since a copy is changed.
  botAPI out = api;
  out.waitOutFlood = api.waitOutFlood && policy.waitOutFlood;
  return out;
}

// Logs the refusal and says whether the request goes again as plain text.
bool fallBackToPlain(const deliveryPolicy& policy, const Error& err, const std::string& parseMode) {
  // Only the exact mode "HTML" qualifies, so a second round, which has no parse_mode, cannot lead
  // to a third.
  if (!policy.plainFallback || parseMode != "HTML" || !isHTMLRejected(err)) return false;
  logOf(policy).warn("telegram.html_rejected", {{"chat_id", policy.chatID}, {"error", err}});
  return true;
}

}  // namespace

base::Result<Json> deliverText(const base::Ctx& ctx, const botAPI& apiIn, const deliveryPolicy& policy,
                               std::string_view method, Json payload, std::string_view textKey) {
  const botAPI api = paced(apiIn, policy);
  // Captures `payload` by reference, so the edits below are what the second call sends. That call
  // is a new delivery with its full number of tries.
  auto once = [&] {
    return deliverResult<Json>(ctx, policy, [&] { return telegramCall(ctx, api, method, payload); });
  };
  auto result = once();
  if (result || !fallBackToPlain(policy, result.error(), base::toString(base::member(payload, "parse_mode")))) {
    return result;
  }
  std::string key(textKey);
  payload[key] = htmlToPlainText(base::toString(payload[key]));
  payload.erase("parse_mode");
  return once();
}

base::Result<Json> deliverUpload(const base::Ctx& ctx, const botAPI& apiIn, const deliveryPolicy& policy,
                                 std::string_view method, std::map<std::string, std::string> fields,
                                 std::string_view fileField, std::string_view filePath) {
  const botAPI api = paced(apiIn, policy);
  auto once = [&] {
    return deliverResult<Json>(ctx, policy, [&]() -> base::Result<Json> {
      Json result;
      if (Error err = callTelegramMultipart(ctx, api, method, fields, fileField, filePath, &result)) {
        return base::fail(err);
      }
      return result;
    });
  };
  auto result = once();
  auto mode = fields.find("parse_mode");
  if (result || mode == fields.end() || !fallBackToPlain(policy, result.error(), mode->second)) return result;
  // Must go together with removing parse_mode: the reduced caption would otherwise be parsed as
  // markup again.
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
  // A text that fits is returned as it came, without the round trip through escaping. The limit is
  // applied to the escaped length, so a text full of escaped characters may be cut earlier than
  // its own length suggests.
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

// Each piece is sent after the previous one succeeded, which keeps them in order. After a failure
// `results` still holds what was already sent, so repeating the whole call would send those pieces
// twice. No pieces give empty results and no error.
sentPieces sendPieces(const base::Ctx& ctx, const botAPI& api, const deliveryPolicy& policy,
                      const std::string& chatID, const std::vector<std::string>& pieces,
                      const std::string& parseMode, const Json& keyboard) {
  sentPieces out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Json payload = {{"chat_id", chatID}, {"text", pieces[i]}};
    if (!parseMode.empty()) payload["parse_mode"] = parseMode;
    // Of three pieces, the one with i = 2 gets the keyboard; if an earlier piece fails, the
    // keyboard is not sent.
    if (!keyboard.is_null() && i + 1 == pieces.size()) payload["reply_markup"] = keyboard;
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
