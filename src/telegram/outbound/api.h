// The Bot API transport: method and file URLs, JSON and multipart calls, the
// decoding of the API's response envelope, media sends and file downloads.
//
// Every function is stateless and safe to call from many threads at once: it
// takes the context and a botAPI handle (client, API base URL, token). A
// handle without a client fails with "bot not initialized". The token is part
// of every URL; no error text made here carries it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "telegram/outbound/bot_api.h"
#include "telegram/outbound/http_client.h"

namespace telegram {

// apiBase without trailing "/", then "/bot<token>/<method>".
std::string telegramMethodURL(std::string_view apiBase, std::string_view token,
                              std::string_view method);
// apiBase without trailing "/", then "/file/bot<token>/" and the file path
// without leading "/", each of its segments percent-encoded.
std::string telegramFileURL(std::string_view apiBase, std::string_view token,
                            std::string_view filePath);

// Deepest nesting accepted in a Bot API answer. Telegram's objects nest a
// few dozen levels at most; the limit keeps the copies and dumps of a decoded
// update (which recurse once per level) far from the end of a thread's stack.
inline constexpr size_t kMaxBotAPIDepth = 512;

// The identity carried (as a cause, text unchanged) by an answer that is a
// server's fault rather than Telegram's verdict on the request: a status of
// 500 or more, or a body that is no Bot API answer at all (a proxy's error
// page). Such a request is worth trying again; is(err, ErrServerFault()).
const base::Error& ErrServerFault();

// Decodes a Bot API answer, leniently (base::parseJSONLenient: invalid UTF-8
// and lone surrogates become U+FFFD, numbers beyond a double become null;
// nesting deeper than kMaxBotAPIDepth is refused). On success with a
// "result" that is present and not null, moves it into `*result` when
// `result` is given. Failures:
// "telegram response %d: %w" (no valid envelope), "telegram api error %d: %s"
// and "telegram api error: %s" (the call failed). A body that is not JSON
// never shows the parser's complaint: with a status of 400 or more it reads
// as "telegram api error %d: %s" with the status and its reason phrase
// ("telegram api error 502: Bad Gateway"), below that as
// "telegram response %d: answer is not JSON". A 429's retry_after is
// clamped (retryAfterSeconds) before it is written into the text.
[[nodiscard]] base::Error decodeTelegramResponse(const HttpResponse& resp, base::Json* result);

// The HTTP request of a JSON call, as callTelegramJSON makes it before its
// topic and its pacing: registered secrets redacted from the body; fails
// for a value JSON cannot carry and for a handle without a client.
[[nodiscard]] base::Result<HttpRequest> telegramJSONRequest(const botAPI& api, std::string_view method,
                                                            const base::Json& payload);
// The same for a multipart upload (the file read whole now).
[[nodiscard]] base::Result<HttpRequest> telegramUploadRequest(const botAPI& api, std::string_view method,
                                                              const std::map<std::string, std::string>& fields,
                                                              std::string_view fileField, std::string_view filePath);
// decodeTelegramResponse with the handle's token redacted from its error.
[[nodiscard]] base::Error decodeTelegramAnswer(const botAPI& api, const HttpResponse& resp, base::Json* result);

// POSTs `payload` as JSON to the method; the result goes to `*result` when
// given. Transport errors come back unchanged.
[[nodiscard]] base::Error callTelegramJSON(const base::Ctx& ctx, const botAPI& api,
                                           std::string_view method, const base::Json& payload,
                                           base::Json* result);

// POSTs a multipart/form-data body: one part per field, then the file at
// `filePath` (read whole before anything is sent) under `fileField`.
[[nodiscard]] base::Error callTelegramMultipart(
    const base::Ctx& ctx, const botAPI& api, std::string_view method,
    const std::map<std::string, std::string>& fields, std::string_view fileField,
    std::string_view filePath, base::Json* result);

// The method's result (null when absent).
[[nodiscard]] base::Result<base::Json> telegramCall(const base::Ctx& ctx, const botAPI& api,
                                                    std::string_view method,
                                                    const base::Json& payload);
// The method's result as a JSON object (empty when absent); fails when the
// result is no object.
[[nodiscard]] base::Result<base::Json> telegramCallMap(const base::Ctx& ctx, const botAPI& api,
                                                       std::string_view method,
                                                       const base::Json& payload);

// The one member of a sent message that the plugin reads.
struct telegramSentMessage {
  int64_t MessageID = 0;  // "message_id"
};
// Decodes a sent message from a method's result (null gives 0).
[[nodiscard]] base::Result<telegramSentMessage> decodeSentMessage(const base::Json& result);

// Send methods: the sent message's id as decimal text, empty when Telegram
// reported none.
[[nodiscard]] base::Result<std::string> callSend(const base::Ctx& ctx, const botAPI& api,
                                                 std::string_view method,
                                                 const base::Json& payload);
[[nodiscard]] base::Result<std::string> callSendMultipart(
    const base::Ctx& ctx, const botAPI& api, std::string_view method,
    const std::map<std::string, std::string>& fields, std::string_view fileField,
    std::string_view filePath);

// Where a media item comes from: a Telegram file id, a URL that Telegram
// fetches, or a local file to upload (the first non-empty wins, in that order).
struct mediaSource {
  std::string Field;  // the Bot API parameter: "photo", "document", ...
  std::string FileID;
  std::string URL;
  std::string FilePath;

  bool empty() const;
};

// Sends a media item by reference (file id or URL, as JSON) or by upload
// (multipart). A non-empty caption is converted once with outboundText
// (no explicit format, the metadata, the outbound mode).
[[nodiscard]] base::Result<std::string> sendMedia(
    const base::Ctx& ctx, const botAPI& api, std::string_view method, const std::string& chatID,
    const std::string& outboundMode, const mediaSource& src, const std::string& caption,
    const base::Json& metadata);

// sendMedia with the caption already converted (`parseMode` empty: plain),
// sent under `policy` (deliver.h). sendMedia uses singleTry().
struct deliveryPolicy;
[[nodiscard]] base::Result<std::string> sendPreparedMedia(
    const base::Ctx& ctx, const botAPI& api, std::string_view method, const std::string& chatID,
    const mediaSource& src, const std::string& caption, const std::string& parseMode,
    const deliveryPolicy& policy);

// Downloads a Telegram file to `localPath`. The body goes to a temporary file
// next to the target, unique to this download, which is renamed to the target
// once complete; on failure nothing is left behind. Any answer other than
// 2xx (a redirect too) fails with "telegram file download %d: %s" and
// stores nothing.
[[nodiscard]] base::Error downloadTelegramFile(const base::Ctx& ctx, const botAPI& api,
                                               std::string_view remotePath,
                                               const std::string& localPath);

}  // namespace telegram
