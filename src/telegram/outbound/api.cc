#include "telegram/outbound/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/uuid.h"
#include "telegram/outbound/deliver.h"
#include "telegram/outbound/flood_hold.h"
#include "telegram/outbound/local_file.h"
#include "telegram/outbound/topic_hook.h"
#include "telegram/outbound/pacing.h"
#include "telegram/config.h"
#include "telegram/text/markdown.h"

namespace telegram {

using base::Error;
using base::Json;
using base::Result;

namespace {

std::string_view stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Percent-encodes everything but RFC 3986's unreserved characters.
std::string escapePathSegment(std::string_view seg) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : seg) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The name of a JSON value's kind, as decoders report it.
const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error typeError(const Json& v, std::string_view into) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", kindName(v), into));
}

// A JSON number that is an integer, as int64; nullopt otherwise.
std::optional<int64_t> integerOf(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return base::toInt64(v);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The first value JSON cannot carry (NaN, infinities) inside `v`.
std::optional<std::string> unsupportedValue(const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  }
  if (v.is_structured()) {
    for (const auto& el : v) {
      if (auto bad = unsupportedValue(el)) return bad;
    }
  }
  return std::nullopt;
}

// Texts that come back from the server may echo the request URL or the
// token in some other form (see redactSecrets).
Error redactToken(const Error& err, std::string_view token) {
  if (!err || token.empty()) return err;
  std::string redacted = redactSecrets(err.message(), {std::string(token)});
  if (redacted == err.message()) return err;
  return Error(std::move(redacted));
}

// `v` with every registered secret redacted from its texts (message texts,
// captions, toasts, button labels): whatever a text was made from (a host's
// error, a chain's name), the token never reaches a chat.
Json redactedTexts(const Json& v) {
  if (v.is_string()) return base::redactRegistered(v.get<std::string>());
  if (!v.is_structured()) return v;
  Json out = v.is_object() ? Json::object() : Json::array();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (v.is_object()) {
      out[it.key()] = redactedTexts(*it);
    } else {
      out.push_back(redactedTexts(*it));
    }
  }
  return out;
}

// In a text Telegram parses as HTML, the redaction marker is written as
// text, not as a tag Telegram would refuse.
void escapeMarkerFor(const std::string& parseMode, std::string& text) {
  static const std::string kMarker = "<redacted>", kEscaped = "&lt;redacted&gt;";
  if (parseMode != "HTML") return;
  for (size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at + kEscaped.size())) {
    text.replace(at, kMarker.size(), kEscaped);
  }
}

Json redactedPayload(const Json& payload) {
  Json out = redactedTexts(payload);
  std::string mode = base::toString(base::member(payload, "parse_mode"));
  for (const char* key : {"text", "caption"}) {
    if (auto it = out.find(key); it != out.end() && it->is_string()) escapeMarkerFor(mode, it->get_ref<std::string&>());
  }
  return out;
}

const Error& errNotInitialized() {
  static const Error err("bot not initialized");
  return err;
}

HttpRequest postRequest(const botAPI& api, std::string_view method) {
  HttpRequest req;
  req.method = "POST";
  req.url = telegramMethodURL(api.base, api.token, method);
  req.secrets = {api.token};
  req.ownTurn = method == "getUpdates";
  return req;
}

Error sendAndDecode(const base::Ctx& ctx, const botAPI& api, const HttpRequest& req, Json* result) {
  auto resp = api.client->send(ctx, req);
  if (!resp) return resp.error();
  return decodeTelegramAnswer(api, *resp, result);
}

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Reads a local file for upload: confined to the allowed folders, never
// blocking, and bounded by the method's upload limit (local_file.h).
Result<std::string> readFile(const std::string& path, std::string_view method) {
  return readLocalFile(path, localFileRoots(), uploadLimitFor(method));
}

Result<std::string> messageIDText(const Json& result) {
  auto sent = decodeSentMessage(result);
  if (!sent) return base::fail(sent.error());
  return sent->MessageID == 0 ? std::string() : std::to_string(sent->MessageID);
}

// The temporary file of a download: beside the target, with a short name of
// its own, so that a target name at the file system's limit still fits and
// two downloads of one target never share it.
std::string tempPathFor(const std::string& target) {
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  return (dir / (".dl-" + base::newUUID().substr(0, 8) + ".tmp")).string();
}

// Writes a download into a temporary file and moves it into place.
class FileSink {
 public:
  explicit FileSink(std::string target) : target_(std::move(target)), temp_(tempPathFor(target_)) {}
  ~FileSink() { discard(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Error write(std::string_view chunk) {
    if (Error err = open()) return err;
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError("write", temp_, errno);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Closes the temporary file and renames it to the target.
  Error commit() {
    if (Error err = open()) return err;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errnoError("close", temp_, errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return errnoError("rename", temp_, errno);
    }
    created_ = false;
    return {};
  }

 private:
  Error open() {
    if (created_) return {};
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return errnoError("open", temp_, errno);
    created_ = true;
    return {};
  }
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (created_) ::unlink(temp_.c_str());
    created_ = false;
  }

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool created_ = false;
};

}  // namespace

std::string telegramMethodURL(std::string_view apiBase, std::string_view token,
                              std::string_view method) {
  return fmt::format("{}/bot{}/{}", stripTrailingSlashes(apiBase), token, method);
}

std::string telegramFileURL(std::string_view apiBase, std::string_view token,
                            std::string_view filePath) {
  while (!filePath.empty() && filePath.front() == '/') filePath.remove_prefix(1);
  std::string path;
  for (size_t start = 0;;) {
    size_t slash = filePath.find('/', start);
    path += escapePathSegment(filePath.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    path += '/';
    start = slash + 1;
  }
  return fmt::format("{}/file/bot{}/{}", stripTrailingSlashes(apiBase), token, path);
}

const Error& ErrServerFault() {
  static const Error* e = new Error("server fault");
  return *e;
}

namespace {

// The reason phrase of "502 Bad Gateway"; empty when the text has none.
std::string reasonOf(const std::string& statusText) {
  size_t sp = statusText.find(' ');
  return sp == std::string::npos ? std::string() : base::trimSpace(statusText.substr(sp + 1));
}

// A body that is no JSON at all: a proxy's page, a cut answer. The parser's
// own complaint says nothing to a user, so the text names the status.
Error notJSONError(const HttpResponse& resp) {
  std::string reason = reasonOf(resp.statusText);
  std::string text = resp.status >= 400 && !reason.empty()
                         ? fmt::format("telegram api error {}: {}", resp.status, reason)
                         : fmt::format("telegram response {}: answer is not JSON", resp.status);
  return Error::withCause(std::move(text), ErrServerFault());
}

// The JSON library's own complaint, not one of our "json: " texts (the
// nesting limit's).
bool isParserComplaint(const Error& err) { return !err.message().starts_with("json: "); }

// " (retry after N)" when the 429's "parameters" give a wait that the text
// does not already state as its last figure.
std::string retrySuffix(const Json& env, const std::string& message) {
  const Json& retry = base::member(base::member(env, "parameters"), "retry_after");
  if (!retry.is_number()) return {};
  int64_t seconds = retryAfterSeconds(retry.get<double>());
  if (message.find("retry after ") != std::string::npos &&
      retryAfterOf(Error("error 429: " + message)) == seconds) {
    return {};
  }
  return fmt::format(" (retry after {})", seconds);
}

}  // namespace

Error decodeTelegramResponse(const HttpResponse& resp, Json* result) {
  auto envelopeError = [&](const Error& cause) {
    Error err = Error::wrap(fmt::format("telegram response {}", resp.status), cause);
    return resp.status >= 500 ? Error::withCause(err.message(), ErrServerFault()) : err;
  };
  // Lenient: one odd value (a lone surrogate, a stray byte, 1e400) in an
  // answer spoils only itself, and nesting deeper than any Bot API object is
  // refused before it is built.
  auto parsed = base::parseJSONLenient(resp.body, kMaxBotAPIDepth);
  if (!parsed) return isParserComplaint(parsed.error()) ? notJSONError(resp) : envelopeError(parsed.error());
  Json& env = *parsed;
  if (!env.is_object() && !env.is_null()) return envelopeError(typeError(env, "a response envelope"));

  const Json& ok = base::member(env, "ok");
  const Json& description = base::member(env, "description");
  const Json& errorCode = base::member(env, "error_code");
  if (!ok.is_null() && !ok.is_boolean()) return envelopeError(typeError(ok, "field \"ok\" of type bool"));
  if (!description.is_null() && !description.is_string()) {
    return envelopeError(typeError(description, "field \"description\" of type string"));
  }
  std::optional<int64_t> code = errorCode.is_null() ? 0 : integerOf(errorCode);
  if (!code) return envelopeError(typeError(errorCode, "field \"error_code\" of type int"));

  if (resp.status < 400 && ok.is_boolean() && ok.get<bool>()) {
    // Moved, never copied: copying a tree recurses once per level.
    if (result && env.is_object()) {
      if (auto it = env.find("result"); it != env.end() && !it->is_null()) *result = std::move(*it);
    }
    return {};
  }
  std::string message = base::firstNonEmpty(
      {base::toString(description), base::trimSpace(resp.body), resp.statusText});
  // Flood control: retryAfterOf reads the wait from "retry after N", which
  // Telegram's description normally carries; add it when only the
  // "parameters" member has it.
  if (*code == 429) message += retrySuffix(env, message);
  Error err(*code != 0 ? fmt::format("telegram api error {}: {}", *code, message) : "telegram api error: " + message);
  if (resp.status >= 500 || *code >= 500) return Error::withCause(err.message(), ErrServerFault());
  return err;
}

Result<HttpRequest> telegramJSONRequest(const botAPI& api, std::string_view method, const Json& payload) {
  if (auto bad = unsupportedValue(payload)) {
    return base::fail(Error::wrap("marshal payload", Error("json: unsupported value: " + *bad)));
  }
  if (!api.client) return base::fail(errNotInitialized());
  HttpRequest req = postRequest(api, method);
  req.headers = {"Content-Type: application/json"};
  req.body = base::dumpJSON(payload);
  if (base::holdsRegisteredSecret(req.body)) req.body = base::dumpJSON(redactedPayload(payload));
  return req;
}

Result<HttpRequest> telegramUploadRequest(const botAPI& api, std::string_view method,
                                          const std::map<std::string, std::string>& fields,
                                          std::string_view fileField, std::string_view filePath) {
  if (!api.client) return base::fail(errNotInitialized());
  std::string path = cleanPath(std::string(filePath));
  auto data = readFile(path, method);
  if (!data) return base::fail(data.error());
  HttpRequest req = postRequest(api, method);
  auto mode = fields.find("parse_mode");
  for (const auto& [name, value] : fields) {
    std::string text = base::redactRegistered(value);
    if (name == "caption" && mode != fields.end()) escapeMarkerFor(mode->second, text);
    req.form.push_back({name, std::move(text), "", false});
  }
  req.form.push_back({std::string(fileField), std::move(*data),
                      std::filesystem::path(path).filename().string(), true});
  return req;
}

Error decodeTelegramAnswer(const botAPI& api, const HttpResponse& resp, Json* result) {
  return redactToken(decodeTelegramResponse(resp, result), api.token);
}

Error callTelegramJSON(const base::Ctx& ctx, const botAPI& api, std::string_view method, const Json& payload,
                       Json* result) {
  if (auto routed = callInTopic(ctx, api, method, payload, result)) return *routed;
  auto req = telegramJSONRequest(api, method, payload);
  if (!req) return req.error();
  return pacedCall(ctx, api, method, payloadChatID(payload),
                   [&](const base::Ctx& c) { return sendAndDecode(c, api, *req, result); });
}

Error callTelegramMultipart(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                            const std::map<std::string, std::string>& fields,
                            std::string_view fileField, std::string_view filePath,
                            Json* result) {
  if (auto routed = uploadInTopic(ctx, api, method, fields, fileField, filePath, result)) return *routed;
  auto req = telegramUploadRequest(api, method, fields, fileField, filePath);
  if (!req) return req.error();
  auto chat = fields.find("chat_id");
  return pacedCall(ctx, api, method, chat == fields.end() ? std::string() : chat->second,
                   [&](const base::Ctx& c) { return sendAndDecode(c, api, *req, result); });
}

Result<Json> telegramCall(const base::Ctx& ctx, const botAPI& api, std::string_view method, const Json& payload) {
  Json result;
  if (Error err = callTelegramJSON(ctx, api, method, payload, &result)) {
    return base::fail(err);
  }
  return result;
}

Result<Json> telegramCallMap(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                             const Json& payload) {
  auto result = telegramCall(ctx, api, method, payload);
  if (!result) return result;
  if (result->is_null()) return Json::object();
  if (!result->is_object()) return base::fail(typeError(*result, "a map"));
  return result;
}

Result<telegramSentMessage> decodeSentMessage(const Json& result) {
  if (result.is_null()) return telegramSentMessage{};
  if (!result.is_object()) return base::fail(typeError(result, "a sent message"));
  const Json& id = base::member(result, "message_id");
  if (id.is_null()) return telegramSentMessage{};
  auto value = integerOf(id);
  if (!value) return base::fail(typeError(id, "field \"message_id\" of type int64"));
  return telegramSentMessage{*value};
}

Result<std::string> callSend(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                             const Json& payload) {
  auto result = telegramCall(ctx, api, method, payload);
  if (!result) return base::fail(result.error());
  return messageIDText(*result);
}

Result<std::string> callSendMultipart(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                                      const std::map<std::string, std::string>& fields,
                                      std::string_view fileField, std::string_view filePath) {
  Json result;
  if (Error err = callTelegramMultipart(ctx, api, method, fields, fileField,
                                        filePath, &result)) {
    return base::fail(err);
  }
  return messageIDText(result);
}

bool mediaSource::empty() const {
  return base::trimSpace(base::firstNonEmpty({FileID, URL, FilePath})).empty();
}

Result<std::string> sendMedia(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                              const std::string& chatID, const std::string& outboundMode,
                              const mediaSource& src, const std::string& caption,
                              const Json& metadata) {
  OutboundText out;
  if (!caption.empty()) out = outboundText(caption, "", metadata, outboundMode);
  return sendPreparedMedia(ctx, api, method, chatID, src, out.text, out.parseMode, singleTry());
}

Result<std::string> sendPreparedMedia(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                                      const std::string& chatID, const mediaSource& src,
                                      const std::string& caption, const std::string& parseMode,
                                      const deliveryPolicy& policy) {
  Result<Json> sent = Json();
  if (!src.FileID.empty() || !src.URL.empty()) {
    Json payload = {{"chat_id", chatID}, {src.Field, base::firstNonEmpty({src.FileID, src.URL})}};
    if (!caption.empty()) {
      payload["caption"] = caption;
      if (!parseMode.empty()) payload["parse_mode"] = parseMode;
    }
    sent = deliverText(ctx, api, policy, method, std::move(payload), "caption");
  } else {
    std::map<std::string, std::string> fields = {{"chat_id", chatID}};
    if (!caption.empty()) {
      fields["caption"] = caption;
      if (!parseMode.empty()) fields["parse_mode"] = parseMode;
    }
    sent = deliverUpload(ctx, api, policy, method, std::move(fields), src.Field, src.FilePath);
  }
  if (!sent) return base::fail(sent.error());
  return messageIDText(*sent);
}

Error downloadTelegramFile(const base::Ctx& ctx, const botAPI& api, std::string_view remotePath,
                           const std::string& localPath) {
  constexpr size_t kErrorBodyLimit = 1024;
  if (!api.client) return errNotInitialized();
  HttpRequest req;
  req.url = telegramFileURL(api.base, api.token, remotePath);
  req.secrets = {api.token};

  FileSink sink(localPath);
  // Only a 2xx body is the file. Any other answer (an error, or a redirect,
  // which is never followed) is read up to the limit; the transfer then stops.
  static const Error kEnoughRead("error body read");
  auto isSuccess = [](long status) { return status >= 200 && status < 300; };
  long errorStatus = 0;
  std::string errorBody;
  auto resp = api.client->stream(ctx, req, [&](long status, std::string_view chunk) -> Error {
    if (isSuccess(status)) return sink.write(chunk);
    errorStatus = status;
    errorBody.append(chunk.substr(0, kErrorBodyLimit - errorBody.size()));
    return errorBody.size() < kErrorBodyLimit ? Error() : kEnoughRead;
  });
  if (!resp && !base::is(resp.error(), kEnoughRead)) return resp.error();
  if (!resp || !isSuccess(resp->status)) {
    long status = resp ? resp->status : errorStatus;
    return redactToken(
        Error(fmt::format("telegram file download {}: {}", status, base::trimSpace(errorBody))),
        api.token);
  }
  return sink.commit();
}

}  // namespace telegram
