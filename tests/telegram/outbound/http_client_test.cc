/*
 * Tests the HTTP client against local servers: certificate checks, the choice of proxy, the bound
 * on concurrent requests, the engine thread behind asynchronous requests, and the masking of
 * secrets. SilentServer keeps requests in flight so that the bound and cancellation can be
 * observed, and Outcomes records how each asynchronous request ended. The token tests provoke
 * failures with a recognisable token and search errors, tool answers and logs for it.
 * ProxiedAPITest repeats calls through real SOCKS5 and HTTP proxies and reads the proxies' logs to
 * see which route was taken.
 */
#include "telegram/outbound/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/plugin_rig.h"
#include "support/proxies.h"
#include "support/temp_dir.h"
#include "telegram/outbound/api.h"
#include "telegram/outbound/download.h"

namespace telegram {
namespace {

using base::Json;
using testing::HasSubstr;
using testing::Not;
using testsupport::BotReply;
using testsupport::FakeBotApi;
using testsupport::ProxyTest;
namespace fs = std::filesystem;

// The checks search for the fragment "CANARY", so a token that leaks in part is noticed as well.
constexpr const char* kCanaryToken = "4242:CANARY-Sekr3t";

// Sets an environment variable for the scope; no other thread may read the
// environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, since being unset and being empty are
  // different states.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name has to outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Makes one getMe call with the canary token, so a failure in any test using it could expose that
// token.
base::Result<Json> getMe(HttpClientPtr client, const std::string& apiBase,
                         const base::Ctx& ctx = base::Context::background()) {
  return telegramCall(ctx, botAPI{std::move(client), apiBase, kCanaryToken}, "getMe", Json::object());
}

// Nothing listens on this port, so a connection is refused quickly instead of timing out.
std::string closedBase() { return "http://127.0.0.1:" + std::to_string(testsupport::closedPort()); }

// The error and every cause must be free of the token.
void expectNoToken(const base::Error& err, const std::string& what) {
  // The ASSERT leaves just this helper, so the calling test goes on with its next case.
  ASSERT_TRUE(err) << what << ": the call should fail";
  // Follows the cause chain until an empty error ends the loop, because a wrapped transport error
  // may hold text that the outer message leaves out.
  for (base::Error e = err; e; e = e.cause()) {
    EXPECT_THAT(e.message(), Not(HasSubstr("CANARY"))) << what;
  }
}

TEST(HttpsTest, VerifiesCertificates) {
  FakeBotApi api(FakeBotApi::Options{.tls = true});
  ASSERT_TRUE(api.ok()) << api.error();

  HttpClientOptions trusting;
  trusting.caFile = api.caFile();
  auto ok = getMe(newHTTPClient(trusting), api.baseURL());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["username"], "fake_bot");

  // The same server without its CA file: the handshake must fail.
  auto untrusted = getMe(newHTTPClient(HttpClientOptions{}), api.baseURL());
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate"));
  // Just the trusted call arrived; the refused one ended before its request, and with it the token
  // in the path, was sent.
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST(HttpsTest, HonoursSSLCertEnvironment) {
  FakeBotApi api(FakeBotApi::Options{.tls = true});
  ASSERT_TRUE(api.ok()) << api.error();
  testsupport::TempDir certDir;
  fs::copy_file(api.caFile(), certDir.file("fake.pem"));
  // OpenSSL finds certificates in a directory by hash-based file names, and rehash creates these.
  // The copy alone would not be found.
  ASSERT_EQ(std::system(("openssl rehash '" + certDir.path() + "' >/dev/null 2>&1").c_str()), 0);

  struct Case {
    const char* var;
    std::string value;
  };
  const Case cases[] = {{"SSL_CERT_FILE", api.caFile()}, {"SSL_CERT_DIR", certDir.path()}};
  for (const auto& c : cases) {
    HttpClientPtr client;
    {
      ScopedEnv env(c.var, c.value);
      // The empty string means no configured proxy; building the client through this overload is
      // what reads the variables, so it has to happen while env is alive.
      client = newHTTPClient("");
    }
    // Read once at build: the client keeps the setting afterwards.
    auto r = getMe(client, api.baseURL());
    EXPECT_TRUE(r) << c.var << ": " << r.error().message();
  }
}

// No proxy is running here. A route is recognised by its failure: a refused connection names the
// port that was tried, which shows which proxy setting was picked.
TEST(EnvironmentProxyTest, Routing) {
  FakeBotApi api;
  const std::string refusedProxy = "127.0.0.1:" + std::to_string(testsupport::closedPort());
  // A second port tells the two settings apart when both are given in one case.
  const std::string refusedProxy2 = "127.0.0.1:" + std::to_string(testsupport::closedPort());
  struct Case {
    const char* name;
    HttpClientOptions options;
    std::string url;
    std::string want;  // "" for success, else a text of the error
  };
  const Case cases[] = {
      {"loopback hosts bypass environment proxies",
       {.envHTTPSProxy = refusedProxy, .envHTTPProxy = refusedProxy}, api.baseURL(), ""},
      {"http uses HTTP_PROXY", {.envHTTPSProxy = refusedProxy2, .envHTTPProxy = refusedProxy},
       "http://bot-api.invalid", "port " + refusedProxy.substr(10)},
      {"https uses HTTPS_PROXY", {.envHTTPSProxy = refusedProxy2, .envHTTPProxy = refusedProxy},
       "https://bot-api.invalid", "port " + refusedProxy2.substr(10)},
      {"NO_PROXY goes direct", {.envHTTPProxy = refusedProxy, .envNoProxy = "example.org,bot-api.invalid"},
       "http://bot-api.invalid", "resolve host"},
      {"a configured proxy replaces the environment", {.proxyURL = "http://" + refusedProxy2, .envHTTPProxy = refusedProxy},
       "http://bot-api.invalid", "port " + refusedProxy2.substr(10)},
      {"an unparsable configured proxy leaves the environment",
       {.proxyURL = "::not a url::", .envHTTPProxy = refusedProxy}, "http://bot-api.invalid",
       "port " + refusedProxy.substr(10)},
      {"an unparsable configured proxy dials directly", {.proxyURL = "http://[bad"}, api.baseURL(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = getMe(newHTTPClient(c.options), c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.want));
    }
  }
}

TEST(EnvironmentProxyTest, ReadFromEnvironment) {
  ScopedEnv https("HTTPS_PROXY", "http://upper:1");
  ScopedEnv httpsLower("https_proxy", "http://lower:2");
  ScopedEnv httpLower("http_proxy", "http://lower:3");
  ScopedEnv http("HTTP_PROXY", "");
  ScopedEnv noProxy("no_proxy", "a,b");
  ScopedEnv noProxyUpper("NO_PROXY", "");
  // The upper-case name wins when both are filled, as for HTTPS. An empty variable counts as
  // unset, so the lower-case http_proxy and no_proxy are used beside their empty upper-case forms.
  // The argument lands in proxyURL and leaves the environment fields alone.
  HttpClientOptions o = HttpClientOptions::fromEnvironment("socks5://x:1");
  EXPECT_EQ(o.proxyURL, "socks5://x:1");
  EXPECT_EQ(o.envHTTPSProxy, "http://upper:1");
  EXPECT_EQ(o.envHTTPProxy, "http://lower:3");
  EXPECT_EQ(o.envNoProxy, "a,b");
}

// A loopback listener that accepts connections, counts them and never
// answers: every request to it stays in flight until its context ends.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left at 0, so the kernel picks a free one and getsockname reads it back. The
    // long backlog leaves room for many connections arriving at once.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The normal end of the thread: the destructor shuts the listener down and accept4 then
        // fails.
        if (c < 0) return;
        std::lock_guard lk(mu_);
        // Kept open and not read, so the client sees a working connection that gives no answer.
        conns_.push_back(c);
      }
    });
  }
  // On Linux, shutdown wakes a blocked accept4, which close alone does not do. The thread is
  // joined before the connections are closed, because until then it may still add to conns_.
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Counts connections accepted since the start, not those still open: closed ones are not
  // removed. The tests rely on this to notice one connection too many.
  size_t accepted() const {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
};

// The directory iterator's own descriptor is counted too; it cancels out when two results are
// subtracted.
size_t openFDs() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Requests beyond the cap wait for a turn without opening a connection; the
// wait ends with the request's context (cancel or deadline), and turns come
// back when requests end.
TEST(ConcurrencyTest, RequestsBeyondTheCapWaitForATurn) {
  constexpr size_t kCap = HttpClient::kMaxConcurrentRequests;
  SilentServer server;
  auto client = newHTTPClient(HttpClientOptions{});
  auto bg = base::Context::background();
  auto ctx = base::Context::withCancel(bg);
  HttpRequest req;
  req.url = server.url();
  // Taken once the listener and the client exist, so the difference covers what the requests open.
  const size_t fdsBefore = openFDs();

  std::vector<std::future<base::Error>> calls;
  // Three times the bound leaves two thirds of the calls waiting. send() blocks, so each call
  // needs a thread of its own.
  for (size_t i = 0; i < 3 * kCap; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client->send(ctx, req).error(); }));
  }
  ASSERT_TRUE(testsupport::eventually([&] { return server.accepted() >= kCap; }));
  // Reaching the bound is not enough; the pause gives surplus requests time to connect, so the
  // exact comparison after it means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.accepted(), kCap);
  // One socket and one wake-up pipe per running transfer, nothing for waiters.
  EXPECT_LE(openFDs() - fdsBefore, 4 * kCap);

  // All turns are taken by now, so these 200 ms run out while the request waits, and the unchanged
  // connection count shows that it did not connect.
  auto deadline = base::Context::withTimeout(bg, std::chrono::milliseconds(200));
  base::Error waited = client->send(deadline, req).error();
  EXPECT_THAT(waited.message(), HasSubstr("context deadline exceeded"));
  EXPECT_EQ(server.accepted(), kCap);

  // One shared context ends the running and the waiting calls together, so both kinds must report
  // cancellation.
  ctx->cancel();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THAT(c.get().message(), HasSubstr("context canceled"));
  }
  // Every turn came back: a new request connects at once.
  auto again = base::Context::withTimeout(bg, std::chrono::seconds(5));
  // Run on another thread because the server will not answer; the new connection is the proof, and
  // the call is then cancelled.
  auto last = std::async(std::launch::async, [&] { return client->send(again, req).error(); });
  EXPECT_TRUE(testsupport::eventually([&] { return server.accepted() == kCap + 1; }));
  again->cancel();
  EXPECT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Linux lists one entry per thread of the process in this directory.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The outcomes of requests started with HttpClient::start: how often each
// `done` ran, its error text, and the threads it ran on.
class Outcomes {
 public:
  // Both vectors get their full size here, so done(i) is valid for i below n and the callbacks do
  // not resize them.
  explicit Outcomes(size_t n) : runs_(n), errors_(n) {}

  // The callback keeps a plain pointer to this object, which therefore has to outlive the request
  // it was given to.
  HttpClient::Done done(size_t i) {
    return [this, i](base::Result<HttpResponse> r) {
      std::lock_guard lk(mu_);
      // Counted instead of flagged, so that a second call for the same request is noticed.
      ++runs_[i];
      errors_[i] = r ? base::Error() : r.error();
      threads_.insert(std::this_thread::get_id());
      ++finished_;
      // Notifying under the lock keeps a waiter from returning out of waitAll and destroying cv_
      // while notify_all still uses it.
      cv_.notify_all();
    };
  }
  bool waitAll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // finished_ counts calls and not distinct requests; expectEachOnce then checks that they were
    // spread one to a request.
    return cv_.wait_for(lk, timeout, [&] { return finished_ >= runs_.size(); });
  }
  size_t finished() const {
    std::lock_guard lk(mu_);
    return finished_;
  }
  // Every `done` ran exactly once, failing with `text`, on one thread that
  // is not the caller's.
  void expectEachOnce(const std::string& text) const {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < runs_.size(); ++i) {
      EXPECT_EQ(runs_[i], 1) << "request " << i;
      EXPECT_THAT(errors_[i].message(), HasSubstr(text)) << "request " << i;
    }
    // With several requests, a single thread id shows that their callbacks shared one thread.
    EXPECT_EQ(threads_.size(), 1u);
    EXPECT_EQ(threads_.count(std::this_thread::get_id()), 0u);
  }
  base::Error error(size_t i) const {
    std::lock_guard lk(mu_);
    return errors_[i];
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> runs_;
  std::vector<base::Error> errors_;
  std::set<std::thread::id> threads_;
  size_t finished_ = 0;
};

// Many requests in flight run on the client's one engine thread: the process
// gains no thread per request, the bound holds with the rest queued, a queued
// request ends when its own context does, and cancelling ends them all.
TEST(EngineTest, ManyRequestsRunOnOneThreadWithinTheBound) {
  constexpr size_t kCap = HttpClient::kMaxConcurrentRequests;
  constexpr size_t kRequests = 200;
  SilentServer server;
  // Taken after the server's thread has started but before the client exists, so the engine thread
  // counts as growth.
  const size_t threadsBefore = threadCount();
  auto client = newHTTPClient(HttpClientOptions{});
  auto bg = base::Context::background();
  auto ctx = base::Context::withCancel(bg);
  HttpRequest req;
  req.url = server.url();

  Outcomes all(kRequests);
  // start() returns at once, so this loop alone puts 200 requests in play without a thread for
  // each.
  for (size_t i = 0; i < kRequests; ++i) client->start(ctx, req, nullptr, all.done(i));
  ASSERT_TRUE(testsupport::eventually([&] { return server.accepted() >= kCap; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.accepted(), kCap);
  // Allows the engine thread and one more, far fewer than the 200 requests.
  EXPECT_LE(threadCount(), threadsBefore + 2);
  EXPECT_EQ(all.finished(), 0u);

  struct Case {
    const char* name;
    std::function<base::Ctx()> make;  // the queued request's context
    std::function<void(const base::Ctx&)> end;
    const char* want;
  };
  // Both contexts end while the bound is full, so the request is still queued and has no
  // connection. The deadline case has an empty end step because time does the work.
  const Case cases[] = {
      {"cancelled", [&] { return base::Context::withCancel(bg); }, [](const base::Ctx& c) { c->cancel(); },
       "context canceled"},
      {"deadline", [&] { return base::Context::withTimeout(bg, std::chrono::milliseconds(50)); },
       [](const base::Ctx&) {}, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcomes queued(1);
    // Each queued request has its own context, so ending it must leave the requests under ctx
    // alone; the check on all.finished() below confirms that.
    auto own = c.make();
    client->start(own, req, nullptr, queued.done(0));
    c.end(own);
    ASSERT_TRUE(queued.waitAll());
    queued.expectEachOnce(c.want);
    EXPECT_EQ(all.finished(), 0u);
  }
  // The two queued requests ended without opening a connection.
  EXPECT_EQ(server.accepted(), kCap);

  ctx->cancel();
  ASSERT_TRUE(all.waitAll());
  all.expectEachOnce("context canceled");
  EXPECT_LE(threadCount(), threadsBefore + 2);
}

// Requests queued past the bound start as the running ones answer, and all
// of them get their answers.
TEST(EngineTest, QueuedRequestsRunAsTurnsFree) {
  constexpr size_t kRequests = HttpClient::kMaxConcurrentRequests + 8;
  FakeBotApi api;
  // The delay of 20 ms keeps the first requests running long enough for the last eight to be
  // queued.
  for (size_t i = 0; i < kRequests; ++i) api.enqueue("getMe", BotReply::ok(true).after(std::chrono::milliseconds(20)));
  auto client = newHTTPClient(HttpClientOptions{});
  HttpRequest req;
  req.method = "POST";
  req.url = api.baseURL() + "/bot" + kCanaryToken + "/getMe";
  Outcomes all(kRequests);
  for (size_t i = 0; i < kRequests; ++i) client->start(base::Context::background(), req, nullptr, all.done(i));
  ASSERT_TRUE(all.waitAll());
  for (size_t i = 0; i < kRequests; ++i) EXPECT_FALSE(all.error(i)) << all.error(i).message();
  // Locals are destroyed in reverse order, so without this `all` would go before the client, whose
  // callbacks point to it.
  client.reset();
}

// The long poll runs while the bound is taken by sends that never answer,
// on a connection of its own, and ends at once when its context is
// cancelled, leaving the sends alone.
TEST(EngineTest, LongPollPassesAFullBoundAndEndsAtOnceWhenCancelled) {
  constexpr size_t kCap = HttpClient::kMaxConcurrentRequests;
  SilentServer server;
  auto client = newHTTPClient(HttpClientOptions{});
  auto bg = base::Context::background();
  auto sendsCtx = base::Context::withCancel(bg);
  HttpRequest send;
  send.method = "POST";
  send.url = server.url();
  Outcomes sends(kCap);
  // Exactly as many requests as the bound allows, so an ordinary further one would have to wait.
  for (size_t i = 0; i < kCap; ++i) client->start(sendsCtx, send, nullptr, sends.done(i));
  ASSERT_TRUE(testsupport::eventually([&] { return server.accepted() == kCap; }));

  HttpRequest poll;
  poll.url = server.url();
  // Exempts the poll from the bound; without it the poll would queue behind sends that do not end.
  poll.ownTurn = true;
  auto pollCtx = base::Context::withCancel(bg);
  auto polled = std::async(std::launch::async, [&] { return client->send(pollCtx, poll).error(); });
  // A connection beyond the bound shows that the poll really runs, so the cancellation below hits
  // a transfer and not a waiting request.
  ASSERT_TRUE(testsupport::eventually([&] { return server.accepted() == kCap + 1; }));
  pollCtx->cancel();
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THAT(polled.get().message(), HasSubstr("context canceled"));
  // Cancelling the poll's context must not reach the sends, which have their own.
  EXPECT_EQ(sends.finished(), 0u);

  sendsCtx->cancel();
  ASSERT_TRUE(sends.waitAll());
  sends.expectEachOnce("context canceled");
}

// Sends in a row reuse one kept connection, and not the one of a long poll
// held open meanwhile: neither waits for the other.
TEST(EngineTest, SendsReuseAConnectionBesideTheLongPoll) {
  FakeBotApi api;
  auto client = newHTTPClient(HttpClientOptions{});
  auto pollCtx = base::Context::withCancel(base::Context::background());
  auto poll = std::async(std::launch::async, [&] {
    return telegramCall(pollCtx, botAPI{client, api.baseURL(), kCanaryToken}, "getUpdates", {{"timeout", 30}});
  });
  // The sends start once the server holds the poll, so the two really overlap.
  ASSERT_TRUE(api.waitForRequests("getUpdates", 1));
  for (int i = 0; i < 5; ++i) {
    auto r = getMe(client, api.baseURL());
    ASSERT_TRUE(r) << r.error().message();
  }
  pollCtx->cancel();
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(poll.get());

  auto polls = api.requests("getUpdates");
  auto gets = api.requests("getMe");
  ASSERT_EQ(polls.size(), 1u);
  ASSERT_EQ(gets.size(), 5u);
  for (const auto& g : gets) {
    // The client's port identifies its connection: one port for the five calls means one reused
    // connection, and a different one for the poll means that it was not shared.
    EXPECT_EQ(g.remotePort, gets[0].remotePort);
    EXPECT_NE(g.remotePort, polls[0].remotePort);
  }
  client.reset();
}

// Destroying a client ends what it still runs or queues: each `done` runs
// once, before the destructor returns. A `done` holding the last pointer to
// its client destroys it on the engine thread, which then winds down.
TEST(EngineTest, DestroyedClientEndsItsRequestsOnce) {
  constexpr size_t kCap = HttpClient::kMaxConcurrentRequests;
  SilentServer server;
  HttpRequest req;
  req.url = server.url();
  auto bg = base::Context::background();

  auto client = newHTTPClient(HttpClientOptions{});
  // The bound's worth of requests run and eight are queued, so destruction has to end both kinds.
  Outcomes inFlight(kCap + 8);
  for (size_t i = 0; i < kCap + 8; ++i) client->start(bg, req, nullptr, inFlight.done(i));
  ASSERT_TRUE(testsupport::eventually([&] { return server.accepted() == kCap; }));
  client.reset();
  // Checked without waiting: the callbacks must have run by the time the destructor returns.
  EXPECT_EQ(inFlight.finished(), kCap + 8);
  inFlight.expectEachOnce("HTTP client closed");
  // Closing the client counts as a cancellation, so callers that test for ErrCanceled handle it
  // without a special case.
  EXPECT_TRUE(base::is(inFlight.error(0), base::ErrCanceled()));

  const size_t threadsBefore = threadCount();
  HttpRequest refused;
  // A refused connection ends the request soon, without outside help, and its error must match
  // ErrNotSent.
  refused.url = closedBase();
  std::promise<bool> answered;
  auto last = newHTTPClient(HttpClientOptions{});
  // Fetched before `last` is moved into the callback, which from then on is the client's owner.
  HttpClient* raw = last.get();
  raw->start(bg, refused, nullptr, [keep = std::move(last), &answered](base::Result<HttpResponse> r) {
    answered.set_value(!r && base::is(r.error(), ErrNotSent()));
  });
  auto got = answered.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(got.get());
  // The engine thread may still be ending after it has set the promise, so the count is awaited
  // instead of read once.
  EXPECT_TRUE(testsupport::eventually([&] { return threadCount() <= threadsBefore; }));
}

TEST(RedactSecretsTest, ReplacesEveryOccurrence) {
  // An empty secret is skipped, as it would match at every position, and "T0" stays because it is
  // just part of a secret.
  EXPECT_EQ(redactSecrets("/botT0K/x T0K T0", {"T0K", ""}), "/bot<redacted>/x <redacted> T0");
  // The search goes on behind each match, so four letters hold two matches and not three
  // overlapping ones.
  EXPECT_EQ(redactSecrets("aaaa", {"aa"}), "<redacted><redacted>");
  EXPECT_EQ(redactSecrets("keep", {}), "keep");
}

// A token echoed in another form: the secret part alone, percent-encoded,
// with its colon JSON-escaped.
TEST(RedactSecretsTest, EchoedFormsOfAToken) {
  const std::string token = "123456:CANARYsecretPart";
  struct Case {
    std::string text;
    std::string want;
  };
  // The whole token is matched with a plain or a percent-encoded colon, in either case of the hex
  // digit. In the JSON-escaped form the whole does not match, so just the part after the colon is
  // replaced and the number before it stays. That number alone is not treated as secret.
  const Case cases[] = {
      {"/bot123456:CANARYsecretPart/getMe", "/bot<redacted>/getMe"},
      {"url /bot123456%3ACANARYsecretPart/x", "url /bot<redacted>/x"},
      {"url /bot123456%3aCANARYsecretPart/x", "url /bot<redacted>/x"},
      {R"({"t":"123456\u003aCANARYsecretPart"})", R"({"t":"123456\u003a<redacted>"})"},
      {"Unauthorized: CANARYsecretPart is wrong", "Unauthorized: <redacted> is wrong"},
      {"bot id 123456 alone stays", "bot id 123456 alone stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.text, {token}), c.want) << c.text;
  // A password with reserved characters, percent-encoded by a proxy.
  EXPECT_EQ(redactSecrets("socks5://u:p%40ss%2Fw0rd@h", {"p@ss/w0rd"}), "socks5://u:<redacted>@h");
  // A short part after a colon is not redacted on its own.
  EXPECT_EQ(redactSecrets("user:pw and pw", {"user:pw"}), "<redacted> and pw");
}

// Telegram or a proxy echoing the token in its three other forms, through the
// binary: never in a tool result, a transmission result or a log line.
TEST(TokenCanaryTest, EchoedFormsThroughTheBinary) {
  using testsupport::kRigToken;
  const std::string secret = std::string(kRigToken).substr(std::string(kRigToken).find(':') + 1);
  const std::string percent = "4242%3A" + secret;
  const std::string jsonEscaped = R"(4242\u003a)" + secret;
  testsupport::BinaryRig rig;
  // The replies are queued before the binary starts, since it calls getMe and getUpdates of its
  // own accord.
  rig.api.enqueue("getMe", BotReply::apiError(401, "Unauthorized: " + secret));
  rig.api.enqueue("getUpdates", BotReply::raw(502, R"({"ok":false,"seen":")" + percent + "\"}", "application/json"));
  rig.api.enqueue("getUpdates", BotReply::raw(400, R"({"ok":false,"seen":")" + jsonEscaped + "\"}", "application/json"));
  rig.api.enqueue("getFile", BotReply::apiError(400, "Bad Request: file of " + percent));
  rig.api.enqueue("sendMessage", BotReply::raw(400, R"({"ok":false,"error_code":400,"description":"chat of )" +
                                                        jsonEscaped + "\"}", "application/json"));
  rig.start();

  // Returns the result as one string, so that the search covers each field and not just the error
  // text.
  auto call = [&](const std::string& method, const Json& params) {
    auto reply = rig.host->call(method, params);
    EXPECT_FALSE(reply.err) << reply.err.message();
    return reply.envelope && reply.envelope->result ? reply.envelope->result->dump() : std::string();
  };
  std::string tool = call("tool.execute", {{"name", "telegram_download"}, {"args", {{"file_id", "f"}}}});
  Json target = {{"platform", "telegram"}, {"platform_chat_id", "-42"}};
  Json message = {{"parts", Json::array({{{"type", "text"}, {"text", "hi"}}})}};
  std::string sent = call("transmission.send", {{"target", target}, {"message", message}});
  // The third poll follows both logged poll errors.
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 3, std::chrono::seconds(30))) << rig.host->stderrText();

  ASSERT_TRUE(rig.host->waitForStderr("retry=4s"));  // the second poll error
  std::string log = rig.host->stderrText();
  // Shows that the failures were really logged; otherwise a log without the secret would prove
  // nothing.
  for (const char* event : {"telegram.getme_failed", "telegram.poll_error"}) {
    EXPECT_THAT(log, HasSubstr(event));
  }
  // For the same reason the masked text must be present: it shows that the echoed token got this
  // far and was replaced.
  EXPECT_THAT(tool, HasSubstr("<redacted>"));
  EXPECT_THAT(sent, HasSubstr("<redacted>"));
  const std::pair<const char*, std::string> texts[] = {{"log", log}, {"tool result", tool}, {"transmission result", sent}};
  for (const auto& [what, text] : texts) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << what << ":\n" << text;
  }
}

// Every failure of a Bot API call that can be provoked without proxies.
TEST(TokenCanaryTest, DirectFailures) {
  FakeBotApi api;
  FakeBotApi tlsAPI(FakeBotApi::Options{.tls = true});
  auto client = newHTTPClient(HttpClientOptions{});
  auto bg = base::Context::background();
  // A server that echoes the request path in its error pages.
  api.on("echo", [](const testsupport::BotRequest& r) { return BotReply::raw(404, "no route " + r.target); });
  api.on("echoJSON", [](const testsupport::BotRequest& r) {
    return BotReply::raw(400, R"({"ok":false,"description":"bad )" + r.target + "\"}", "application/json");
  });
  api.on("echoBroken", [](const testsupport::BotRequest& r) {
    return BotReply::raw(200, R"({"ok":true,"result":")" + r.target, "application/json");
  });
  api.on(testsupport::kFileDownload, [](const testsupport::BotRequest& r) {
    return BotReply::raw(404, "missing " + r.target);
  });
  api.enqueue("getMe", BotReply::badGateway());
  // Twenty seconds are far more than the 200 ms time limit and the 100 ms deadline below, so those
  // end the calls first.
  api.enqueue("slow", BotReply::ok(true).after(std::chrono::seconds(20)));
  api.enqueue("stall", BotReply::ok(true).after(std::chrono::seconds(20)));

  HttpClientOptions quick;
  quick.timeout = std::chrono::milliseconds(200);
  auto quickClient = newHTTPClient(quick);
  auto cancelled = base::Context::withTimeout(bg, std::chrono::milliseconds(100));

  // Returns just the error, which is empty on success; expectNoToken then reports a call that did
  // not fail.
  auto call = [&](HttpClientPtr c, const std::string& apiBase, const char* method, const base::Ctx& ctx) {
    return telegramCall(ctx, botAPI{std::move(c), apiBase, kCanaryToken}, method, Json::object()).error();
  };
  // Each case is a closure, so its call is made inside the loop, in the order of the table.
  struct Case {
    const char* name;
    std::function<base::Error()> run;
  };
  const Case cases[] = {
      {"refused connection", [&] { return call(client, closedBase(), "getMe", bg); }},
      {"HTTP 502 page", [&] { return call(client, api.baseURL(), "getMe", bg); }},
      {"404 echoing the path", [&] { return call(client, api.baseURL(), "echo", bg); }},
      {"description echoing the path", [&] { return call(client, api.baseURL(), "echoJSON", bg); }},
      {"broken JSON echoing the path", [&] { return call(client, api.baseURL(), "echoBroken", bg); }},
      {"time limit", [&] { return call(quickClient, api.baseURL(), "slow", bg); }},
      {"deadline", [&] { return call(client, api.baseURL(), "stall", cancelled); }},
      {"untrusted certificate", [&] { return call(client, tlsAPI.baseURL(), "getMe", bg); }},
      {"file download 404",
       [&] { return downloadTelegramFile(bg, botAPI{client, api.baseURL(), kCanaryToken}, "a/b", "/nonexistent/x"); }},
      {"file download refused",
       [&] { return downloadTelegramFile(bg, botAPI{client, closedBase(), kCanaryToken}, "a/b", "/nonexistent/x"); }},
      {"multipart refused",
       [&] {
         return callTelegramMultipart(bg, botAPI{client, closedBase(), kCanaryToken}, "sendDocument", {}, "document",
                                      "/proc/self/status", nullptr);
       }},
  };
  for (const auto& c : cases) expectNoToken(c.run(), c.name);

  // The transport's own texts still name the request, with the token masked.
  base::Error refused = call(client, closedBase(), "getMe", bg);
  // Masking must not blank the whole message: the method stays readable for whoever studies the
  // log.
  EXPECT_THAT(refused.message(), HasSubstr("/bot<redacted>/getMe"));
}

TEST(TokenCanaryTest, ToolAnswersAndLogs) {
  FakeBotApi api;
  testsupport::TempDir tmp;
  runtimeConfig cfg;
  cfg.botToken = kCanaryToken;
  cfg.apiBase = closedBase();
  cfg.downloadDir = tmp.path();
  auto client = newHTTPClient(HttpClientOptions{});
  auto bg = base::Context::background();

  std::vector<std::string> lines;
  // No lock here: autoDownloadMedia is called on this thread and its lines are expected from it.
  base::setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Json record = {{"content", {{"parts", {{{"type", "image"}, {"file_id", "x"}}}}}}};
  autoDownloadMedia(bg, cfg, botAPI{client, cfg.apiBase, cfg.botToken}, base::processLogger(), "1", record);
  // The first attempt failed at a closed port; the second reaches a server that echoes the request
  // path, token included, in its answer.
  cfg.apiBase = api.baseURL();
  api.on("getFile", [](const testsupport::BotRequest& r) {
    return BotReply::raw(500, R"({"ok":false,"seen":")" + r.target + "\"}", "application/json");
  });
  autoDownloadMedia(bg, cfg, botAPI{client, cfg.apiBase, cfg.botToken}, base::processLogger(), "1", record);
  base::setLogSink(nullptr);
  // One line for each failed attempt. Without this count the loop below would also pass on an
  // empty log.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("CANARY"))) << l;

  pluginsdk::ToolResult r = executeTelegramDownload(bg, cfg, botAPI{client, cfg.apiBase, cfg.botToken}, {{"file_id", "x"}});
  EXPECT_FALSE(r.success);
  EXPECT_THAT(r.error, HasSubstr(R"("seen":"/bot<redacted>/getFile")"));
  EXPECT_THAT(r.error, Not(HasSubstr("CANARY")));
}

// Adds a plain and a TLS server to the running proxies of ProxyTest, so that both kinds of request
// can be sent through either proxy.
class ProxiedAPITest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // A skip inside the base SetUp returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    ASSERT_TRUE(tls_.ok()) << tls_.error();
  }
  // Builds a new client for each call and trusts the TLS server's certificate, so a failure
  // through a proxy is not about the certificate.
  HttpClientPtr via(const std::string& proxyURL) {
    HttpClientOptions o;
    o.proxyURL = proxyURL;
    o.caFile = tls_.caFile();
    return newHTTPClient(o);
  }
  std::string port(const FakeBotApi& api) const { return std::to_string(api.port()); }

  FakeBotApi api_;
  FakeBotApi tls_{FakeBotApi::Options{.tls = true}};
};

TEST_F(ProxiedAPITest, SOCKS5WithPassword) {
  struct Case {
    std::string scheme;
    std::string host;  // the API host as the proxy sees it
  };
  // The scheme is matched without regard to case. For "socks5" with localhost the proxy's log must
  // show the name, so the client passes it on instead of resolving it first.
  const Case cases[] = {{"socks5h", "127.0.0.1"}, {"SOCKS5", "127.0.0.1"}, {"socks5", "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + " to " + c.host);
    auto client = via(socks_->url(c.scheme));
    auto r = getMe(client, "http://" + c.host + ":" + port(api_));
    ASSERT_TRUE(r) << r.error().message();
    // microsocks logs each connection with the address it was asked for.
    EXPECT_THAT(socks_->log(), HasSubstr("connected to " + c.host + ":" + port(api_)));
  }
  // The TLS connection runs through the SOCKS tunnel and is still checked against the server's own
  // certificate.
  auto tls = getMe(via(socks_->url()), tls_.baseURL());
  EXPECT_TRUE(tls) << tls.error().message();
  EXPECT_THAT(socks_->log(), HasSubstr("connected to 127.0.0.1:" + port(tls_)));
}

TEST_F(ProxiedAPITest, WrongSOCKSPasswordFailsClearly) {
  // Once the password is wrong and once the user; either must be refused with an error that does
  // not repeat the password used.
  for (const auto& [user, password] : {std::pair{kUser, "wrong"}, std::pair{"nobody", kPassword}}) {
    auto r = getMe(via(socks_->urlWith("socks5h", user, password)), api_.baseURL());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("SOCKS5"));
    EXPECT_THAT(r.error().message(), Not(HasSubstr(password)));
  }
  // A failed login must not make the client fall back to a direct connection.
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(ProxiedAPITest, HTTPProxy) {
  auto client = via(http_->url());
  auto plain = getMe(client, api_.baseURL());
  ASSERT_TRUE(plain) << plain.error().message();
  // For plain HTTP the proxy is sent the full URL and therefore sees the path.
  EXPECT_THAT(http_->log(), HasSubstr("POST http://127.0.0.1:" + port(api_) + "/bot"));

  auto tls = getMe(client, tls_.baseURL());
  ASSERT_TRUE(tls) << tls.error().message();
  // For HTTPS the proxy is just asked for a tunnel to host and port; the request itself travels
  // encrypted inside it.
  EXPECT_THAT(http_->log(), HasSubstr("CONNECT 127.0.0.1:" + port(tls_)));
}

TEST_F(ProxiedAPITest, EnvironmentProxy) {
  HttpClientOptions o;
  o.envHTTPProxy = http_->url();
  // A loopback address would bypass an environment proxy, as the Routing test shows, so a host
  // name that is not local is needed.
  auto r = getMe(newHTTPClient(o), "http://bot-api.invalid:81");
  // The proxy cannot resolve the host, but it saw the request.
  EXPECT_FALSE(r);
  EXPECT_THAT(http_->log(), HasSubstr("POST http://bot-api.invalid:81/bot"));
}

TEST_F(ProxiedAPITest, TokenNeverInProxyErrors) {
  // One closed port serves as the proxy that is down and, in the last case, as the TLS API that
  // the proxy cannot reach.
  const std::string down = std::to_string(testsupport::closedPort());
  struct Case {
    const char* name;
    std::string proxy;
    std::string apiBase;
  };
  const Case cases[] = {
      {"SOCKS proxy down", "socks5h://u:p@127.0.0.1:" + down, api_.baseURL()},
      {"HTTP proxy down", "http://127.0.0.1:" + down, api_.baseURL()},
      {"wrong SOCKS password", socks_->urlWith("socks5h", kUser, "nope"), api_.baseURL()},
      {"SOCKS proxy cannot reach the API", socks_->url(), closedBase()},
      {"HTTP proxy cannot reach the API", http_->url(), closedBase()},
      {"HTTP proxy cannot reach the TLS API", http_->url(), "https://127.0.0.1:" + down},
  };
  for (const auto& c : cases) {
    expectNoToken(getMe(via(c.proxy), c.apiBase).error(), c.name);
    // Downloads build a different URL, with the token in it as well, so they are checked
    // separately. The space in the path makes that URL need encoding.
    expectNoToken(downloadTelegramFile(base::Context::background(), botAPI{via(c.proxy), c.apiBase, kCanaryToken}, "a b/c",
                                       "/nonexistent/x"),
                  std::string(c.name) + " (download)");
  }
}

}  // namespace
}  // namespace telegram
