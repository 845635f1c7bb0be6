// HttpClient: the HTTP transport of every Bot API request.
//
// A client holds its proxy and CA settings, fixed when it is built, and one
// engine: a thread that runs every transfer of the client on a single CURLM,
// driven by socket events (curl_multi_socket_action on epoll). The thread
// starts with the first request and ends when the client is destroyed. The
// multi handle keeps connections open between requests and easy handles are
// reused, so a steady load reuses its connections and handles.
// start() hands a request to the engine and returns at once; its `done` runs
// exactly once, on the engine thread. send() and stream() wait for it.
// Every request is limited to `timeout` (60 s by default) overall and ends at
// once when its Context ends (a blocked long poll included). At most
// kMaxConcurrentRequests transfers run at once; further requests queue inside
// the engine (no thread waits for a turn) and end with their Context's error
// when it ends first. The long poll (`ownTurn`) runs outside that bound on a
// connection of its own, so sends never queue behind it nor it behind them.
//
// Thread-safety: all methods may be called from many threads at once. The
// engine's inbox mutex guards the requests and cancellations handed over to
// the engine thread and is held only to hand them over; everything else of a
// transfer (the multi handle, the easy handles, the queue, the deadlines)
// belongs to the engine thread alone, which holds no lock while curl or a
// `done` runs.
// A client is shared by pointer; replacing it means swapping the pointer and
// calling closeIdleConnections() on the old one: requests that still hold the
// old client finish on it, and its connections close once they are over.
// Destroying a client ends its transfers still in flight or queued: each
// `done` runs with a "HTTP client closed" error before the destructor
// returns (unless the destructor runs on the engine thread itself, from a
// `done` that dropped the last pointer; the engine then winds down after it).
//
// Error texts never carry a request's URL as given: the request names the
// secrets (the bot token) that are replaced by "<redacted>" in every text the
// transport makes, libcurl's messages included.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace telegram {

struct HttpClientOptions {
  // The configured proxy: socks5:// or socks5h:// (user and password from the
  // URL) dial through SOCKS5 with host names resolved by the proxy; any other
  // scheme is an HTTP proxy. A URL that does not parse is ignored.
  std::string proxyURL;
  // Proxies from the environment, used only without a usable proxyURL.
  // Loopback hosts never go through them.
  std::string envHTTPSProxy;
  std::string envHTTPProxy;
  std::string envNoProxy;
  // CA bundle file and directory for certificate verification (empty: the
  // system's defaults). Verification is always on.
  std::string caFile;
  std::string caPath;
  std::chrono::milliseconds timeout{60000};

  // Options for `proxyURL` with HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy,
  // NO_PROXY/no_proxy, SSL_CERT_FILE and SSL_CERT_DIR read from the
  // environment now.
  static HttpClientOptions fromEnvironment(std::string proxyURL);
};

// One part of a multipart/form-data body. A file part has a file name and is
// sent as application/octet-stream.
struct HttpFormPart {
  std::string name;
  std::string data;
  std::string fileName;
  bool isFile = false;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST body unless `form` is set
  std::vector<HttpFormPart> form;    // non-empty: a multipart/form-data body
  std::vector<std::string> secrets;  // never shown in error texts
  // Runs outside the kMaxConcurrentRequests bound, on a connection of its
  // own: the long poll is never queued behind sends or deletes.
  bool ownTurn = false;
};

// The identity carried (as a cause, text unchanged) by a failure that
// happened before any byte of the request left: the host or proxy could not
// be resolved or connected to. Such a request can be sent again safely;
// is(err, ErrNotSent()) tells.
const base::Error& ErrNotSent();

// The identity carried (as a cause, text unchanged) by a transfer that broke
// off after the request may have left: the connection was reset or closed
// before the whole answer came, or the time limit ran out. Trying again is
// worth it, but a request that reached the server may then take effect
// twice; is(err, ErrTransferBroken()) tells.
const base::Error& ErrTransferBroken();

struct HttpResponse {
  long status = 0;
  std::string statusText;  // code and reason phrase: "502 Bad Gateway"
  std::string body;
};

// Receives a streamed response body chunk by chunk, with the status already
// known. An Error stops the transfer; the request then fails with it as is.
using BodyWriter = std::function<base::Error(long status, std::string_view chunk)>;

class HttpClient {
 public:
  // Transfers that run at once on one client; more requests queue in the
  // engine. Each running transfer holds a connection (and a socket); 32
  // covers a busy bot's sends within Telegram's own per-bot limits.
  static constexpr size_t kMaxConcurrentRequests = 32;

  // Receives the outcome of start(). Runs on the engine thread: it must not
  // block (no send() or stream() of any client, no waiting on locks held
  // across I/O), as every transfer of the client waits while it runs.
  using Done = std::function<void(base::Result<HttpResponse>)>;

  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts one request and returns at once; `done` gets the whole response
  // (or, with a `writer`, the status with an empty body: the body went to
  // the writer, which runs on the engine thread too). Transport failures
  // (connection, proxy, TLS, time limit, ended context, destroyed client)
  // are errors; any HTTP status is a response.
  void start(const base::Ctx& ctx, HttpRequest req, BodyWriter writer, Done done);

  // Runs one request and returns the whole response: start() and a wait for
  // its `done`. Must not be called on the engine thread (from a `done`).
  [[nodiscard]] base::Result<HttpResponse> send(const base::Ctx& ctx, const HttpRequest& req);

  // As send, but hands the body to `writer` instead of keeping it.
  [[nodiscard]] base::Result<HttpResponse> stream(const base::Ctx& ctx, const HttpRequest& req,
                                                  const BodyWriter& writer);

  // Closes the idle connections now (or, while transfers run, once the last
  // of them ends) and keeps none from now on. The client stays usable; later
  // requests open fresh connections.
  void closeIdleConnections();

  struct Engine;

 private:
  base::Result<HttpResponse> wait(const base::Ctx& ctx, HttpRequest req, BodyWriter writer);

  std::shared_ptr<Engine> engine_;  // shared with the engine thread
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// A client for `proxyURL` (may be empty) with the environment's settings.
HttpClientPtr newHTTPClient(std::string_view proxyURL);
HttpClientPtr newHTTPClient(HttpClientOptions options);

// Replaces every occurrence of each non-empty secret by "<redacted>": the
// secret as given and percent-encoded (either hex case), and for a bot
// token ("<bot id>:<secret>") also its secret part on its own (when at least
// 8 bytes), which catches the token echoed with its colon escaped in any way.
std::string redactSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace telegram
