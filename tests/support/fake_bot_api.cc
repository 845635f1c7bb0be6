/*
 * Runs an HTTP or HTTPS server on loopback in its own thread and turns each request into a
 * BotRequest, which is recorded and then matched against scripted replies, checks and defaults
 * until one yields a BotReply. serve() is the entry point on the server's worker threads: it
 * records, asks answer() for the reply and writes it, delayed, cut or stalled if so scripted. One
 * mutex guards the scripts, records and updates, and one condition variable wakes waiters for new
 * requests, new updates and shutdown. Installed handlers run without the mutex, so they may call
 * back into the same object. Shutdown raises the stop flag before it stops the server, because
 * requests blocked on the condition variable would otherwise hold up the join.
 */
#include "support/fake_bot_api.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "support/telegram_html.h"
#include "support/temp_dir.h"
#include "support/fake_flood.h"

namespace testsupport {

using base::Json;
using Clock = std::chrono::steady_clock;

namespace {

// A self-signed certificate for 127.0.0.1 and localhost, made once per
// process with the openssl command.
struct Certificate {
  TempDir dir;
  std::string cert, key;
  bool ok = false;
};

// The static initialiser runs once even with concurrent first calls, and a failure is remembered
// like a success. The object is never deleted, so the file paths stay valid for servers destroyed
// late in the process.
const Certificate& certificate() {
  static Certificate* c = [] {
    auto* c = new Certificate();
    c->cert = c->dir.file("cert.pem");
    c->key = c->dir.file("key.pem");
    // The key is left unencrypted (-nodes) so that the server can load it without a passphrase.
    // The subjectAltName entries let clients that verify the host connect by address or by name.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
        " -keyout '" + c->key + "' -out '" + c->cert + "' >/dev/null 2>&1";
    // The path is tested first, so the command does not run when there is no temporary directory
    // to write to.
    c->ok = !c->dir.path().empty() && std::system(cmd.c_str()) == 0;
    return c;
  }();
  return *c;
}

Json envelope(bool ok) { return Json{{"ok", ok}}; }

}  // namespace

std::string BotRequest::header(std::string_view name) const {
  // Both names are lowered because the map's keys keep the case the client sent. Of repeated
  // headers, the first in map order is returned.
  for (const auto& [k, v] : headers) {
    if (base::toLower(k) == base::toLower(name)) return v;
  }
  return {};
}

Json BotRequest::params() const {
  // A JSON object wins over multipart fields; a JSON array or scalar body is passed over.
  // Multipart values stay strings, so a chat_id may be the number 5 or the string "5", and readers
  // convert it themselves.
  if (json.is_object()) return json;
  Json out = Json::object();
  for (const auto& [k, v] : fields) out[k] = v;
  return out;
}

BotReply BotReply::ok(Json result) {
  Json body = envelope(true);
  body["result"] = std::move(result);
  return raw(200, base::dumpJSON(body), "application/json");
}

BotReply BotReply::okWithoutResult() { return raw(200, base::dumpJSON(envelope(true)), "application/json"); }

// The code serves both as the HTTP status and as error_code, so the two cannot differ.
BotReply BotReply::apiError(int code, std::string description) {
  Json body = envelope(false);
  body["error_code"] = code;
  body["description"] = std::move(description);
  return raw(code, base::dumpJSON(body), "application/json");
}

// The other factories end here. Delay, cut and stall stay unset, so the reply is sent whole and at
// once unless the caller sets them afterwards.
BotReply BotReply::raw(int status, std::string body, std::string contentType) {
  BotReply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

BotReply BotReply::badGateway() {
  return raw(502,
             "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
             "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
             "</body>\r\n</html>\r\n");
}

// The body must not be empty: its length is announced and none of it is sent, which is how the
// client notices the loss. With a zero length nothing would be missing.
BotReply BotReply::dropped() {
  BotReply r = ok(true);
  r.cutAfter = 0;
  return r;
}

BotReply BotReply::tooManyRequests(int retryAfter) {
  Json body = envelope(false);
  body["error_code"] = 429;
  body["description"] = "Too Many Requests: retry after " + std::to_string(retryAfter);
  body["parameters"] = {{"retry_after", retryAfter}};
  return raw(429, base::dumpJSON(body), "application/json");
}

// Callable on temporaries only, for chaining such as BotReply::ok(true).after(d); a named reply
// needs std::move.
BotReply BotReply::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

FakeBotApi::FakeBotApi() : FakeBotApi(Options{}) {}

// Each early return leaves port_ at 0, so ok() is false and error_ holds the reason. The
// destructor copes with that state, since server_ may be null and thread_ is then not joinable.
FakeBotApi::FakeBotApi(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    const Certificate& cert = certificate();
    if (!cert.ok) {
      error_ = "cannot create a certificate with the openssl command";
      return;
    }
    caFile_ = cert.cert;
    server_ = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    error_ = "invalid server";
    return;
  }
  // A worker stays with its connection while that is open, and long polls, delays and stalls block
  // it. The pool is large so that such requests do not keep others from being served.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // An idle connection gives its worker back after two seconds.
  server_->set_keep_alive_timeout(2);
  // Like Telegram, keep a connection open for any number of requests.
  server_->set_keep_alive_max_count(1 << 20);
  // Small writes (headers, then body) must not wait for delayed ACKs.
  server_->set_tcp_nodelay(true);
  int listenFD = -1;
  // This callback replaces the library's own, so the default options are applied by hand. It runs
  // while bind_to_any_port() creates the socket, within this constructor, where the captured local
  // is still alive.
  server_->set_socket_options([&listenFD](int fd) {
    httplib::default_socket_options(fd);
    listenFD = fd;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(&req, &res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Binding here, before the thread starts, makes the port known and lets a failure be reported
  // through error_.
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    error_ = "cannot bind a loopback port";
    return;
  }
  // The library listens with a backlog of 5; a burst of concurrent clients
  // would see dropped SYNs and one-second retries.
  if (listenFD >= 0) ::listen(listenFD, 128);
  // listen_after_bind() blocks until stop(). The wait below matters because stop() acts only on a
  // running server: an object destroyed right after construction could otherwise join a thread
  // that never ends.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  port_ = port;
}

// The flag is set under mu_ so that a waiter cannot test it, miss the notification and then sleep.
// A stall function given by a test is not interrupted and has to return by itself before the join
// can finish.
FakeBotApi::~FakeBotApi() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBotApi::baseURL() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// A later handler replaces the earlier one for the method; an empty one brings back the default
// answer.
void FakeBotApi::on(const std::string& method, Handler handler) {
  std::lock_guard lk(mu_);
  handlers_[method] = std::move(handler);
}

void FakeBotApi::enqueue(const std::string& method, BotReply reply) {
  std::lock_guard lk(mu_);
  queued_[method].push_back(std::move(reply));
}

void FakeBotApi::addFile(const std::string& fileID, const std::string& filePath, std::string content,
                         std::string uniqueID) {
  std::lock_guard lk(mu_);
  // File id "f1" gives "AgADf1". Entries are appended and lookups take the first match, so adding
  // the same id again does not replace the first file.
  if (uniqueID.empty()) uniqueID = "AgAD" + fileID;
  files_.push_back({fileID, filePath, std::move(content), std::move(uniqueID)});
}

int64_t FakeBotApi::pushUpdate(Json update) {
  int64_t id;
  {
    std::lock_guard lk(mu_);
    if (update.contains("update_id")) {
      id = base::toInt64(update["update_id"]);
    } else {
      id = nextUpdateID_;
      update["update_id"] = id;
    }
    // Assigned ids stay above every id seen: after an update carrying 50 the next is 51, and one
    // carrying 10 later leaves it at 51.
    nextUpdateID_ = std::max(nextUpdateID_, id + 1);
    updates_.push_back(std::move(update));
  }
  cv_.notify_all();
  return id;
}

int64_t FakeBotApi::pushCallbackQuery(int64_t chatID, int64_t messageID, const std::string& data, int64_t fromID,
                                      const std::string& fromName) {
  std::string id;
  {
    // The lock covers only the counter, because pushUpdate() locks mu_ itself and the mutex is not
    // recursive.
    std::lock_guard lk(mu_);
    id = "cbq-" + std::to_string(nextCallbackID_++);
  }
  Json from = {{"id", fromID}, {"is_bot", false}, {"first_name", fromName}};
  // The sign of the id decides the type, following Telegram's ids: -42 is a supergroup, 42 a
  // private chat.
  Json chat = {{"id", chatID}, {"type", chatID < 0 ? "supergroup" : "private"}};
  return pushUpdate({{"callback_query",
                      {{"id", id},
                       {"from", from},
                       {"chat_instance", "ci-" + std::to_string(chatID)},
                       {"message", {{"message_id", messageID}, {"chat", chat}, {"date", 0}}},
                       {"data", data}}}});
}

void FakeBotApi::setStrict(bool strict) {
  std::lock_guard lk(mu_);
  options_.strict = strict;
}

void FakeBotApi::tooManyRequests(const std::string& method, int times, int retryAfter) {
  std::lock_guard lk(mu_);
  limits_.push_back({method, "", times, retryAfter});
}

void FakeBotApi::tooManyRequestsInChat(const std::string& chatID, int times, int retryAfter) {
  std::lock_guard lk(mu_);
  limits_.push_back({"", chatID, times, retryAfter});
}

// Returns a copy, so the caller can inspect it while further requests arrive.
std::vector<BotRequest> FakeBotApi::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<BotRequest> FakeBotApi::requests(std::string_view method) const {
  std::lock_guard lk(mu_);
  std::vector<BotRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::optional<BotRequest> FakeBotApi::last(std::string_view method) const {
  // requests() takes the lock, so it must not be held here.
  auto all = requests(method);
  if (all.empty()) return std::nullopt;
  return all.back();
}

// Counts everything recorded since the last clearRequests(), including requests that came before
// this call. A request counts once it is recorded, which is before its answer is chosen or sent.
// Returns false on timeout.
bool FakeBotApi::waitForRequests(std::string_view method, size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t n = 0;
    for (const auto& r : requests_) n += method.empty() || r.method == method;
    return n >= count;
  });
}

void FakeBotApi::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// True after the full delay, false when the server stops first. Notifications for requests and
// updates also wake the wait, but the predicate sends it back to sleep.
bool FakeBotApi::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

// The untyped pointers keep httplib's request and response types out of the header.
void FakeBotApi::serve(const void* rawReq, void* rawRes) {
  const auto& req = *static_cast<const httplib::Request*>(rawReq);
  auto& res = *static_cast<httplib::Response*>(rawRes);

  BotRequest r;
  r.httpMethod = req.method;
  r.target = req.target;
  r.path = req.path;
  r.body = req.body;
  r.remotePort = req.remote_port;
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  // "/bot1:t/getMe" gives token "1:t" and method "getMe". A file path may contain slashes, a
  // method name may not. A path matching neither pattern leaves token and method empty and is
  // still recorded and answered.
  static const std::regex kMethodPath("^/bot([^/]*)/([^/]+)$");
  static const std::regex kFilePath("^/file/bot([^/]*)/(.*)$");
  std::smatch m;
  if (std::regex_match(r.path, m, kFilePath)) {
    r.token = m[1];
    r.method = kFileDownload;
    r.filePath = m[2];
  } else if (std::regex_match(r.path, m, kMethodPath)) {
    r.token = m[1];
    r.method = m[2];
  }
  // Tried on every body whatever its content type; when parsing fails json stays null and params()
  // uses the fields.
  if (auto j = base::parseJSON(req.body); j) r.json = std::move(*j);
  // A part without a file name is a text field. A repeated field keeps its last value, while file
  // parts are all kept.
  for (const auto& [name, part] : req.files) {
    if (part.filename.empty()) {
      r.fields[name] = part.content;
    } else {
      r.files.push_back({name, part.filename, part.content_type, part.content});
    }
  }
  {
    // Recorded before answering, so that waitForRequests() can see a request that is still held in
    // a long poll or a delay.
    std::lock_guard lk(mu_);
    requests_.push_back(r);
  }
  cv_.notify_all();

  BotReply reply = answer(r);
  // When a stop cuts the delay short the whole reply is replaced, which also drops a scripted cut
  // or stall.
  if (reply.delay.count() > 0 && !sleepUnlessStopped(reply.delay)) {
    reply = BotReply::raw(503, "server stopping");
  }
  res.status = reply.status;
  if (!reply.cutAfter && !reply.stallAfter) {
    res.set_content(reply.body, reply.contentType);
    return;
  }
  // Announce the whole body and send a part of it; then fail the write (the
  // server closes the connection), or stall and go on.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  bool stall = reply.stallAfter.has_value();
  // A stall takes precedence when both are set. The minimum keeps the split inside the body:
  // cutAfter 20 with a 10-byte body gives 10, and everything is sent.
  size_t part = std::min(stall ? *reply.stallAfter : *reply.cutAfter, body->size());
  // The provider runs after serve() has returned, so it shares ownership of the body and the stall
  // function instead of referring to locals.
  auto stallFn = std::make_shared<std::function<void()>>(std::move(reply.stall));
  res.set_content_provider(
      body->size(), reply.contentType,
      [this, body, part, stall, stallFn](size_t offset, size_t, httplib::DataSink& sink) {
        // The library calls again with a growing offset until the announced length is reached.
        // With 10 bytes and part 4, the first call writes bytes 0 to 3 and the second arrives with
        // offset 4, where it fails or stalls.
        if (offset < part) return sink.write(body->data() + offset, part - offset);
        if (!stall) return false;
        if (offset == part) {
          if (!*stallFn) {
            // Waiting releases mu_, so other requests go on meanwhile.
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stopping_; });
            return false;
          }
          (*stallFn)();
        }
        return sink.write(body->data() + offset, body->size() - offset);
      });
}

void FakeBotApi::setFlood(std::shared_ptr<FakeFlood> flood) {
  std::lock_guard lk(mu_);
  flood_ = std::move(flood);
}

// The choice is made under one lock, so concurrent requests cannot use up the same scripted reply
// or limit twice. The default answers run after it is released because they lock mu_ themselves.
BotReply FakeBotApi::answer(const BotRequest& r) {
  Handler handler;
  {
    std::lock_guard lk(mu_);
    if (!options_.token.empty() && r.token != options_.token) {
      return BotReply::apiError(401, "Unauthorized");
    }
    if (auto reply = limited(r)) return std::move(*reply);
    if (flood_) {
      // Called with mu_ held, so check() must not call methods of this object that lock it.
      if (auto reply = flood_->check(r)) return std::move(*reply);
    }
    auto q = queued_.find(r.method);
    if (q != queued_.end() && !q->second.empty()) {
      BotReply reply = std::move(q->second.front());
      q->second.pop_front();
      return reply;
    }
    // A refused request does not reach the handler, and the two checks need the lock that is held
    // here.
    if (options_.strict) {
      if (auto reply = topics_.refused(r)) return std::move(*reply);
      if (auto reply = refusedContent(r)) return std::move(*reply);
    }
    // Copied so that it can run unlocked and survive being replaced by on() meanwhile.
    if (auto h = handlers_.find(r.method); h != handlers_.end()) handler = h->second;
  }
  if (handler) return handler(r);
  return defaultAnswer(r);
}

BotReply FakeBotApi::defaultAnswer(const BotRequest& r) {
  const std::string& m = r.method;
  if (m == kFileDownload) {
    std::lock_guard lk(mu_);
    for (const auto& f : files_) {
      if (f.filePath == r.filePath) return BotReply::raw(200, f.content, "application/octet-stream");
    }
    return BotReply::apiError(404, "Not Found");
  }
  if (m == "getMe") {
    return BotReply::ok({{"id", 1000}, {"is_bot", true}, {"first_name", "Fake Bot"}, {"username", "fake_bot"}});
  }
  if (m == "getUpdates") return longPoll(r);
  // The file_path returned here is the key of the download: a client appends it to
  // /file/bot<token>/ and the branch above finds the content by it.
  if (m == "getFile") {
    std::string id = base::toString(base::member(r.params(), "file_id"));
    std::lock_guard lk(mu_);
    for (const auto& f : files_) {
      if (f.fileID == id) {
        return BotReply::ok({{"file_id", f.fileID},
                             {"file_unique_id", f.uniqueID},
                             {"file_size", f.content.size()},
                             {"file_path", f.filePath}});
      }
    }
    return BotReply::apiError(400, "Bad Request: invalid file_id");
  }
  // sendChatAction yields true rather than a message. Other edit methods, such as
  // editMessageCaption, also fall through to true.
  if ((m.starts_with("send") && m != "sendChatAction") || m == "editMessageText") return sentMessage(r);
  return BotReply::ok(true);
}

// One call uses up one entry, the first that matches in the order they were added. With times 2,
// the first hit leaves 1 and the second removes the entry.
std::optional<BotReply> FakeBotApi::limited(const BotRequest& r) {
  std::string chat = base::idToString(base::member(r.params(), "chat_id"));
  for (auto it = limits_.begin(); it != limits_.end(); ++it) {
    bool hit = it->method.empty() ? (!chat.empty() && chat == it->chatID) : it->method == r.method;
    if (!hit) continue;
    // Copied first because erasing the entry invalidates the iterator.
    int retryAfter = it->retryAfter;
    if (--it->times <= 0) limits_.erase(it);
    return BotReply::tooManyRequests(retryAfter);
  }
  return std::nullopt;
}

namespace {

// The member of a method that carries a text with parse_mode, and its limit.
struct TextRule {
  const char* key;
  size_t limit;
  const char* tooLong;
};

// Methods without a rule are not checked by refusedContent().
std::optional<TextRule> textRule(const std::string& method) {
  if (method == "sendMessage" || method == "editMessageText") {
    return TextRule{"text", 4096, "Bad Request: message is too long"};
  }
  static const char* const kCaptioned[] = {"sendPhoto", "sendDocument", "sendVideo", "sendAudio",
                                           "sendVoice", "sendAnimation", "editMessageCaption"};
  for (const char* m : kCaptioned) {
    if (method == m) return TextRule{"caption", 1024, "Bad Request: message caption is too long"};
  }
  return std::nullopt;
}

}  // namespace

// Length and emptiness are judged after HTML parsing, on the visible text. A text must be present,
// while a missing caption is accepted.
std::optional<BotReply> FakeBotApi::refusedContent(const BotRequest& r) {
  auto rule = textRule(r.method);
  if (!rule) return std::nullopt;
  Json p = r.params();
  if (!p.contains(rule->key)) {
    if (std::string(rule->key) == "text") return BotReply::apiError(400, "Bad Request: message text is empty");
    return std::nullopt;
  }
  std::string text = base::toString(p[rule->key]);
  if (base::toLower(base::toString(base::member(p, "parse_mode"))) == "html") {
    ParsedHTML parsed = parseTelegramHTML(text);
    if (!parsed.error.empty()) return BotReply::apiError(400, "Bad Request: can't parse entities: " + parsed.error);
    text = parsed.text;
  }
  if (utf16Length(text) > rule->limit) return BotReply::apiError(400, rule->tooLong);
  // "<b> </b>" parses to a single space, trims to nothing and is refused; a blank caption passes.
  if (std::string(rule->key) == "text" && base::trimSpace(text).empty()) {
    return BotReply::apiError(400, "Bad Request: message text is empty");
  }
  if (r.method == "editMessageText") {
    // The key and the value must be built exactly as in sentMessage(). The raw text is compared,
    // so going from "one" to "<b>one</b>" counts as a change. A message without an entry passes.
    std::string key = base::idToString(base::member(p, "chat_id")) + ":" + base::idToString(base::member(p, "message_id"));
    auto it = shown_.find(key);
    if (it != shown_.end() && it->second == base::toString(p["text"]) + "\n" + base::dumpJSON(base::member(p, "reply_markup"))) {
      return BotReply::apiError(400,
                                "Bad Request: message is not modified: specified new message content and reply "
                                "markup are exactly the same as a current message content and reply markup of the "
                                "message");
    }
  }
  return std::nullopt;
}

BotReply FakeBotApi::sentMessage(const BotRequest& r) {
  Json p = r.params();
  Json msg = Json::object();
  {
    std::lock_guard lk(mu_);
    // An edit keeps the id it names; a new message takes the next one.
    msg["message_id"] = r.method == "editMessageText" ? Json(base::toInt64(base::member(p, "message_id")))
                                                      : Json(nextMessageID_++);
  }
  msg["date"] = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  msg["chat"] = {{"id", base::toInt64(base::member(p, "chat_id"))}};
  FakeTopics::stamp(p, msg);
  if (p.contains("text")) {
    std::lock_guard lk(mu_);
    // An accepted edit overwrites the entry, so repeating it is refused. Messages answered by a
    // queued reply or a handler do not come through here and are not remembered.
    shown_[base::idToString(base::member(p, "chat_id")) + ":" + base::idToString(msg["message_id"])] =
        base::toString(p["text"]) + "\n" + base::dumpJSON(base::member(p, "reply_markup"));
  }
  for (const char* key : {"text", "caption"}) {
    if (p.contains(key)) msg[key] = p[key];
  }
  return BotReply::ok(std::move(msg));
}

BotReply FakeBotApi::longPoll(const BotRequest& r) {
  Json p = r.params();
  int64_t offset = base::toInt64(base::member(p, "offset"));
  int64_t limit = base::toInt(base::member(p, "limit"), 100);
  // Values outside 1 to 100 become 100, so both 0 and 250 mean 100.
  if (limit <= 0 || limit > 100) limit = 100;
  // A negative timeout becomes 0; one of 50 seconds is cut to the default maximum of 30.
  auto wait = std::min<std::chrono::milliseconds>(
      std::chrono::seconds(std::max<int64_t>(0, base::toInt64(base::member(p, "timeout")))),
      options_.maxLongPoll);

  std::unique_lock lk(mu_);
  // Must run with mu_ held, as it does inside wait_for(). With updates 5, 6 and 7 and offset 6,
  // update 5 is erased and 6 counts as pending.
  auto pending = [&] {
    return std::any_of(updates_.begin(), updates_.end(),
                       [&](const Json& u) { return base::toInt64(base::member(u, "update_id")) >= offset; });
  };
  // Updates below the offset are confirmed.
  std::erase_if(updates_, [&](const Json& u) { return offset > 0 && base::toInt64(base::member(u, "update_id")) < offset; });
  // The predicate is tested before sleeping, so pending updates are returned at once and a zero
  // timeout does not block.
  cv_.wait_for(lk, wait, [&] { return stopping_ || pending(); });
  Json out = Json::array();
  // Delivered updates stay in the list until a later offset confirms them, so another poll with
  // the same offset gets them again.
  for (const auto& u : updates_) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (base::toInt64(base::member(u, "update_id")) >= offset) out.push_back(u);
  }
  return BotReply::ok(std::move(out));
}

}  // namespace testsupport
