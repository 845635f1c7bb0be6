// HostDriver: a lean host for benchmarks. It starts a plugin binary with
// pipes on its standard input and output and drives the bus from one thread,
// the caller's: call() writes a request frame and reads frames until the
// answer with the request's id arrives; serveFor() just reads. Requests of
// the plugin met on the way are answered inline from per-method handlers, so
// a round trip costs what it costs a real host, with no reader thread, task
// or condition variable of the driver's own in the path.
//
// Every read waits in poll() up to the caller's deadline first, so a silent
// plugin ends in a time-out error instead of a hang. Frames are buffered and
// cut here (a 4-byte big-endian length, then the envelope JSON); bytes of a
// frame cut short by a time-out stay buffered for the next read.
//
// The child is a testsupport::ChildProcess; its standard error goes to
// /dev/null, or to an unlinked temporary file whose text stderrText()
// returns (for error reports and log volume).
//
// Not thread-safe: one thread owns a driver.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "pluginbus/envelope.h"
#include "base/uuid.h"
#include "pluginbus/framing.h"
#include "support/child_process.h"

namespace bench {

using base::Json;
using pluginbus::Envelope;

class HostDriver {
 public:
  using Clock = std::chrono::steady_clock;
  // The result of the RESPONSE to one request of the plugin.
  using Handler = std::function<Json(const Envelope& request)>;

  // Starts `path` with `extraEnv` ("NAME=value") added to the environment;
  // nullptr when the process cannot be started.
  static std::unique_ptr<HostDriver> spawn(const std::string& path, const std::vector<std::string>& extraEnv = {},
                                           bool captureStderr = false) {
    using S = testsupport::ChildOptions::Stream;
    auto child = testsupport::ChildProcess::spawn(
        {.path = path, .env = extraEnv, .err = captureStderr ? S::TempFile : S::Null});
    if (!child) return nullptr;
    // Writes wait in poll() like reads; the child's end stays blocking.
    int in = (*child)->stdinFd();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<HostDriver>(new HostDriver(std::move(*child)));
  }

  HostDriver(const HostDriver&) = delete;
  HostDriver& operator=(const HostDriver&) = delete;

  // Ends the child's input and waits for it to exit; after 10 s it is
  // killed.
  ~HostDriver() {
    closeInput();
    if (!waitExit(std::chrono::seconds(10))) child_->kill();
  }

  pid_t pid() const { return child_->pid(); }

  // Answers the plugin's calls of `method` with `handler` from now on.
  void handle(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }

  // Sends a request and reads until the frame with its id arrives (answering
  // the plugin's requests on the way); an error on time-out, end of stream
  // or an undecodable frame.
  base::Result<Envelope> call(const std::string& method, std::optional<Json> params,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    Envelope req{.jsonrpc = "2.0", .id = base::newUUID(), .kind = std::string(pluginbus::kRequest), .method = method};
    req.params = std::move(params);
    if (auto err = write(req, deadline)) return base::fail(err);
    for (;;) {
      auto env = next(deadline, method);
      if (!env) return base::fail(env.error());
      if (env->id == req.id) return env;
      if (env->kind == pluginbus::kRequest) {
        if (auto err = answer(*env, deadline)) return base::fail(err);
      }
    }
  }

  // Reads and answers the plugin's requests until `done()` holds or
  // `timeout` passes; an error when it did not hold. `done()` is checked
  // after every frame, and every 10 ms while the plugin is silent (for
  // conditions that other threads make true).
  base::Error serveFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
      auto env = next(wake, "the plugin's requests");
      if (!env) {
        if (timedOut_ && Clock::now() < deadline) continue;
        return env.error();
      }
      if (env->kind == pluginbus::kRequest) {
        if (auto err = answer(*env, deadline)) return err;
      }
    }
    return {};
  }

  // Writes one envelope (such as an "event.deliver") and returns without
  // reading; the plugin's requests are answered by the next call() or
  // serveFor().
  base::Error send(const Envelope& env, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return write(env, Clock::now() + timeout);
  }

  // How often the plugin has called each method so far.
  const std::map<std::string, long>& requestCounts() const { return requestCounts_; }
  long requestCount(const std::string& method) const {
    auto it = requestCounts_.find(method);
    return it == requestCounts_.end() ? 0 : it->second;
  }

  // What the plugin wrote to standard error so far (empty unless captured).
  std::string stderrText() const { return child_->capturedStderr(); }
  long stderrBytes() const { return child_->capturedStderrBytes(); }

  // Ends the child's input; later calls fail.
  void closeInput() {
    child_->closeStdin();
    inFd_ = -1;
  }

  // Waits for the child to exit (its output is read and dropped meanwhile,
  // so that it cannot block on a full pipe); its exit status, 128 + the
  // signal number when a signal ended it, or nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto status = child_->wait(std::chrono::milliseconds(0))) return status;
      if (Clock::now() > deadline) return std::nullopt;
      pollfd pfd{.fd = outFd_, .events = POLLIN, .revents = 0};
      if (!outEOF_ && ::poll(&pfd, 1, 5) > 0) {
        char buf[4096];
        if (::read(outFd_, buf, sizeof buf) == 0) outEOF_ = true;
        continue;
      }
      if (outEOF_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  explicit HostDriver(std::unique_ptr<testsupport::ChildProcess> child)
      : child_(std::move(child)),
        outFd_(child_->stdoutFd()),
        inFd_(child_->stdinFd()),
        buf_(pluginbus::kFrameBufferBytes) {}

  // Milliseconds left until `deadline`, rounded up; 0 once it passed.
  static int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }

  base::Error answer(const Envelope& req, Clock::time_point deadline) {
    ++requestCounts_[req.method];
    Envelope resp{.jsonrpc = "2.0", .id = req.id, .kind = std::string(pluginbus::kResponse)};
    auto it = handlers_.find(req.method);
    if (it != handlers_.end()) {
      resp.result = it->second(req);
    } else {
      resp.result = req.method == "system.hello" ? Json{{"protocol_version", 1}, {"caps_granted", Json::array()}}
                                                 : Json::object();
    }
    // A request once read is answered whatever the caller's deadline (a
    // serveFor(…, 0ms) between two events included): a dropped answer would
    // leave the plugin's call waiting for its 30 s time-out.
    return write(resp, std::max(deadline, Clock::now() + std::chrono::seconds(10)));
  }

  // Writes one frame, waiting in poll() while the pipe is full.
  base::Error write(const Envelope& env, Clock::time_point deadline) {
    if (inFd_ < 0) return base::Error("the plugin's input is closed");
    std::string frame(4, '\0');
    pluginbus::encodeEnvelope(env, frame);
    size_t n = frame.size() - 4;
    if (n > pluginbus::kMaxFrameBytes) return base::Error("frame too large: " + std::to_string(n));
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    const char* p = frame.data();
    size_t left = frame.size();
    while (left > 0) {
      ssize_t put = ::write(inFd_, p, left);
      if (put > 0) {
        p += put;
        left -= static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN) return base::Error(std::string("write: ") + std::strerror(errno));
      // A frame once begun is finished whatever the deadline: a frame cut
      // short would corrupt every frame after it.
      if (p != frame.data()) deadline = std::max(deadline, Clock::now() + std::chrono::seconds(10));
      pollfd pfd{.fd = inFd_, .events = POLLOUT, .revents = 0};
      int rc = ::poll(&pfd, 1, msLeft(deadline));
      if (rc < 0 && errno != EINTR) return base::Error(std::string("poll: ") + std::strerror(errno));
      if (rc == 0) return base::Error("time-out writing " + env.method + " to the plugin");
    }
    return {};
  }

  // The next envelope from the plugin, waiting until `deadline`; `what`
  // names what was awaited in a time-out error, which sets timedOut_.
  base::Result<Envelope> next(Clock::time_point deadline, std::string_view what) {
    timedOut_ = false;
    for (;;) {
      size_t have = end_ - pos_;
      if (have >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        if (n == 0 || n > pluginbus::kMaxFrameBytes) return base::fail("invalid frame length " + std::to_string(n));
        if (have - 4 >= n) {
          std::string_view body(buf_.data() + pos_ + 4, n);
          pos_ += 4 + n;
          if (pos_ == end_) pos_ = end_ = 0;
          return pluginbus::decodeEnvelope(body);
        }
        if (buf_.size() < 4 + n) buf_.resize(4 + n);
      }
      // A partial frame moves to the front, so that the rest fits behind it.
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, have);
        pos_ = 0;
        end_ = have;
      }
      if (buf_.size() == end_) buf_.resize(buf_.size() * 2);
      pollfd pfd{.fd = outFd_, .events = POLLIN, .revents = 0};
      int rc = ::poll(&pfd, 1, msLeft(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::fail(std::string("poll: ") + std::strerror(errno));
      }
      if (rc == 0) {
        timedOut_ = true;
        return base::fail("time-out waiting for " + std::string(what));
      }
      ssize_t got = ::read(outFd_, buf_.data() + end_, buf_.size() - end_);
      if (got < 0) {
        if (errno == EINTR) continue;
        return base::fail(std::string("read: ") + std::strerror(errno));
      }
      if (got == 0) return base::fail(have == 0 ? "the plugin closed its output" : "the plugin's output ended inside a frame");
      end_ += static_cast<size_t>(got);
    }
  }

  std::unique_ptr<testsupport::ChildProcess> child_;
  int outFd_, inFd_;  // the child's standard output and input (owned by child_; -1 once closed)
  bool outEOF_ = false;
  bool timedOut_ = false;  // the last next() failed for its deadline only
  std::vector<char> buf_;  // bytes read from the child: [pos_, end_) not yet decoded
  size_t pos_ = 0, end_ = 0;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, long> requestCounts_;
};

// What a host answers to "event.subscribe" and "agent.event.subscribe": a
// subscription id for the pattern.
inline Json subscriptionResult(const Envelope& req) {
  const Json params = req.params.value_or(Json());
  return {{"subscription_id", "sub-" + base::toString(base::member(params, "pattern"))}};
}

// Answers the hello and the subscriptions, loads the plugin with `config` and
// serves its start-up calls until `ready` holds. False (with a message and
// the plugin's log on standard error) when a step fails.
inline bool loadPlugin(HostDriver& host, const Json& config, const std::function<bool()>& ready) {
  host.handle("event.subscribe", subscriptionResult);
  host.handle("agent.event.subscribe", subscriptionResult);
  using namespace std::chrono_literals;
  if (auto err = host.serveFor([&] { return host.requestCount("system.hello") >= 1; }, 10s)) {
    std::fprintf(stderr, "no system.hello from the binary (%s); its log:\n%s\n", err.message().c_str(),
                 host.stderrText().c_str());
    return false;
  }
  auto load = host.call("lifecycle.load", Json{{"config", config}});
  if (!load || load->kind != pluginbus::kResponse) {
    std::fprintf(stderr, "lifecycle.load failed: %s; its log:\n%s\n",
                 load ? load->kind.c_str() : load.error().message().c_str(), host.stderrText().c_str());
    return false;
  }
  if (auto err = host.serveFor(ready, 10s)) {
    std::fprintf(stderr, "the plugin did not start (%s); its log:\n%s\n", err.message().c_str(),
                 host.stderrText().c_str());
    return false;
  }
  return true;
}

// One "lifecycle.config.get" round trip, the bare cost of a host call;
// false (with a message) when it fails.
inline bool bareRoundTrip(HostDriver& host) {
  using namespace std::chrono_literals;
  auto r = host.call("lifecycle.config.get", std::nullopt, 5s);
  if (!r || r->kind != pluginbus::kResponse) {
    std::fprintf(stderr, "lifecycle.config.get failed: %s\n", r ? r->kind.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// Ends the plugin's input; true when it then exits with status 0 in time.
inline bool endPlugin(HostDriver& host) {
  using namespace std::chrono_literals;
  host.closeInput();
  auto status = host.waitExit(15s);
  if (!status) {
    std::fprintf(stderr, "the binary did not exit within 15 s after the end of its input\n");
    return false;
  }
  if (*status != 0) {
    std::fprintf(stderr, "the binary exited with status %d; its log:\n%s\n", *status, host.stderrText().c_str());
    return false;
  }
  return true;
}

}  // namespace bench
