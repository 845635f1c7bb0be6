#include "telegram/botapi/http_client.h"

#include "base/secrets.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <optional>

#include "base/json.h"

namespace telegram {

using base::Error;
using base::Result;

// One transfer slot: a multi handle with its one easy handle. Connections
// stay cached in the multi handle between requests.
struct HttpClient::Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// The count of running transfers, and the wait for a free turn.
struct HttpClient::Turns {
  std::mutex mu;
  std::condition_variable freed;
  size_t running = 0;  // guarded by mu

  // Waits for a turn until `ctx` ends; false when it ended first.
  bool take(const base::Ctx& ctx, const std::shared_ptr<Turns>& self) {
    {
      std::lock_guard lk(mu);
      if (running < kMaxConcurrentRequests) {
        ++running;
        return true;
      }
    }
    // Registered outside the lock: an ended context runs it at once.
    auto wake = ctx->onCancel([self] {
      std::lock_guard lk(self->mu);
      self->freed.notify_all();
    });
    bool got = false;
    {
      std::unique_lock lk(mu);
      auto ready = [&] { return ctx->done() || running < kMaxConcurrentRequests; };
      if (auto d = ctx->deadline()) {
        freed.wait_until(lk, *d, ready);
      } else {
        freed.wait(lk, ready);
      }
      if (!ctx->done()) {
        ++running;
        got = true;
      }
    }
    ctx->removeOnDone(wake);
    return got;
  }
  void give() {
    std::lock_guard lk(mu);
    --running;
    freed.notify_one();
  }
};

// How one request reaches its server. An empty proxy means a direct
// connection (curl then ignores its own proxy environment variables).
struct HttpClient::Route {
  std::string proxy;
  std::string user;
  std::string password;
  std::string noProxy;
};

namespace {

std::string getenvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return {};
}

struct CurlURL {
  CURLU* h = curl_url();
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  ~CurlURL() { curl_url_cleanup(h); }

  bool set(const std::string& url, unsigned flags) {
    return h && curl_url_set(h, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK;
  }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct ParsedProxy {
  std::string url;  // scheme://host:port as curl wants it
  std::string user;
  std::string password;
};

// Parses a proxy URL. socks5 and socks5h both become socks5h (the proxy
// resolves host names); https stays an HTTPS proxy; any other scheme is an
// HTTP proxy. Returns nothing for a URL that does not parse or has no host.
std::optional<ParsedProxy> parseProxy(std::string text) {
  CurlURL u;
  if (!u.set(text, CURLU_NON_SUPPORT_SCHEME)) return std::nullopt;
  std::string scheme = base::toLower(u.get(CURLUPART_SCHEME));
  std::string host = u.get(CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  std::string port = u.get(CURLUPART_PORT);
  std::string kind = "http";
  std::string defaultPort = "80";
  if (scheme == "socks5" || scheme == "socks5h") {
    kind = "socks5h";
    defaultPort = "1080";
  } else if (scheme == "https") {
    kind = "https";
    defaultPort = "443";
  }
  ParsedProxy p;
  p.url = kind + "://" + host + ":" + (port.empty() ? defaultPort : port);
  p.user = u.get(CURLUPART_USER, CURLU_URLDECODE);
  p.password = u.get(CURLUPART_PASSWORD, CURLU_URLDECODE);
  return p;
}

// An environment proxy value may omit its scheme; it then means HTTP.
std::optional<ParsedProxy> parseEnvProxy(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) return parseProxy("http://" + text);
  return parseProxy(text);
}

bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (base::toLower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string reasonPhrase(long code) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [c, text] : kReasons) {
    if (c == code) return text;
  }
  return {};
}

// The state of one running transfer, reached from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const BodyWriter* writer = nullptr;
  std::string statusLine;  // the last "HTTP/..." line seen
  std::string body;
  Error writeErr;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->statusLine = base::trimSpace(line);
  return size * n;
}

// The largest announced body length reserved ahead.
constexpr curl_off_t kMaxReservedBody = 256 << 20;

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  if (!t->writer) {
    // The announced length is reserved at once, so that a large body is not
    // copied at each doubling (pages a false length announces and nothing
    // fills are never touched).
    if (t->body.empty()) {
      curl_off_t announced = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && announced <= kMaxReservedBody) t->body.reserve(static_cast<size_t>(announced));
    }
    t->body.append(chunk);
    return chunk.size();
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  t->writeErr = (*t->writer)(status, chunk);
  return t->writeErr ? CURL_WRITEFUNC_ERROR : chunk.size();
}

std::string statusTextOf(long code, const std::string& statusLine) {
  // "HTTP/1.1 502 Bad Gateway" -> "502 Bad Gateway"; HTTP/2 has no reason.
  std::string reason;
  size_t sp = statusLine.find(' ');
  if (sp != std::string::npos) {
    size_t sp2 = statusLine.find(' ', sp + 1);
    if (sp2 != std::string::npos) reason = base::trimSpace(statusLine.substr(sp2 + 1));
  }
  if (reason.empty()) reason = reasonPhrase(code);
  std::string text = std::to_string(code);
  if (!reason.empty()) text += " " + reason;
  return text;
}

// Frees what the easy handle points to once the transfer is over.
struct EasyResources {
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  EasyResources() = default;
  EasyResources(const EasyResources&) = delete;
  EasyResources& operator=(const EasyResources&) = delete;
  ~EasyResources() {
    curl_slist_free_all(headers);
    curl_mime_free(mime);
  }
};

// "Post", "Get": the operation name used in transport error texts.
std::string opName(const std::string& method) {
  std::string op = base::toLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

}  // namespace

std::string redactSecrets(std::string text, const std::vector<std::string>& secrets) {
  return base::redactSecrets(std::move(text), secrets);
}

HttpClientOptions HttpClientOptions::fromEnvironment(std::string proxyURL) {
  HttpClientOptions o;
  o.proxyURL = std::move(proxyURL);
  o.envHTTPSProxy = getenvAny({"HTTPS_PROXY", "https_proxy"});
  o.envHTTPProxy = getenvAny({"HTTP_PROXY", "http_proxy"});
  o.envNoProxy = getenvAny({"NO_PROXY", "no_proxy"});
  o.caFile = getenvAny({"SSL_CERT_FILE"});
  o.caPath = getenvAny({"SSL_CERT_DIR"});
  return o;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), turns_(std::make_shared<Turns>()) {
  std::optional<ParsedProxy> configured;
  if (!options_.proxyURL.empty()) configured = parseProxy(options_.proxyURL);
  if (configured) {
    proxy_ = configured->url;
    proxyUser_ = configured->user;
    proxyPassword_ = configured->password;
    proxySecrets_.push_back(proxyPassword_);
  }
  // Environment proxies are parsed per request; their passwords are secrets.
  for (const auto* text : {&options_.envHTTPSProxy, &options_.envHTTPProxy}) {
    if (auto p = parseEnvProxy(*text)) proxySecrets_.push_back(p->password);
  }
}

HttpClient::~HttpClient() = default;

HttpClientPtr newHTTPClient(std::string_view proxyURL) {
  return newHTTPClient(HttpClientOptions::fromEnvironment(std::string(proxyURL)));
}

HttpClientPtr newHTTPClient(HttpClientOptions options) {
  return std::make_shared<HttpClient>(std::move(options));
}

std::shared_ptr<HttpClient::Slot> HttpClient::acquire() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  auto slot = std::make_shared<Slot>();
  if (!slot->multi || !slot->easy) return nullptr;
  return slot;
}

void HttpClient::release(std::shared_ptr<Slot> slot) {
  constexpr size_t kMaxIdle = 16;
  std::lock_guard lk(mu_);
  if (!retired_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(slot));
  // Otherwise the slot and its connections close when the last reference
  // (this one, or a pending wake-up callback) goes away.
}

void HttpClient::closeIdleConnections() {
  std::vector<std::shared_ptr<Slot>> closing;
  {
    std::lock_guard lk(mu_);
    retired_ = true;
    closing.swap(idle_);
  }
  // Slots close here, outside the lock.
}

HttpClient::Route HttpClient::routeFor(const std::string& url) const {
  if (!proxy_.empty()) return {proxy_, proxyUser_, proxyPassword_, ""};
  CurlURL u;
  if (!u.set(url, 0)) return {};
  if (isLoopbackHost(u.get(CURLUPART_HOST))) return {};
  std::string scheme = base::toLower(u.get(CURLUPART_SCHEME));
  const std::string& envText = scheme == "https" ? options_.envHTTPSProxy : options_.envHTTPProxy;
  auto p = parseEnvProxy(envText);
  if (!p) return {};
  return {p->url, p->user, p->password, options_.envNoProxy};
}

const Error& ErrNotSent() {
  static const Error* e = new Error("request not sent");
  return *e;
}

const Error& ErrTransferBroken() {
  static const Error* e = new Error("transfer broken off");
  return *e;
}

namespace {
// Failures that leave before a connection exists, so no byte was sent.
bool neverSent(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_COULDNT_RESOLVE_PROXY;
}
// Failures of a transfer under way: a reset, a cut or missing answer, the
// time limit.
bool brokenOff(CURLcode code) {
  return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
         code == CURLE_PARTIAL_FILE || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_HTTP2 ||
         code == CURLE_HTTP2_STREAM;
}
}  // namespace

Result<HttpResponse> HttpClient::send(const base::Ctx& ctx, const HttpRequest& req) {
  return perform(ctx, req, nullptr);
}

Result<HttpResponse> HttpClient::stream(const base::Ctx& ctx, const HttpRequest& req,
                                        const BodyWriter& writer) {
  return perform(ctx, req, &writer);
}

Result<HttpResponse> HttpClient::perform(const base::Ctx& ctx, const HttpRequest& req,
                                         const BodyWriter* writer) {
  std::vector<std::string> secrets = req.secrets;
  secrets.insert(secrets.end(), proxySecrets_.begin(), proxySecrets_.end());
  const std::string prefix = opName(req.method) + " \"" + redactSecrets(req.url, secrets) + "\"";
  auto failure = [&](std::string_view detail) {
    return base::fail(Error(prefix + ": " + redactSecrets(std::string(detail), secrets)));
  };

  if (ctx->done()) return base::fail(Error::wrap(prefix, ctx->err()));
  if (!req.ownTurn && !turns_->take(ctx, turns_)) return base::fail(Error::wrap(prefix, ctx->err()));
  struct TurnGuard {
    Turns* turns;
    ~TurnGuard() {
      if (turns) turns->give();
    }
  } turn{req.ownTurn ? nullptr : turns_.get()};
  auto slot = acquire();
  // Without libcurl the text says it could not be loaded.
  if (!slot) return failure(std::string("cannot create a transfer handle: ") + curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* e = slot->easy;
  curl_easy_reset(e);

  Transfer t;
  t.easy = e;
  t.writer = writer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  EasyResources res;
  Route route = routeFor(req.url);

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // A cancelled transfer does not wait for a pending name resolution.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // An empty proxy switches curl's own environment lookup off.
  curl_easy_setopt(e, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, route.noProxy.c_str());
  if (!route.user.empty() || !route.password.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, route.user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, route.password.c_str());
  }
  if (!options_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, options_.caFile.c_str());
  }
  if (!options_.caPath.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, options_.caPath.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, options_.caPath.c_str());
  }

  for (const auto& h : req.headers) res.headers = curl_slist_append(res.headers, h.c_str());
  if (req.method == "POST") {
    res.headers = curl_slist_append(res.headers, "Expect:");
    if (!req.form.empty()) {
      res.mime = curl_mime_init(e);
      for (const auto& p : req.form) {
        curl_mimepart* part = curl_mime_addpart(res.mime);
        curl_mime_name(part, p.name.c_str());
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.isFile) {
          curl_mime_filename(part, p.fileName.c_str());
          curl_mime_type(part, "application/octet-stream");
        }
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, res.mime);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
    }
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method == "GET" ? nullptr : req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, res.headers);

  CURLM* m = slot->multi;
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    release(std::move(slot));
    return failure("cannot start the transfer");
  }
  // Cancellation wakes the poll below, which ends at the deadline by itself.
  // The callback keeps the slot alive in case it runs after the slot went
  // back to the pool.
  auto wake = ctx->onCancel([slot] { curl_multi_wakeup(slot->multi); });
  const auto deadline = ctx->deadline();

  CURLcode code = CURLE_OK;
  bool finished = false;
  CURLMcode mc = CURLM_OK;
  while (!ctx->done()) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    int pollMs = 1000;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      pollMs = static_cast<int>(std::clamp<int64_t>(left, 0, pollMs));
    }
    mc = curl_multi_poll(m, nullptr, 0, pollMs, nullptr);
    if (mc != CURLM_OK) break;
  }
  ctx->removeOnDone(wake);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection. The reset drops
  // the handle's pointers into this frame; the connections stay cached.
  curl_multi_remove_handle(m, e);
  curl_easy_reset(e);
  release(std::move(slot));

  if (!finished) {
    if (ctx->done()) return base::fail(Error::wrap(prefix, ctx->err()));
    return failure(mc != CURLM_OK ? curl_multi_strerror(mc) : "transfer ended without a result");
  }
  if (code != CURLE_OK) {
    if (t.writeErr) return base::fail(t.writeErr);
    auto err = failure(errbuf[0] ? errbuf : curl_easy_strerror(code));
    if (neverSent(code)) return base::fail(Error::withCause(err.error().message(), ErrNotSent()));
    if (brokenOff(code)) return base::fail(Error::withCause(err.error().message(), ErrTransferBroken()));
    return err;
  }
  HttpResponse out;
  out.status = status;
  out.statusText = statusTextOf(status, t.statusLine);
  out.body = std::move(t.body);
  return out;
}

}  // namespace telegram
