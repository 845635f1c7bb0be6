#include "pluginsdk/sdk.h"

#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

namespace pluginsdk {

using base::Error;

namespace {

// Plugin ids: a letter or digit, then up to 127 of letters, digits, _ . -.
// Compiled once; serving does not enforce it.
[[maybe_unused]] const std::regex& pluginIDPattern() {
  static const auto* re = new std::regex("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$");
  return *re;
}

}  // namespace

// `plugin` must not be null: its id is read here. The copy serves the log and the hello later,
// when the weakly held plugin may be gone.
SDK::SDK(std::shared_ptr<Plugin> plugin)
    : plugin_(plugin),
      pluginID_(plugin->PluginID()),
      log_(base::processLogger().with({{"component", "pluginsdk"}, {"plugin", pluginID_}})) {}

// Built with `new` because the constructor is private. The shared owner is needed, as the handlers
// call shared_from_this.
std::shared_ptr<SDK> SDK::New(std::shared_ptr<Plugin> plugin) {
  return std::shared_ptr<SDK>(new SDK(std::move(plugin)));
}

Json SDK::Config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

void SDK::SetConfig(const Json& cfg) {
  std::lock_guard lk(mu_);
  // Anything but an object becomes an empty one, so readers of Config() can rely on a table.
  cfg_ = cfg.is_object() ? cfg : Json::object();
}

void SDK::SetCapsWanted(std::vector<std::string> caps) {
  std::lock_guard lk(mu_);
  capsWanted_ = std::move(caps);
}

std::vector<std::string> SDK::capsGranted() const {
  std::lock_guard lk(mu_);
  return capsGranted_;
}

std::vector<std::string> SDK::toolNames() const {
  std::lock_guard lk(mu_);
  return toolNames_;
}

std::vector<std::string> SDK::hookIDs() const {
  std::lock_guard lk(mu_);
  return hookIDs_;
}

base::Ctx SDK::serviceContext() const {
  std::lock_guard lk(mu_);
  return serviceCtx_;
}

// The first source that is set wins: SetCapsWanted, then the environment, then the defaults. An
// empty list given to SetCapsWanted counts as not set, whereas a variable of only "," counts as
// set and yields no capabilities.
std::vector<std::string> SDK::resolveCapsWanted() const {
  {
    std::lock_guard lk(mu_);
    if (!capsWanted_.empty()) return capsWanted_;
  }
  const char* env = std::getenv("VESPIN_PLUGIN_CAPS");
  if (env && *env) return splitCSV(env);
  return defaultCapsWanted();
}

// Returns a shared owner, so a caller can finish its call on this connection without holding
// `connMu_`.
std::shared_ptr<pluginbus::Conn> SDK::connection() const {
  std::shared_lock lk(connMu_);
  return conn_;
}

namespace {

// The raw result of an answer, as callText returns it.
base::Result<Json> resultOf(pluginbus::CallReply reply) {
  if (reply.err) return base::fail(reply.err);
  // An answer without a result is a success with null, which is how decodePayload comes to see
  // null.
  if (!reply.envelope || !reply.envelope->result) return Json();
  return std::move(*reply.envelope->result);
}

}  // namespace

// Blocks until the reply or the time limit. It must not run on the read loop, which brings that
// reply. Text is used where member order matters.
base::Result<Json> SDK::callText(const base::Ctx& ctx, const std::string& method, std::string paramsText,
                                 bool hasText, std::optional<Json> params) {
  auto conn = connection();
  if (!conn) return base::fail(pluginbus::ErrConnClosed());
  return resultOf(hasText ? conn->CallStreamText(ctx, method, std::move(paramsText), kHostCallTimeout)
                          : conn->CallStream(ctx, method, std::move(params), kHostCallTimeout));
}

void SDK::callBusAsync(const base::Ctx& ctx, const std::string& method, std::optional<Json> params,
                       ResultCallback done) {
  auto conn = connection();
  // Here `done` runs on the caller's own thread before the return, so the caller must hold no lock
  // that `done` takes.
  if (!conn) return done(base::fail(pluginbus::ErrConnClosed()));
  conn->CallAsync(ctx, method, std::move(params), kHostCallTimeout,
                  [done = std::move(done)](pluginbus::CallReply reply) { done(resultOf(std::move(reply))); });
}

void SDK::callHostAsync(const base::Ctx& ctx, const std::string& method, const OJson& params,
                        ResultCallback done) {
  auto conn = connection();
  if (!conn) return done(base::fail(pluginbus::ErrConnClosed()));
  // The params are encoded before the return, so the caller's record need not outlive the call.
  conn->CallAsyncText(ctx, method, base::dumpJSON(params), kHostCallTimeout,
                      [done = std::move(done)](pluginbus::CallReply reply) { done(resultOf(std::move(reply))); });
}

base::Result<Json> SDK::callBus(const base::Ctx& ctx, const std::string& method, std::optional<Json> params) {
  return callText(ctx, method, {}, false, std::move(params));
}

base::Result<Json> SDK::callHost(const base::Ctx& ctx, const std::string& method, const OJson& params) {
  return callText(ctx, method, base::dumpJSON(params), true, std::nullopt);
}

Error SDK::notifyHost(const std::string& method, const OJson& params) {
  auto conn = connection();
  if (!conn) return pluginbus::ErrConnClosed();
  return conn->Notify(method, base::dumpJSON(params));
}

Error SDK::hello(const base::Ctx& ctx) {
  auto conn = connection();
  if (!conn) return pluginbus::ErrConnClosed();
  HelloRequest req;
  req.pluginID = pluginID_;
  req.name = req.pluginID;
  req.protocolVersion = 1;
  req.capsWanted = resolveCapsWanted();
  auto result = callHost(ctx, "system.hello", toJSON(req));
  if (!result) return Error::wrap("system.hello", result.error());
  HelloResponse resp;
  if (auto err = decodePayload(*result, resp)) return Error::wrap("decode hello", err);
  // The grants are kept twice: the connection gets its own list, and the SDK's copy answers
  // capsGranted().
  conn->SetCapsGranted(resp.capsGranted);
  std::lock_guard lk(mu_);
  capsGranted_ = resp.capsGranted;
  return {};
}

Error SDK::ServeRW(const base::Ctx& ctx, std::shared_ptr<pluginbus::Stream> rw) {
  if (!rw) return Error("nil plugin connection");
  auto serviceCtx = base::Context::withCancel(ctx);
  {
    std::lock_guard lk(mu_);
    rw_ = rw;
    serviceCtx_ = serviceCtx;
    perceptionCtx_ = base::Context::withCancel(serviceCtx);
  }
  struct CancelOnExit {
    base::Ctx c;
    ~CancelOnExit() { c->cancel(); }
  } cancelOnExit{serviceCtx};

  std::weak_ptr<SDK> weak = weak_from_this();
  auto conn = std::make_shared<pluginbus::Conn>("sdk-" + pluginID_, rw, [weak](pluginbus::Envelope env) {
    if (auto self = weak.lock()) self->handleIncoming(std::move(env));
  });
  conn->SetPluginID(pluginID_);
  {
    std::unique_lock lk(connMu_);
    conn_ = conn;
  }

  // The read loop signals its end through `readDone`.
  auto readDone = base::Context::withCancel(base::Context::background());
  if (auto err = base::startThread("bus-read", [conn, readDone] {
        conn->ReadLoop();
        readDone->cancel();
      })) {
    (void)conn->Close();
    return Error::wrap("start read loop", err);
  }

  // A stop asked for during the hello gives the hello up.
  auto helloCtx = base::Context::withCancel(serviceCtx);
  auto helloStop = stopCtx_->onDone([helloCtx] { helloCtx->cancel(); });
  Error helloErr = hello(helloCtx);
  stopCtx_->removeOnDone(helloStop);
  if (helloErr && !stopCtx_->done()) {
    (void)conn->Close();
    return helloErr;
  }

  // Serve until the input ends, `ctx` ends or a stop is asked for.
  auto either = base::Context::withCancel(ctx);
  auto reg = readDone->onDone([either] { either->cancel(); });
  auto stopReg = stopCtx_->onDone([either] { either->cancel(); });
  either->wait();
  readDone->removeOnDone(reg);
  stopCtx_->removeOnDone(stopReg);

  shutdown(base::Context::background());
  return {};
}

void SDK::RequestStop() { stopCtx_->cancel(); }

base::Error stopOnTerminationSignals(std::weak_ptr<SDK> weak) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto onSignal = [weak, seen](int sig) {
    // A second signal: the stop is not waited for any longer.
    if (seen->fetch_add(1) > 0) base::exitProcess(1);
    base::processLogger().info("pluginsdk.stop_signal", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
    if (auto sdk = weak.lock()) sdk->RequestStop();
    // The stop has its own deadlines; this bounds it whatever happens.
    (void)base::afterFunc(kSignalStopLimit, [] {
      base::processLogger().warn("pluginsdk.stop_overrun", {{"limit_ms", kSignalStopLimit.count()}});
      base::exitProcess(1);
    });
  };
  if (auto err = base::onSignals({SIGTERM, SIGINT}, onSignal)) return Error::wrap("watch stop signals", err);
  return {};
}

void SDK::shutdown(const base::Ctx& ctx) {
  std::call_once(stopOnce_, [&] {
    auto started = std::chrono::steady_clock::now();
    auto left = [&](std::chrono::milliseconds budget) {
      return std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::duration::zero(),
                                                           started + budget - std::chrono::steady_clock::now());
    };
    // The unregistrations are host calls that may hang: they run alongside
    // the plugin's own stop, within a bound of their own.
    // They are made without waiting, so that no thread waits on a host that
    // does not answer.
    auto unregistered = base::Context::withCancel(base::Context::background());
    base::Ctx callCtx = base::Context::withTimeout(ctx, kShutdownHostCallLimit);
    unregisterAllAsync(callCtx, [unregistered] { unregistered->cancel(); });

    base::Ctx serviceCtx;
    std::shared_ptr<pluginbus::Stream> rw;
    {
      std::lock_guard lk(mu_);
      serviceCtx = serviceCtx_;
      rw = rw_;
    }
    if (auto plugin = plugin_.lock()) {
      // Perception ends (its emissions in flight are not cut short) while
      // the plugin's local clean-up runs: neither waits for the other.
      auto perceptionStopped = base::Context::withCancel(base::Context::background());
      auto* pt = dynamic_cast<PTPlugin*>(plugin.get());
      auto stopPerception = [plugin, pt, ctx, perceptionStopped] {
        (void)pt->StopPerception(ctx);
        perceptionStopped->cancel();
      };
      if (!pt) {
        perceptionStopped->cancel();
      } else if (base::spawn(stopPerception)) {
        stopPerception();
      }
      (void)plugin->OnUnload(ctx);
      perceptionStopped->waitFor(left(kShutdownWindow));
    }
    // Requests still running (transmissions on their way) get the rest of
    // the window; then their contexts end and they answer with what that
    // gives them.
    waitForRequests(left(kShutdownWindow));
    // Each request leaves `running_` once answered, so the grace below sees
    // the cancelled ones go.
    std::map<std::string, base::Ctx> running;
    {
      std::lock_guard lk(mu_);
      running = running_;
    }
    for (auto& [id, reqCtx] : running) reqCtx->cancel();
    if (!running.empty()) waitForRequests(kShutdownAnswerGrace);
    unregistered->waitFor(left(kShutdownHostCallLimit));
    callCtx->cancel();
    if (serviceCtx) serviceCtx->cancel();
    if (auto conn = connection()) (void)conn->Close();
    if (rw) (void)rw->close();
  });
}

void SDK::waitForRequests(std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (running_.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pluginsdk
