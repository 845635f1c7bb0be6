// Host requests: each runs as a pool task ("lifecycle.*" at once, the others
// through the gate of kMaxRequestTasks), dispatch by method, the answer as a
// RESPONSE or an ERROR envelope; registration bookkeeping and perception.
#include <algorithm>
#include <atomic>

#include "base/task.h"
#include "pluginsdk/sdk.h"

namespace pluginsdk {

using base::Error;
using pluginbus::Envelope;

namespace {

// Params of a request as an object, not copied (they may be deep); absent
// params count as an empty object.
base::Result<const Json*> paramsObject(const Envelope& env) {
  // Allocated once and never freed, so the returned pointer stays valid even for a task still
  // running while the process exits.
  static const Json* empty = new Json(Json::object());
  if (!env.params) return empty;
  // Params that are present but not an object are an error, JSON null included; only absent params
  // fall back to the empty object.
  if (!env.params->is_object()) {
    return base::fail("json: cannot unmarshal " + std::string(env.params->type_name()) + " into request params");
  }
  // The pointer leads into `env`, so the caller must keep the envelope alive and unmoved while it
  // reads the params.
  return &*env.params;
}

// A table member of the params; absent or null gives an empty table.
base::Result<Json> tableMember(const Json& params, std::string_view key) {
  Json out = Json::object();
  Decoder d(params, "params");
  d.table(key, out);
  if (auto e = d.err()) return base::fail(e);
  return out;
}

// The plugin object went away while the SDK still ran (tests end that way).
const Error& errPluginGone() {
  static const Error* e = new Error("plugin is gone");
  return *e;
}

}  // namespace

// Runs on the bus's read loop, so nothing here may wait for the host: the answer to such a wait
// would have to be read by this same thread. A request is answered on the spot, handed to the
// plugin's async sender, or given to a pool task.
void SDK::handleIncoming(Envelope env) {
  if (env.kind == pluginbus::kRequest) {
    // The request's context is registered here, on the read loop, so that a
    // CANCEL read right after the request always finds it.
    base::Ctx parent = serviceContext();
    // A child of the service context, so that ending the service also ends each request still
    // running.
    auto ctx = base::Context::withCancel(parent ? parent : base::Context::background());
    {
      std::lock_guard lk(mu_);
      // A reused id overwrites the older entry. From then on a CANCEL reaches the newer request,
      // and the older one finds on finishing that the entry is no longer its own.
      running_[env.id] = ctx;
    }
    // Sends wait for their chat's turn without a task, and the
    // configuration is at hand: neither takes a pool task.
    if (env.method == "transmission.send" && sendLater(ctx, env)) return;
    if (env.method == "lifecycle.config.get") {
      Dispatched notes;
      auto result = dispatch(ctx, env, &notes);
      finishRequest(env.id, ctx, result, notes.verbatim);
      return;
    }
    // Copied first, because `env` is moved away below and a refusal still needs the id.
    std::string id = env.id;
    Error err;
    if (env.method.starts_with("lifecycle.")) {
      // Never behind a tool or a hook: the host waits on these to go on.
      err = base::spawn([self = shared_from_this(), ctx, env = std::move(env)]() mutable {
        self->handleRequest(ctx, std::move(env));
      });
    } else {
      err = admitRequest({ctx, std::move(env)});
    }
    if (err) refuseRequest(id, ctx, err);
  } else if (env.kind == pluginbus::kCancel) {
    base::Ctx ctx;
    {
      std::lock_guard lk(mu_);
      auto it = running_.find(env.id);
      if (it != running_.end()) ctx = it->second;
    }
    // Cancelled after mu_ is released, so that whatever reacts to the cancellation can take the
    // lock. The entry stays in running_: a cancelled request still answers, and leaves through
    // finishRequest.
    if (ctx) ctx->cancel();
  } else if (env.kind == pluginbus::kEvent) {
    handleEvent(env);
  }
}

void SDK::refuseRequest(const std::string& id, const base::Ctx& ctx, const Error& err) {
  // Refused, not dropped: the host hears at once and may try again.
  {
    std::lock_guard lk(mu_);
    if (auto it = running_.find(id); it != running_.end() && it->second == ctx) running_.erase(it);
  }
  ctx->cancel();
  answer(id, base::fail(Error::wrap("plugin busy", err)), true);
}

// Takes a running place for the request, or queues it when all places are taken. An error means
// that it was neither started nor queued, and the caller must refuse it; an empty error may mean
// that it is only waiting.
Error SDK::admitRequest(GatedRequest req) {
  {
    std::lock_guard lk(gateMu_);
    if (gateRunning_ >= kMaxRequestTasks) {
      if (gateQueue_.size() >= kMaxQueuedRequests) return Error("request queue full");
      gateQueue_.push_back(std::move(req));
      return {};
    }
    // Counted under the same lock as the check, before the task exists, so two callers cannot both
    // take the last place.
    ++gateRunning_;
  }
  Error err = startGated(std::move(req));
  if (err) {
    // The place is free again; any request queued meanwhile takes it.
    nextGated();
  }
  return err;
}

// Expects that a place is already counted for the request. The task gives the place on through
// nextGated when the request is done; if the spawn fails, the caller still holds the place and
// must pass it on or give it up.
Error SDK::startGated(GatedRequest req) {
  return base::spawn([self = shared_from_this(), req = std::move(req)]() mutable {
    self->handleRequest(req.ctx, std::move(req.env));
    self->nextGated();
  });
}

// Called by whoever holds a place. It hands the place to the oldest queued request, leaving
// gateRunning_ as it is, or gives it back when none waits. With 3 running and A, B queued: if A
// cannot be started it is refused, B is tried next, and the count is still 3 once B runs.
void SDK::nextGated() {
  for (;;) {
    GatedRequest next;
    {
      std::lock_guard lk(gateMu_);
      // The empty check and the decrement share one lock. Otherwise a request could be queued
      // between them, having seen a full gate, and wait with nobody left to start it.
      if (gateQueue_.empty()) {
        --gateRunning_;
        return;
      }
      next = std::move(gateQueue_.front());
      gateQueue_.pop_front();
    }
    // Both are kept for the refusal, since `next` is moved into the task.
    std::string id = next.env.id;
    base::Ctx ctx = next.ctx;
    Error err = startGated(std::move(next));
    if (!err) return;  // the place went with it
    refuseRequest(id, ctx, err);
  }
}

void SDK::handleRequest(const base::Ctx& ctx, Envelope env) {
  Dispatched notes;
  auto result = dispatch(ctx, env, &notes);
  finishRequest(env.id, ctx, result, notes.verbatim);
  // Answered: the shutdown waits for the other requests, not this one.
  if (result && notes.unloaded) shutdown(base::Context::background());
}

// The answer is sent before the entry is erased. A shutdown takes an empty running_ as the sign
// that it may close the connection, so erasing first could lose the answer.
void SDK::finishRequest(const std::string& id, const base::Ctx& ctx, const base::Result<OJson>& result,
                        bool verbatim) {
  answer(id, result, false, verbatim);
  ctx->cancel();
  std::lock_guard lk(mu_);
  // A later request may reuse the id; only this request's entry goes.
  if (auto it = running_.find(id); it != running_.end() && it->second == ctx) running_.erase(it);
}

void SDK::answer(const std::string& id, const base::Result<OJson>& result, bool retryable, bool verbatim) {
  Envelope out;
  out.jsonrpc = "2.0";
  out.id = id;
  if (result) {
    out.kind = pluginbus::kResponse;
    out.resultText = base::dumpJSON(*result);
    out.verbatimResult = verbatim;
  } else {
    out.kind = pluginbus::kError;
    // Each failure carries the same code; only the message and `retryable` differ. Refusals set
    // `retryable`, while requests that ran and failed do not.
    out.error = pluginbus::EnvelopeErrorPayload{"INTERNAL", result.error().message(), retryable, Json()};
  }
  // Without a connection, or when the send fails, the answer is dropped: there is nobody left to
  // tell.
  if (auto conn = connection()) (void)conn->Send(out);
}

base::Result<OJson> SDK::dispatch(const base::Ctx& ctx, const Envelope& env, Dispatched* notes) {
  const std::string& m = env.method;
  if (m == "lifecycle.load") return handleLifecycleLoad(ctx, env);
  if (m == "lifecycle.unload") {
    // Only noted here; handleRequest does the work after the answer has gone out.
    notes->unloaded = true;
    return OJson::object();
  }
  if (m == "lifecycle.config.get") {
    // The configuration exactly as the host gave it, token included: a host
    // that writes it back with "lifecycle.config.update" keeps its token.
    notes->verbatim = true;
    OJson out = OJson::object();
    out["config"] = toOrdered(Config());
    return out;
  }
  if (m == "lifecycle.config.update") return handleConfigUpdate(ctx, env);
  if (m == "tool.execute") return handleToolExecute(ctx, env);
  if (m == "hook.execute") return handleHookExecute(ctx, env);
  if (m == "transmission.send") return handleTransmissionSend(ctx, env);
  return base::fail("unknown subject: " + m);
}

base::Result<OJson> SDK::handleLifecycleLoad(const base::Ctx& ctx, const Envelope& env) {
  auto plugin = plugin_.lock();
  if (!plugin) return base::fail(errPluginGone());
  auto params = paramsObject(env);
  if (!params) return base::fail(params.error());
  auto cfg = tableMember(**params, "config");
  if (!cfg) return base::fail(cfg.error());
  // Stored before OnLoad, so a plugin that asks the SDK for its configuration while loading sees
  // the new one. It stays stored even if OnLoad fails.
  SetConfig(*cfg);
  if (auto err = plugin->OnLoad(ctx, *cfg)) return base::fail(err);

  OJson out = OJson::object();
  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin.get())) {
    auto tools = tp->GetTools();
    out["tools"] = toJSONList(tools);
    // A call back to the host while the host still waits for this load's answer. It can complete
    // because the load runs on a pool task and leaves the read loop free to read the reply.
    if (auto err = RegisterTools(ctx, tools)) return base::fail(err);
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin.get())) {
    auto hooks = hp->GetHooks();
    out["hooks"] = toJSONList(hooks);
    if (auto err = RegisterHooks(ctx, hooks)) return base::fail(err);
  }
  if (auto* pt = dynamic_cast<PTPlugin*>(plugin.get())) {
    out["platform_name"] = pt->PlatformName();
    // Last, so that perceptions start only after the tools and hooks are registered. Only a
    // failure to start the task fails the load; what StartPerception itself returns comes later
    // and is just logged.
    if (auto err = startPerception()) return base::fail(err);
  }
  return out;
}

Error SDK::startPerception() {
  auto self = shared_from_this();
  base::Ctx pctx;
  {
    std::lock_guard lk(mu_);
    pctx = perceptionCtx_;
  }
  if (!pctx) pctx = base::Context::background();
  Error err = base::spawn([self, pctx] {
    // Locked inside the task, which keeps the plugin alive for as long as StartPerception runs.
    auto plugin = self->plugin_.lock();
    auto* pt = dynamic_cast<PTPlugin*>(plugin.get());
    if (!pt) return;
    auto err = pt->StartPerception(pctx, PerceptionEmitter{self, pctx});
    // An error after the context has ended is the normal way out of a stopped perception and is
    // not logged.
    if (err && !pctx->done()) self->log_.warn("pluginsdk.perception_failed", {{"err", err}});
  });
  return err ? Error::wrap("start perception", err) : Error();
}

base::Result<OJson> SDK::handleConfigUpdate(const base::Ctx& ctx, const Envelope& env) {
  auto plugin = plugin_.lock();
  if (!plugin) return base::fail(errPluginGone());
  auto params = paramsObject(env);
  if (!params) return base::fail(params.error());
  auto cfg = tableMember(**params, "new_config");
  if (!cfg) return base::fail(cfg.error());
  SetConfig(*cfg);
  Error err;
  if (auto* c = dynamic_cast<Configurable*>(plugin.get())) {
    err = c->OnConfigUpdate(ctx, *cfg);
  } else {
    // A plugin without Configurable gets OnLoad again, with no OnUnload in between, so its OnLoad
    // must cope with repeated calls.
    err = plugin->OnLoad(ctx, *cfg);
  }
  if (err) return base::fail(err);
  if (auto* tp = dynamic_cast<ToolPlugin*>(plugin.get())) {
    // The old names go first, as the new configuration may offer other tools. A failure is
    // ignored, and RegisterTools then replaces the local list.
    if (auto names = toolNames(); !names.empty()) (void)UnregisterTools(ctx, names);
    auto tools = tp->GetTools();
    if (!tools.empty()) {
      if (auto e = RegisterTools(ctx, tools)) return base::fail(e);
    }
  }
  if (auto* hp = dynamic_cast<HookPlugin*>(plugin.get())) {
    // RegisterHooks adds to the local list instead of replacing it. If hookIDs_ is [a, b], this
    // call fails and the plugin now offers [b, c], the list ends as [a, b, c], and a later
    // unregistration covers `a` again.
    if (auto ids = hookIDs(); !ids.empty()) (void)UnregisterHooks(ctx, ids);
    auto hooks = hp->GetHooks();
    if (!hooks.empty()) {
      if (auto e = RegisterHooks(ctx, hooks)) return base::fail(e);
    }
  }
  OJson out = OJson::object();
  out["accepted"] = true;
  return out;
}

base::Result<OJson> SDK::handleToolExecute(const base::Ctx& ctx, const Envelope& env) {
  auto plugin = plugin_.lock();
  if (!plugin) return base::fail(errPluginGone());
  auto* tp = dynamic_cast<ToolPlugin*>(plugin.get());
  if (!tp) return base::fail("plugin does not implement tools");
  auto params = paramsObject(env);
  if (!params) return base::fail(params.error());
  std::string name;
  Json args = Json::object();
  Decoder d(**params, "toolExecuteParams");
  d.str("name", name);
  d.table("args", args);
  if (auto e = d.err()) return base::fail(e);
  // From here on a failure of the tool is reported inside a normal result. An ERROR envelope is
  // left for requests that never reached the tool.
  auto outcome = tp->Execute(ctx, name, args);
  ToolResult result;
  if (outcome.result) {
    result = *outcome.result;
    // The error wins over a result that claims success, but the result's own error text is kept.
    // Success with an empty error plus err "timeout" becomes a failure with error "timeout".
    if (outcome.err) {
      result.success = false;
      if (result.error.empty()) result.error = outcome.err.message();
    }
  } else {
    result.error = outcome.err ? outcome.err.message() : "nil tool result";
  }
  return toJSON(result);
}

base::Result<OJson> SDK::handleHookExecute(const base::Ctx& ctx, const Envelope& env) {
  auto plugin = plugin_.lock();
  if (!plugin) return base::fail(errPluginGone());
  auto* hp = dynamic_cast<HookPlugin*>(plugin.get());
  if (!hp) return base::fail("plugin does not implement hooks");
  auto params = paramsObject(env);
  if (!params) return base::fail(params.error());
  std::string id;
  HookEvent event;
  Decoder d(**params, "hookExecuteParams");
  d.str("id", id);
  d.record("event", event, [](const Json& j, HookEvent& e) { return fromJSON(j, e); });
  if (auto e = d.err()) return base::fail(e);
  auto outcome = hp->ExecuteHook(ctx, id, event);
  // Unlike a tool's, a hook's error becomes an ERROR envelope, and a decision returned along with
  // it is dropped.
  if (outcome.err) return base::fail(outcome.err);
  // A hook that returns no decision lets the event pass.
  if (outcome.decision.decision.empty()) outcome.decision.decision = "allow";
  return toJSON(outcome.decision);
}

namespace {

// What the host gets for a send's outcome.
OJson sendResultJSON(const SendOutcome& outcome) {
  SendResult result;
  if (outcome.result) {
    result = *outcome.result;
    if (outcome.err) {
      result.success = false;
      // `error` is optional here, so a text the plugin has set is kept even when it is empty.
      if (!result.error) result.error = outcome.err.message();
    }
  } else {
    result.error = outcome.err ? outcome.err.message() : "nil send result";
  }
  return toJSON(result);
}

// Both records are read before the error is checked, so on failure they may be partly filled and
// must not be used.
base::Error decodeTransmission(const Envelope& env, TransmissionTarget& target, UnifiedMessage& message) {
  auto params = paramsObject(env);
  if (!params) return params.error();
  Decoder d(**params, "transmissionSendParams");
  d.record("target", target, [](const Json& j, TransmissionTarget& t) { return fromJSON(j, t); });
  d.record("message", message, [](const Json& j, UnifiedMessage& m) { return fromJSON(j, m); });
  return d.err();
}

}  // namespace

// Returns true when the request has been taken over, answered or not, and the caller must then
// leave it alone. False means that the plugin has no async sender or is gone; the request then
// takes the pool path, where handleTransmissionSend deals with both.
bool SDK::sendLater(const base::Ctx& ctx, const Envelope& env) {
  auto plugin = plugin_.lock();
  auto* sender = dynamic_cast<AsyncSender*>(plugin.get());
  if (!sender) return false;
  TransmissionTarget target;
  UnifiedMessage message;
  if (auto err = decodeTransmission(env, target, message)) {
    finishRequest(env.id, ctx, base::fail(err));
    return true;
  }
  // The request stays in running_ until `done` runs, so a CANCEL still finds it and a shutdown
  // waits for it. The callback holds the SDK, which therefore outlives the send.
  sender->SendMessageAsync(ctx, target, std::move(message),
                           [self = shared_from_this(), id = env.id, ctx](SendOutcome outcome) {
                             self->finishRequest(id, ctx, sendResultJSON(outcome));
                           });
  return true;
}

base::Result<OJson> SDK::handleTransmissionSend(const base::Ctx& ctx, const Envelope& env) {
  auto plugin = plugin_.lock();
  if (!plugin) return base::fail(errPluginGone());
  auto* pt = dynamic_cast<PTPlugin*>(plugin.get());
  if (!pt) return base::fail("plugin does not implement PT send");
  TransmissionTarget target;
  UnifiedMessage message;
  if (auto e = decodeTransmission(env, target, message)) return base::fail(e);
  // Blocks this pool task, and its place at the gate, until the plugin has sent the message.
  return sendResultJSON(pt->SendMessage(ctx, target, message));
}

Error SDK::RegisterTools(const base::Ctx& ctx, const std::vector<ToolDef>& tools) {
  if (tools.empty()) return {};
  if (!connection()) return pluginbus::ErrConnClosed();
  OJson params = OJson::object();
  params["tools"] = toJSONList(tools);
  auto r = callHost(ctx, "tool.register", params);
  if (!r) return Error::wrap("register tools", r.error());
  // Locked only after the host has answered: holding mu_ during the call would block the read
  // loop, which needs it to register requests.
  std::lock_guard lk(mu_);
  // The list becomes exactly this set, so callers pass all their tools at once. Tools without a
  // name are sent but not remembered.
  toolNames_.clear();
  for (const auto& t : tools) {
    if (!t.name.empty()) toolNames_.push_back(t.name);
  }
  return {};
}

Error SDK::RegisterHooks(const base::Ctx& ctx, const std::vector<HookDefinition>& hooks) {
  if (hooks.empty()) return {};
  if (!connection()) return pluginbus::ErrConnClosed();
  OJson params = OJson::object();
  params["hooks"] = toJSONList(hooks);
  auto r = callHost(ctx, "hook.register", params);
  if (!r) return Error::wrap("register hooks", r.error());
  std::lock_guard lk(mu_);
  for (const auto& h : hooks) {
    // Adds to the known ids and skips those already there, so registering a hook twice leaves one
    // entry.
    if (!h.id.empty() && std::find(hookIDs_.begin(), hookIDs_.end(), h.id) == hookIDs_.end()) {
      hookIDs_.push_back(h.id);
    }
  }
  return {};
}

Error SDK::UnregisterTools(const base::Ctx& ctx, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (!connection()) return pluginbus::ErrConnClosed();
  OJson params = OJson::object();
  params["names"] = names;
  auto r = callHost(ctx, "tool.unregister", params);
  if (!r) return Error::wrap("unregister tools", r.error());
  std::lock_guard lk(mu_);
  // Reached only on success; after a failure the names stay listed, and the shutdown tries them
  // again.
  std::erase_if(toolNames_, [&](const std::string& n) { return std::ranges::find(names, n) != names.end(); });
  return {};
}

void SDK::unregisterAllAsync(const base::Ctx& ctx, std::function<void()> done) {
  // Ends once both answers came (or failed); the caller's own hold first.
  auto pending = std::make_shared<std::atomic<int>>(1);
  // With hooks and tools both registered the count goes 1, 2, 3, and whichever of the two answers
  // or the final call below brings it from 1 to 0 runs `done`. With nothing registered `done` runs
  // before this method returns.
  auto one = [pending, done = std::move(done)] {
    if (pending->fetch_sub(1) == 1) done();
  };
  auto self = shared_from_this();
  if (auto ids = hookIDs(); !ids.empty() && connection()) {
    // Raised before the call, because the callback may run at once if the connection has gone in
    // the meantime.
    ++*pending;
    OJson params = OJson::object();
    params["ids"] = ids;
    callHostAsync(ctx, "hook.unregister", params, [self, ids, one](base::Result<Json> r) {
      if (r) {
        // The callback takes mu_ itself, so this method must not be called with the lock held.
        std::lock_guard lk(self->mu_);
        std::erase_if(self->hookIDs_, [&](const std::string& n) { return std::ranges::find(ids, n) != ids.end(); });
      }
      one();
    });
  }
  if (auto names = toolNames(); !names.empty() && connection()) {
    ++*pending;
    OJson params = OJson::object();
    params["names"] = names;
    callHostAsync(ctx, "tool.unregister", params, [self, names, one](base::Result<Json> r) {
      if (r) {
        std::lock_guard lk(self->mu_);
        std::erase_if(self->toolNames_, [&](const std::string& n) { return std::ranges::find(names, n) != names.end(); });
      }
      one();
    });
  }
  // Releases the caller's own hold. Without that hold, a quick answer to the first call could run
  // `done` before the second call was made.
  one();
}

Error SDK::UnregisterHooks(const base::Ctx& ctx, const std::vector<std::string>& ids) {
  if (!connection()) return pluginbus::ErrConnClosed();
  OJson params = OJson::object();
  params["ids"] = ids;
  auto r = callHost(ctx, "hook.unregister", params);
  if (!r) return Error::wrap("unregister hooks", r.error());
  std::lock_guard lk(mu_);
  // Unlike UnregisterTools, an empty list is still sent to the host, and on success it clears the
  // whole local list.
  if (ids.empty()) {
    hookIDs_.clear();
  } else {
    std::erase_if(hookIDs_, [&](const std::string& n) { return std::ranges::find(ids, n) != ids.end(); });
  }
  return {};
}

base::Error PerceptionEmitter::emit(Json message) const {
  // The emitter holds the SDK weakly, so a plugin that keeps its EmitFunc does not keep the SDK
  // alive. Once the SDK is gone, emitting fails with the closed-connection error and logs nothing.
  auto s = sdk.lock();
  if (!s) return pluginbus::ErrConnClosed();
  auto err = s->EmitPerception(ctx, std::move(message));
  if (err) s->log().warn("pluginsdk.emit_failed", {{"err", err}});
  return err;
}

void PerceptionEmitter::async(Json message, std::function<void(base::Error)> done) const {
  auto s = sdk.lock();
  // Here, and when there is no connection, `done` runs before this method returns, so the caller
  // must not hold a lock that `done` takes.
  if (!s) return done(pluginbus::ErrConnClosed());
  std::weak_ptr<SDK> weak = s;
  s->EmitPerceptionAsync(ctx, std::move(message), [weak, done = std::move(done)](Error err) {
    if (err) {
      // Only the logging needs the SDK; `done` gets the outcome even if the SDK has gone by then.
      if (auto s = weak.lock()) s->log().warn("pluginsdk.emit_failed", {{"err", err}});
    }
    done(std::move(err));
  });
}

void SDK::EmitPerceptionAsync(const base::Ctx& ctx, Json message, std::function<void(Error)> done) {
  Json params = Json::object();
  params["message"] = std::move(message);
  // The content of the host's answer is dropped; the caller learns only whether the call
  // succeeded.
  callBusAsync(ctx, "perception.emit", std::move(params),
               [done = std::move(done)](base::Result<Json> r) { done(r ? Error() : r.error()); });
}

Error SDK::EmitPerception(const base::Ctx& ctx, Json message) {
  auto conn = connection();
  if (!conn) return pluginbus::ErrConnClosed();
  Json params = Json::object();
  params["message"] = std::move(message);
  // Waits for the answer, up to kHostCallTimeout, so it must not be called on the read loop;
  // EmitPerceptionAsync is the form for that.
  auto r = callBus(ctx, "perception.emit", std::move(params));
  return r ? Error() : r.error();
}

}  // namespace pluginsdk
