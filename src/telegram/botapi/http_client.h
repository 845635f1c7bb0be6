// HttpClient: the HTTP transport of every Bot API request.
//
// A client holds its proxy and CA settings, fixed when it is built, and a
// pool of transfer slots. Each slot is one CURLM* with one CURL*; the slot
// keeps its connections open between requests, so consecutive requests reuse
// them. A request takes an idle slot (or makes one), runs the transfer with
// curl_multi_poll, and gives the slot back. The request's Context wakes the
// poll through curl_multi_wakeup, so cancelling a blocked long poll ends it at
// once. Every request is limited to `timeout` (60 s by default) overall.
// At most kMaxConcurrentRequests transfers run at once on one client (each
// holds a connection and the multi handle's wake-up pipe); further requests
// wait for a free turn within their Context, so cancellation and deadlines
// end the wait as well.
//
// Thread-safety: all methods may be called from many threads at once. `mu_`
// guards the idle slots and `retired_` and is never held across a transfer;
// the turn gate has its own mutex, held only to count turns.
// A client is shared by pointer; replacing it means swapping the pointer and
// calling closeIdleConnections() on the old one: requests that still hold the
// old client finish on it, and their slots are closed when they return.
//
// Error texts never carry a request's URL as given: the request names the
// secrets (the bot token) that are replaced by "<redacted>" in every text the
// transport makes, libcurl's messages included.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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
  // Runs outside the kMaxConcurrentRequests gate, on a slot of its own: the
  // long poll is never queued behind sends or deletes.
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
  // Transfers that run at once on one client; more requests wait for a turn.
  static constexpr size_t kMaxConcurrentRequests = 32;

  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one request and returns the whole response. Transport failures
  // (connection, proxy, TLS, time limit, cancelled context) are errors; any
  // HTTP status is a response.
  [[nodiscard]] base::Result<HttpResponse> send(const base::Ctx& ctx, const HttpRequest& req);

  // As send, but hands the body to `writer` instead of keeping it.
  [[nodiscard]] base::Result<HttpResponse> stream(const base::Ctx& ctx, const HttpRequest& req,
                                                  const BodyWriter& writer);

  // Closes the idle slots now and every busy slot when its request ends.
  // The client stays usable; later requests open fresh connections.
  void closeIdleConnections();

  struct Slot;
  struct Route;
  struct Turns;

 private:
  base::Result<HttpResponse> perform(const base::Ctx& ctx, const HttpRequest& req,
                                     const BodyWriter* writer);
  std::shared_ptr<Slot> acquire();
  void release(std::shared_ptr<Slot> slot);
  Route routeFor(const std::string& url) const;

  HttpClientOptions options_;
  std::string proxy_;  // configured proxy in curl's form; empty: none usable
  std::string proxyUser_;
  std::string proxyPassword_;
  std::vector<std::string> proxySecrets_;  // proxy passwords

  std::shared_ptr<Turns> turns_;  // shared with wake-up callbacks of waiting requests

  std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> idle_;  // guarded by mu_
  bool retired_ = false;                     // guarded by mu_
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
