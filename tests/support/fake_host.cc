/*
 * Plays the plugin's host in tests, against either a child process on its standard streams or an
 * SDK served by a thread of this process over a socket pair. Both set-ups end in start(), after
 * which a reader thread takes frames off the stream, records them under `mu_` and hands them to
 * `conn_`. Requests come back through onRequest(), which picks an installed handler first, then
 * the attached model, then a fixed default. The waiting methods sleep on `cv_`, which the threads
 * notify after they change the shared records.
 */
#include "support/fake_host.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "base/task.h"
#include "support/paths.h"

namespace testsupport {
namespace {

// The subscription id is built from the pattern: "brain.llm.stream" gives "sub-brain.llm.stream",
// and subscribing to the same pattern twice gives the same id.
HostAnswer defaultAnswer(const Envelope& req) {
  if (req.method == "system.hello") return HostAnswer::ok({{"protocol_version", 1}, {"caps_granted", Json::array()}});
  if (req.method == "event.subscribe" || req.method == "agent.event.subscribe") {
    std::string pattern = base::toString(base::member(req.params.value_or(Json()), "pattern"));
    return HostAnswer::ok({{"subscription_id", "sub-" + pattern}});
  }
  return HostAnswer::ok();
}

}  // namespace

FakeHost::FakeHost() = default;

FakeHost::~FakeHost() {
  // The sink holds a raw pointer to this object, while the model is shared and may live longer.
  if (model_) model_->setEventSink(nullptr);
  // A reader parked on `paused_` would not notice the closed stream, and the join below would
  // hang.
  pauseReading(false);
  closeInput();
  // The optional is tested, not the status in it, so an exit with 0 counts as exited and only a
  // time-out leads to the kill.
  if (child_ && !waitExit(5s)) {
    child_->kill();
    waitExit(5s);
  }
  if (inProcess_ && stream_) (void)stream_->close();
  if (reader_.joinable()) reader_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
  // The serving thread is detached and stores its result through a raw pointer to this object, so
  // wait for that result here.
  if (inProcess_) serveResult(10s);
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// a change during the last sleep still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::unique_ptr<FakeHost> FakeHost::spawnBinary(const std::vector<std::string>& env,
                                                std::map<std::string, HostHandler> handlers,
                                                const std::string& binary) {
  std::unique_ptr<FakeHost> host(new FakeHost());
  host->handlers_ = std::move(handlers);
  auto child = ChildProcess::spawn({.path = binary.empty() ? botBinary() : binary, .env = env});
  if (!child) return nullptr;
  host->child_ = std::move(*child);
  int errFd = host->child_->takeStderr();
  FakeHost* h = host.get();
  // Drains standard error all the time, since a child that fills the pipe would block on its next
  // write. The thread owns the descriptor and closes it at end of stream.
  host->stderrReader_ = std::thread([h, errFd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(h->mu_);
      h->stderr_.append(buf, static_cast<size_t>(n));
      h->cv_.notify_all();
    }
    ::close(errFd);
  });
  host->start(pluginbus::pipeStream(host->child_->takeStdout(), host->child_->takeStdin()));
  return host;
}

std::unique_ptr<FakeHost> FakeHost::serveSDK(std::shared_ptr<pluginsdk::SDK> sdk,
                                             std::map<std::string, HostHandler> handlers) {
  std::unique_ptr<FakeHost> host(new FakeHost());
  host->handlers_ = std::move(handlers);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  // Set only once the socket pair exists: the destructor waits for a serve result when this is
  // true, and after a failed socketpair() no thread would deliver one.
  host->inProcess_ = true;
  host->sdk_ = sdk;
  host->start(pluginbus::fdStream(sv[1], sv[1], true));
  auto pluginSide = pluginbus::fdStream(sv[0], sv[0], true);
  FakeHost* h = host.get();
  std::thread([h, sdk, pluginSide] {
    auto err = sdk->ServeRW(base::Context::background(), pluginSide);
    std::lock_guard lk(h->mu_);
    h->serveResult_ = err;
    h->cv_.notify_all();
  }).detach();
  return host;
}

void FakeHost::start(std::shared_ptr<pluginbus::Stream> stream) {
  stream_ = stream;
  // `conn_` must exist before the reader starts, because readLoop() delivers into it.
  conn_ = std::make_shared<pluginbus::Conn>("fake-host", stream, [this](Envelope env) { onRequest(std::move(env)); });
  reader_ = std::thread([this, stream] { readLoop(stream); });
}

void FakeHost::readLoop(std::shared_ptr<pluginbus::Stream> stream) {
  pluginbus::FrameReader reader(stream);
  for (;;) {
    {
      // The pause is checked between frames, so a read already under way still records and
      // delivers one more frame.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !paused_; });
    }
    auto frame = reader.ReadFrame();
    if (!frame) break;
    auto env = pluginbus::decodeEnvelope(*frame);
    {
      std::lock_guard lk(mu_);
      // Every frame is kept raw, but only those that decode enter `received_`. Recording comes
      // before delivery, so a request is already visible to the waiting methods when its handler
      // runs.
      raw_.push_back(*frame);
      if (env) received_.push_back(*env);
      cv_.notify_all();
    }
    if (env) conn_->deliver(std::move(*env));
  }
  // No reply can arrive any more, so calls still waiting fail now.
  conn_->failPending(pluginbus::ErrConnClosed());
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

// The handler is copied under the lock but run later on `answering_` without it, so it may call
// methods that take `mu_`, and a slow one does not hold the lock.
void FakeHost::onRequest(Envelope env) {
  if (env.kind != pluginbus::kRequest) return;
  HostHandler handler;
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(env.method);
    if (it != handlers_.end()) {
      handler = it->second;
    } else if (model_ && HostModel::knows(env.method)) {
      handler = [model = model_](const Envelope& req) { return model->call(req.method, req.params.value_or(Json())); };
    }
  }
  auto conn = conn_;
  (void)answering_->submit([conn, handler, env = std::move(env)] {
    HostAnswer a = handler ? handler(env) : defaultAnswer(env);
    if (a.noAnswer) return;
    (void)conn->Send(answerEnvelope(env, a));
  });
}

// Requests that came in before the attach were answered by installed handlers or defaultAnswer().
void FakeHost::attach(std::shared_ptr<HostModel> model) {
  model->setEventSink([this](const std::string& subscriptionID, const Json& event) { deliverEvent(subscriptionID, event); });
  std::lock_guard lk(mu_);
  model_ = std::move(model);
}

void FakeHost::handle(const std::string& method, HostHandler handler) {
  std::lock_guard lk(mu_);
  handlers_[method] = std::move(handler);
}

pluginbus::CallReply FakeHost::call(const std::string& method, std::optional<Json> params,
                                    std::chrono::milliseconds timeout) {
  return conn_->CallStream(base::Context::background(), method, std::move(params), timeout);
}

base::Error FakeHost::send(const Envelope& env) { return conn_->Send(env); }

// Goes past `conn_`, so the bytes must bring their own length prefix to count as a frame.
void FakeHost::writeRaw(const std::string& bytes) { (void)stream_->write(bytes.data(), bytes.size()); }

void FakeHost::deliverEvent(const std::string& subscriptionID, const Json& event) {
  (void)conn_->Send(eventDelivery(subscriptionID, event));
}

std::vector<Envelope> FakeHost::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<std::string> FakeHost::rawFrames() const {
  std::lock_guard lk(mu_);
  return raw_;
}

std::vector<Envelope> FakeHost::requests(const std::string& method) const {
  std::vector<Envelope> out;
  for (auto& e : received()) {
    if (e.kind == pluginbus::kRequest && e.method == method) out.push_back(e);
  }
  return out;
}

// The predicate runs with `mu_` held and sees everything received since the start, so it should
// use its argument and not call received(), which takes the same lock.
bool FakeHost::waitFor(const std::function<bool(const std::vector<Envelope>&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
}

bool FakeHost::waitForRequest(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<Envelope>& all) {
        size_t count = 0;
        for (auto& e : all) count += (e.kind == pluginbus::kRequest && e.method == method);
        return count >= n;
      },
      timeout);
}

void FakeHost::pauseReading(bool paused) {
  std::lock_guard lk(mu_);
  paused_ = paused;
  cv_.notify_all();
}

void FakeHost::closeInput() {
  if (stream_) (void)stream_->close();
}

void FakeHost::signal(int sig) {
  if (child_) child_->kill(sig);
}

// Empty both on time-out and when there is no child, as with serveSDK().
std::optional<int> FakeHost::waitExit(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  return child_->wait(timeout);
}

std::string FakeHost::stderrText() const {
  std::lock_guard lk(mu_);
  return stderr_;
}

// Searches all the text gathered so far, so a needle split over two reads is found, and one logged
// before the call matches at once.
bool FakeHost::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

std::optional<base::Error> FakeHost::serveResult(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return serveResult_.has_value(); });
  return serveResult_;
}

pluginbus::CallReply FakeHost::load(const Json& config) {
  return call("lifecycle.load", Json{{"config", config}});
}

}  // namespace testsupport
