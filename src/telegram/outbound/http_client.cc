#include "telegram/outbound/http_client.h"

#include "base/secrets.h"
#include "base/write_room.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/json.h"

namespace telegram {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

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

// "Post", "Get": the operation name used in transport error texts.
std::string opName(const std::string& method) {
  std::string op = base::toLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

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


const Error& ErrNotSent() {
  static const Error* e = new Error("request not sent");
  return *e;
}

const Error& ErrTransferBroken() {
  static const Error* e = new Error("transfer broken off");
  return *e;
}

namespace {

// How one request reaches its server. An empty proxy means a direct
// connection (curl then ignores its own proxy environment variables).
struct Route {
  std::string proxy;
  std::string user;
  std::string password;
  std::string noProxy;
};

// The client's settings, fixed when it is built.
struct Settings {
  HttpClientOptions options;
  std::string proxy;  // configured proxy in curl's form; empty: none usable
  std::string proxyUser;
  std::string proxyPassword;
  std::vector<std::string> proxySecrets;  // proxy passwords

  explicit Settings(HttpClientOptions o) : options(std::move(o)) {
    std::optional<ParsedProxy> configured;
    if (!options.proxyURL.empty()) configured = parseProxy(options.proxyURL);
    if (configured) {
      proxy = configured->url;
      proxyUser = configured->user;
      proxyPassword = configured->password;
      proxySecrets.push_back(proxyPassword);
    }
    // Environment proxies are parsed per request; their passwords are secrets.
    for (const auto* text : {&options.envHTTPSProxy, &options.envHTTPProxy}) {
      if (auto p = parseEnvProxy(*text)) proxySecrets.push_back(p->password);
    }
  }

  Route routeFor(const std::string& url) const {
    if (!proxy.empty()) return {proxy, proxyUser, proxyPassword, ""};
    CurlURL u;
    if (!u.set(url, 0)) return {};
    if (isLoopbackHost(u.get(CURLUPART_HOST))) return {};
    std::string scheme = base::toLower(u.get(CURLUPART_SCHEME));
    const std::string& envText = scheme == "https" ? options.envHTTPSProxy : options.envHTTPProxy;
    auto p = parseEnvProxy(envText);
    if (!p) return {};
    return {p->url, p->user, p->password, options.envNoProxy};
  }
};

// One request handed to the engine, with the state of its transfer, which
// curl's callbacks reach.
struct Job {
  uint64_t id = 0;
  base::Ctx ctx;
  HttpRequest req;
  BodyWriter writer;  // empty: the body is kept
  HttpClient::Done done;
  base::Context::CallbackId cancelReg = 0;
  std::optional<Clock::time_point> deadline;  // the context's, when it has one

  CURL* easy = nullptr;  // while in the multi handle
  std::string statusLine;  // the last "HTTP/..." line seen
  std::string body;
  Error writeErr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The text every failure of this request starts with, its URL redacted.
  Error failure(std::string_view detail, const std::vector<std::string>& proxySecrets) const {
    std::vector<std::string> secrets = req.secrets;
    secrets.insert(secrets.end(), proxySecrets.begin(), proxySecrets.end());
    std::string text = prefix(secrets);
    if (!detail.empty()) text += ": " + redactSecrets(std::string(detail), secrets);
    return Error(std::move(text));
  }
  std::string prefix(const std::vector<std::string>& secrets) const {
    return opName(req.method) + " \"" + redactSecrets(req.url, secrets) + "\"";
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* j = static_cast<Job*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) j->statusLine = base::trimSpace(line);
  return size * n;
}

// The largest announced body length reserved ahead.
constexpr curl_off_t kMaxReservedBody = 256 << 20;

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* j = static_cast<Job*>(user);
  std::string_view chunk(data, size * n);
  if (!j->writer) {
    // The announced length is reserved at once, so that a large body is not
    // copied at each doubling (pages a false length announces and nothing
    // fills are never touched).
    if (j->body.empty()) {
      curl_off_t announced = -1;
      curl_easy_getinfo(j->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && announced <= kMaxReservedBody) j->body.reserve(static_cast<size_t>(announced));
    }
    j->body.append(chunk);
    return chunk.size();
  }
  long status = 0;
  curl_easy_getinfo(j->easy, CURLINFO_RESPONSE_CODE, &status);
  j->writeErr = j->writer(status, chunk);
  return j->writeErr ? CURL_WRITEFUNC_ERROR : chunk.size();
}

// What other threads hand over to the engine thread. Shared with the cancel
// callbacks of requests, which may run after the engine has ended.
struct Inbox {
  std::mutex mu;
  std::vector<std::unique_ptr<Job>> jobs;  // guarded by mu
  std::vector<uint64_t> cancels;           // guarded by mu
  bool closeIdle = false;                  // guarded by mu
  bool stop = false;                       // guarded by mu
  bool closed = false;     // guarded by mu: the engine thread takes nothing more
  bool signalled = false;  // guarded by mu: a wake-up is pending
  int fd = -1;             // eventfd; set under mu when the engine starts

  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() {
    if (fd >= 0) ::close(fd);
  }

  // With mu held: whether the caller must wake the engine once it unlocks.
  bool needsWake() {
    if (signalled || fd < 0) return false;
    signalled = true;
    return true;
  }
  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  void cancel(uint64_t id) {
    bool w = false;
    {
      std::lock_guard lk(mu);
      if (closed || fd < 0) return;  // not started: the engine sees the ended context itself
      cancels.push_back(id);
      w = needsWake();
    }
    if (w) wake();
  }
};

constexpr size_t kMaxSpareHandles = HttpClient::kMaxConcurrentRequests + 2;

}  // namespace

// The engine: one thread with one multi handle for every transfer of a
// client. The members below `inbox` belong to the engine thread alone.
struct HttpClient::Engine : std::enable_shared_from_this<Engine> {
  explicit Engine(HttpClientOptions o) : cfg(std::move(o)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Settings cfg;
  const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::atomic<uint64_t> nextId{1};
  std::atomic<std::thread::id> threadId{};
  std::thread thread;    // guarded by inbox->mu
  bool started = false;  // guarded by inbox->mu

  CURLM* multi = nullptr;  // made on first use and after closeIdle
  int epfd = -1;
  std::optional<Clock::time_point> curlTimer;  // when curl wants its time-out action
  std::unordered_map<uint64_t, std::unique_ptr<Job>> jobs;  // queued and running
  std::deque<uint64_t> queue;  // waiting for a turn; ended ones are skipped
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
  size_t bounded = 0;    // running transfers that count against the bound
  size_t transfers = 0;  // every transfer in the multi handle
  std::vector<CURL*> spare;  // reset easy handles
  bool retired = false;      // closeIdleConnections was called
  bool resetMulti = false;   // close the connection cache once no transfer runs
  std::vector<std::unique_ptr<Job>> taken;  // the inbox's jobs, swapped out
  std::vector<uint64_t> takenCancels;

  bool onThread() const { return threadId.load() == std::this_thread::get_id(); }

  // Hands `job` to the engine thread, starting it first when needed.
  void submit(std::unique_ptr<Job> job) {
    bool w = false;
    {
      std::unique_lock lk(inbox->mu);
      if (!inbox->closed && !started) start();
      if (inbox->closed) {
        lk.unlock();
        failClosedNow(std::move(job));
        return;
      }
      inbox->jobs.push_back(std::move(job));
      w = inbox->needsWake();
    }
    if (w) inbox->wake();
  }

  void closeIdle() {
    bool w = false;
    {
      std::lock_guard lk(inbox->mu);
      inbox->closeIdle = true;  // taken when the engine starts, if it has not yet
      w = inbox->needsWake();
    }
    if (w) inbox->wake();
  }

  // Ends every request and the thread; joins it unless called on it.
  void stop() {
    std::thread t;
    bool w = false;
    {
      std::lock_guard lk(inbox->mu);
      if (!started) {
        inbox->closed = true;
        return;
      }
      inbox->stop = true;
      w = inbox->needsWake();
      t = std::move(thread);
    }
    if (w) inbox->wake();
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // from a `done`: the loop ends once it returns
    } else {
      t.join();
    }
  }

 private:
  // With inbox->mu held.
  void start() {
    started = true;
    inbox->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inbox->fd < 0) {
      inbox->closed = true;
      return;
    }
    try {
      thread = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error&) {
      // No thread (the process's limit): requests fail as on a closed client.
      ::close(inbox->fd);
      inbox->fd = -1;
      inbox->closed = true;
    }
  }

  // A request that cannot reach a running engine ends here, on the caller's
  // thread: the only `done` that does not run on the engine thread.
  void failClosedNow(std::unique_ptr<Job> j) {
    j->ctx->removeOnDone(j->cancelReg);
    auto done = std::move(j->done);
    done(base::fail(closedError(*j)));
  }

  Error closedError(const Job& j) const {
    Error e = j.failure("HTTP client closed", cfg.proxySecrets);
    return Error::withCause(e.message(), base::ErrCanceled());
  }

  void run() {
    pthread_setname_np(pthread_self(), "http");
    base::markNeverWaits();  // its completions may answer the host: they never wait for it
    threadId.store(std::this_thread::get_id());
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = inbox->fd;
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, inbox->fd, &ev) != 0) {
        ::close(epfd);
        epfd = -1;
      }
    }
    bool stopping = false;
    while (!stopping) {
      waitForEvents();
      stopping = takeInbox();
      expireDeadlines();
      // Turns that ending transfers give back go to queued requests at once.
      do {
        admitQueued();
        runDueTimer();
      } while (harvest());
      if (resetMulti && transfers == 0) closeCache();
    }
    shutDown();
  }

  int waitMs() const {
    std::optional<Clock::time_point> next = curlTimer;
    if (!deadlines.empty() && (!next || deadlines.begin()->first < *next)) next = deadlines.begin()->first;
    if (!next) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
  }

  void waitForEvents() {
    int timeout = waitMs();
    if (epfd < 0) {
      // Without epoll no transfer starts; only the inbox is watched.
      pollfd p{inbox->fd, POLLIN, 0};
      ::poll(&p, 1, timeout);
      drainWake();
      return;
    }
    epoll_event evs[64];
    int n = ::epoll_wait(epfd, evs, 64, timeout);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == inbox->fd) {
        drainWake();
        continue;
      }
      int flags = 0;
      if (evs[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (evs[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (evs[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      int running = 0;
      if (multi) curl_multi_socket_action(multi, fd, flags, &running);
    }
  }

  // Runs curl's time-out action when it is due: right after new transfers
  // were added (curl asks for it at once) without another round of epoll.
  void runDueTimer() {
    if (!curlTimer || Clock::now() < *curlTimer) return;
    curlTimer.reset();
    int running = 0;
    if (multi) curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }

  void drainWake() {
    uint64_t v = 0;
    [[maybe_unused]] ssize_t n = ::read(inbox->fd, &v, sizeof v);
  }

  // Takes what other threads handed over; true when the client is going.
  bool takeInbox() {
    bool closeIdleNow = false, stopNow = false;
    {
      std::lock_guard lk(inbox->mu);
      inbox->signalled = false;
      taken.swap(inbox->jobs);
      takenCancels.swap(inbox->cancels);
      closeIdleNow = std::exchange(inbox->closeIdle, false);
      stopNow = inbox->stop;
    }
    for (auto& owned : taken) {
      Job* j = owned.get();
      jobs.emplace(j->id, std::move(owned));
      if (stopNow) continue;  // ended by the shut-down
      if (j->ctx->done()) {
        endWithContext(j);
        continue;
      }
      if ((j->deadline = j->ctx->deadline())) deadlines.emplace(*j->deadline, j->id);
      if (j->req.ownTurn || (queue.empty() && bounded < kMaxConcurrentRequests)) {
        begin(j);
      } else {
        queue.push_back(j->id);
      }
    }
    taken.clear();
    for (uint64_t id : takenCancels) {
      if (Job* j = find(id)) endWithContext(j);
    }
    takenCancels.clear();
    if (closeIdleNow) {
      retired = true;
      resetMulti = true;
    }
    return stopNow;
  }

  Job* find(uint64_t id) const {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second.get();
  }

  void admitQueued() {
    while (bounded < kMaxConcurrentRequests && !queue.empty()) {
      Job* j = find(queue.front());
      queue.pop_front();
      if (!j) continue;
      if (j->ctx->done()) {
        endWithContext(j);
      } else {
        begin(j);
      }
    }
  }

  void expireDeadlines() {
    auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      Job* j = find(deadlines.begin()->second);
      if (!j) {
        deadlines.erase(deadlines.begin());
        continue;
      }
      endWithContext(j);
    }
  }

  // Ends the transfers curl finished; true when there were any.
  bool harvest() {
    if (!multi) return false;
    bool any = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      complete(reinterpret_cast<Job*>(priv), msg->data.result);
      any = true;
    }
    return any;
  }

  CURLM* makeMulti() {
    CURLM* m = curl_multi_init();
    if (!m) return nullptr;
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxSpareHandles));
    return m;
  }

  // Closes every cached connection; the next transfer makes a new cache.
  void closeCache() {
    resetMulti = false;
    if (!multi) return;
    curl_multi_cleanup(multi);
    multi = nullptr;
    curlTimer.reset();
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* e = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(e->epfd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    int op = socketp ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(e->epfd, op, s, &ev) != 0) {
      // A socket number curl reuses, or one it forgot to remove.
      if (errno == EEXIST) ::epoll_ctl(e->epfd, EPOLL_CTL_MOD, s, &ev);
      if (errno == ENOENT) ::epoll_ctl(e->epfd, EPOLL_CTL_ADD, s, &ev);
    }
    if (!socketp) curl_multi_assign(e->multi, s, e);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* e = static_cast<Engine*>(userp);
    if (timeoutMs < 0) {
      e->curlTimer.reset();
    } else {
      e->curlTimer = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  // Puts `j` into the multi handle.
  void begin(Job* j) {
    if (epfd < 0) return end(j, base::fail(j->failure("cannot start the HTTP engine", cfg.proxySecrets)));
    if (!multi) multi = makeMulti();
    CURL* e = nullptr;
    if (!spare.empty()) {
      e = spare.back();
      spare.pop_back();
    } else if (multi) {
      e = curl_easy_init();
    }
    if (!e) {
      // Without libcurl the text says it could not be loaded.
      return end(j, base::fail(j->failure(std::string("cannot create a transfer handle: ") +
                                              curl_easy_strerror(CURLE_FAILED_INIT),
                                          cfg.proxySecrets)));
    }
    configure(j, e);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      recycle(e);
      return end(j, base::fail(j->failure("cannot start the transfer", cfg.proxySecrets)));
    }
    j->easy = e;
    ++transfers;
    if (!j->req.ownTurn) ++bounded;
  }

  void configure(Job* j, CURL* e) {
    const HttpRequest& req = j->req;
    const HttpClientOptions& o = cfg.options;
    Route route = cfg.routeFor(req.url);
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(j));
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, j->errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // A cancelled transfer does not wait for a pending name resolution.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, j);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, j);
    // The long poll speaks HTTP/1.1, which never shares a connection: it
    // gets one of its own even where sends multiplex over HTTP/2.
    if (req.ownTurn) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (retired) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // An empty proxy switches curl's own environment lookup off.
    curl_easy_setopt(e, CURLOPT_PROXY, route.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, route.noProxy.c_str());
    if (!route.user.empty() || !route.password.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, route.user.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, route.password.c_str());
    }
    if (!o.caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, o.caFile.c_str());
    }
    if (!o.caPath.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, o.caPath.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, o.caPath.c_str());
    }
    for (const auto& h : req.headers) j->headers = curl_slist_append(j->headers, h.c_str());
    if (req.method == "POST") {
      j->headers = curl_slist_append(j->headers, "Expect:");
      if (!req.form.empty()) {
        j->mime = curl_mime_init(e);
        for (const auto& p : req.form) {
          curl_mimepart* part = curl_mime_addpart(j->mime);
          curl_mime_name(part, p.name.c_str());
          curl_mime_data(part, p.data.data(), p.data.size());
          if (p.isFile) {
            curl_mime_filename(part, p.fileName.c_str());
            curl_mime_type(part, "application/octet-stream");
          }
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, j->mime);
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
      }
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method == "GET" ? nullptr : req.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, j->headers);
  }

  void recycle(CURL* e) {
    // The reset drops the handle's pointers into the request; the
    // connections stay cached in the multi handle.
    curl_easy_reset(e);
    if (spare.size() < kMaxSpareHandles) {
      spare.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  // A transfer curl finished.
  void complete(Job* j, CURLcode code) {
    if (code != CURLE_OK) {
      if (j->writeErr) return end(j, base::fail(j->writeErr));
      Error err = j->failure(j->errbuf[0] ? j->errbuf : curl_easy_strerror(code), cfg.proxySecrets);
      if (neverSent(code)) err = Error::withCause(err.message(), ErrNotSent());
      if (brokenOff(code)) err = Error::withCause(err.message(), ErrTransferBroken());
      return end(j, base::fail(std::move(err)));
    }
    HttpResponse out;
    curl_easy_getinfo(j->easy, CURLINFO_RESPONSE_CODE, &out.status);
    out.statusText = statusTextOf(out.status, j->statusLine);
    out.body = std::move(j->body);
    end(j, std::move(out));
  }

  // A request whose context ended, queued or running.
  void endWithContext(Job* j) {
    std::vector<std::string> secrets = j->req.secrets;
    secrets.insert(secrets.end(), cfg.proxySecrets.begin(), cfg.proxySecrets.end());
    end(j, base::fail(Error::wrap(j->prefix(secrets), j->ctx->err())));
  }

  // Takes `j` out of the engine and runs its `done`. Removing an unfinished
  // transfer closes its connection.
  void end(Job* j, Result<HttpResponse> r) {
    if (j->easy) {
      curl_multi_remove_handle(multi, j->easy);
      recycle(j->easy);
      j->easy = nullptr;
      --transfers;
      if (!j->req.ownTurn) --bounded;
    }
    curl_slist_free_all(j->headers);
    curl_mime_free(j->mime);
    j->headers = nullptr;
    j->mime = nullptr;
    if (j->deadline) deadlines.erase({*j->deadline, j->id});
    j->ctx->removeOnDone(j->cancelReg);
    auto node = jobs.extract(j->id);
    auto done = std::move(j->done);
    done(std::move(r));
  }

  // Ends every request still held or handed over, then closes the inbox.
  void shutDown() {
    for (;;) {
      std::vector<uint64_t> ids;
      ids.reserve(jobs.size());
      for (const auto& [id, j] : jobs) ids.push_back(id);
      for (uint64_t id : ids) {
        if (Job* j = find(id)) end(j, base::fail(closedError(*j)));
      }
      {
        std::lock_guard lk(inbox->mu);
        if (inbox->jobs.empty()) {
          inbox->closed = true;
          break;
        }
        taken.swap(inbox->jobs);
      }
      for (auto& owned : taken) jobs.emplace(owned->id, std::move(owned));
      taken.clear();
    }
    queue.clear();
    for (CURL* e : spare) curl_easy_cleanup(e);
    spare.clear();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    if (epfd >= 0) ::close(epfd);
    epfd = -1;
  }
};

HttpClient::HttpClient(HttpClientOptions options) : engine_(std::make_shared<Engine>(std::move(options))) {}

HttpClient::~HttpClient() { engine_->stop(); }

HttpClientPtr newHTTPClient(std::string_view proxyURL) {
  return newHTTPClient(HttpClientOptions::fromEnvironment(std::string(proxyURL)));
}

HttpClientPtr newHTTPClient(HttpClientOptions options) {
  return std::make_shared<HttpClient>(std::move(options));
}

void HttpClient::start(const base::Ctx& ctx, HttpRequest req, BodyWriter writer, Done done) {
  auto job = std::make_unique<Job>();
  job->id = engine_->nextId.fetch_add(1, std::memory_order_relaxed);
  job->ctx = ctx;
  job->req = std::move(req);
  job->writer = std::move(writer);
  job->done = std::move(done);
  // Runs at once for an ended context; the engine then sees it ended anyway.
  job->cancelReg = ctx->onCancel([inbox = engine_->inbox, id = job->id] { inbox->cancel(id); });
  engine_->submit(std::move(job));
}

void HttpClient::closeIdleConnections() { engine_->closeIdle(); }

Result<HttpResponse> HttpClient::send(const base::Ctx& ctx, const HttpRequest& req) {
  return wait(ctx, req, nullptr);
}

Result<HttpResponse> HttpClient::stream(const base::Ctx& ctx, const HttpRequest& req,
                                        const BodyWriter& writer) {
  // The caller waits below, so its writer outlives the transfer.
  return wait(ctx, req, [&writer](long status, std::string_view chunk) { return writer(status, chunk); });
}

Result<HttpResponse> HttpClient::wait(const base::Ctx& ctx, HttpRequest req, BodyWriter writer) {
  if (engine_->onThread()) {
    // Waiting here would stop the engine that is to answer.
    Job j;
    j.req = std::move(req);
    return base::fail(j.failure("blocking request on the HTTP engine's thread", engine_->cfg.proxySecrets));
  }
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<HttpResponse>> r;  // guarded by mu
  } out;
  start(ctx, std::move(req), std::move(writer), [&out](Result<HttpResponse> r) {
    // Notified under the lock: the waiter may return and free `out` as soon
    // as it is released.
    std::lock_guard lk(out.mu);
    out.r.emplace(std::move(r));
    out.cv.notify_one();
  });
  std::unique_lock lk(out.mu);
  out.cv.wait(lk, [&] { return out.r.has_value(); });
  return std::move(*out.r);
}

}  // namespace telegram
