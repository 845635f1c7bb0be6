// SDK: the plugin-side runtime. It serves the bus on a byte stream, performs
// the hello handshake, dispatches host requests to the plugin object and
// feeds host events to subscribers, and carries calls of the host's
// services. It keeps no threads of its own besides the bus's: requests run
// as tasks of the shared pool ("lifecycle.*" at once, the others through a
// small gate of kMaxRequestTasks in arrival order), and each subscription
// has one ordered queue that pool tasks drain in batches, one at a time.
//
// Locking: `mu_` guards cfg_, toolNames_, hookIDs_, capsWanted_,
// capsGranted_, running_, eventHandlers_, eventQueues_, subscribing_,
// earlyEvents_, serviceCtx_ and perceptionCtx_; `connMu_` guards conn_;
// `gateMu_` guards gateRunning_ and gateQueue_. None is held across a host
// call or a call into the plugin.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "pluginbus/conn.h"
#include "pluginsdk/plugin.h"

namespace pluginsdk {

inline constexpr auto kHostCallTimeout = std::chrono::seconds(30);
inline constexpr size_t kEventQueueCapacity = 4096;
// Room past kEventQueueCapacity for events whose data has "done": true.
inline constexpr size_t kEventQueueDoneReserve = 1024;
// Events the host delivers before the answer to their subscription has been
// taken (the reply and the first events travel back to back) wait for it;
// at most this many, and only while a subscription is being made.
inline constexpr size_t kEarlyEventLimit = 1024;
// Host requests other than "lifecycle.*" (tools, hooks: a download may run
// for minutes) run on at most this many pool tasks at once, so the rest of
// the pool stays free for the inbound path; the others wait in arrival order
// in a queue of at most kMaxQueuedRequests, and a request that finds it full
// is answered with a retryable ERROR at once.
inline constexpr size_t kMaxRequestTasks = 2;
inline constexpr size_t kMaxQueuedRequests = 1024;
// Events one drain task hands to their handler before it makes way for the
// pool's other tasks (and goes on in a new task when more wait).
inline constexpr size_t kEventDrainBatch = 64;

using EventHandler = std::function<void(const base::Ctx&, const RuntimeEvent&)>;

class EventQueue;

class SDK : public std::enable_shared_from_this<SDK> {
 public:
  // The caller keeps `plugin` alive (the SDK holds it weakly); the plugin
  // may hold the returned SDK.
  static std::shared_ptr<SDK> New(std::shared_ptr<Plugin> plugin);

  // Serves `rw` until the stream ends or `ctx` ends. Returns the hello error
  // when the handshake fails; otherwise runs shutdown and returns success.
  base::Error ServeRW(const base::Ctx& ctx, std::shared_ptr<pluginbus::Stream> rw);

  Json Config() const;
  void SetConfig(const Json& cfg);
  void SetCapsWanted(std::vector<std::string> caps);
  std::vector<std::string> resolveCapsWanted() const;
  std::vector<std::string> capsGranted() const;
  std::vector<std::string> toolNames() const;
  std::vector<std::string> hookIDs() const;
  std::shared_ptr<pluginbus::Conn> connection() const;

  // Calls a host method with a 30 s limit and returns its raw result (null
  // when absent). `params` absent leaves "params" out.
  base::Result<Json> callBus(const base::Ctx& ctx, const std::string& method, std::optional<Json> params);
  // The same with params encoded from an ordered record (always sent).
  base::Result<Json> callHost(const base::Ctx& ctx, const std::string& method, const OJson& params);
  // Writes a host request without waiting for its answer (see Conn::Notify).
  base::Error notifyHost(const std::string& method, const OJson& params);
  // callBus and callHost without waiting: `done` gets the result once, on
  // the thread pluginbus::Conn::CallAsync names (often the read loop: it
  // must not block).
  using ResultCallback = std::function<void(base::Result<Json>)>;
  void callBusAsync(const base::Ctx& ctx, const std::string& method, std::optional<Json> params,
                    ResultCallback done);
  void callHostAsync(const base::Ctx& ctx, const std::string& method, const OJson& params, ResultCallback done);

  // Registration and perception calls.
  base::Error RegisterTools(const base::Ctx& ctx, const std::vector<ToolDef>& tools);
  base::Error RegisterHooks(const base::Ctx& ctx, const std::vector<HookDefinition>& hooks);
  base::Error UnregisterTools(const base::Ctx& ctx, const std::vector<std::string>& names);
  base::Error UnregisterHooks(const base::Ctx& ctx, const std::vector<std::string>& ids);
  base::Error EmitPerception(const base::Ctx& ctx, Json message);
  void EmitPerceptionAsync(const base::Ctx& ctx, Json message, std::function<void(base::Error)> done);

  // Event subscriptions.
  base::Result<std::string> subscribeEvents(const base::Ctx& ctx, const std::string& method,
                                            const std::string& pattern, EventHandler handler);
  base::Error unsubscribeEvents(const base::Ctx& ctx, const std::string& method, const std::string& id);
  // The same without waiting: `done` gets the outcome once, on the thread
  // pluginbus::Conn::CallAsync names (it must not block).
  void unsubscribeEventsAsync(const base::Ctx& ctx, const std::string& method, const std::string& id,
                              std::function<void(base::Error)> done);
  // Unregisters every hook and tool without waiting; `done` runs once both
  // answers came or failed (at once when there is nothing to unregister).
  void unregisterAllAsync(const base::Ctx& ctx, std::function<void()> done);

  // Runs the one-time shutdown.
  void shutdown(const base::Ctx& ctx);
  // Waits until no request runs, at most `limit`.
  void waitForRequests(std::chrono::steady_clock::duration limit);

  // Makes ServeRW stop as on the end of its input (a hello still waiting is
  // given up); safe from any thread, at any time, more than once.
  void RequestStop();

  const base::Logger& log() const { return log_; }
  base::Ctx serviceContext() const;

 private:
  explicit SDK(std::shared_ptr<Plugin> plugin);

  base::Error hello(const base::Ctx& ctx);
  void handleIncoming(pluginbus::Envelope env);
  void handleRequest(const base::Ctx& ctx, pluginbus::Envelope env);
  // A request that waits for the gate, or runs as one of its tasks.
  struct GatedRequest {
    base::Ctx ctx;
    pluginbus::Envelope env;
  };
  // Runs `req` through the gate: at once when a place is free, else queued.
  // Error when the queue is full or no task could be started.
  base::Error admitRequest(GatedRequest req);
  // Starts `req` as a pool task holding one of the gate's places.
  base::Error startGated(GatedRequest req);
  // A gated request ended: its place goes to the next one waiting.
  void nextGated();
  // Answers a request that could not be started with a retryable "busy".
  void refuseRequest(const std::string& id, const base::Ctx& ctx, const base::Error& err);
  // What dispatch tells its caller besides the result.
  struct Dispatched {
    bool unloaded = false;  // "lifecycle.unload": shut down once answered
    bool verbatim = false;  // the host's own configuration: answered as it came, unredacted
  };
  base::Result<OJson> dispatch(const base::Ctx& ctx, const pluginbus::Envelope& env, Dispatched* notes);
  base::Result<OJson> handleLifecycleLoad(const base::Ctx& ctx, const pluginbus::Envelope& env);
  base::Result<OJson> handleConfigUpdate(const base::Ctx& ctx, const pluginbus::Envelope& env);
  base::Result<OJson> handleToolExecute(const base::Ctx& ctx, const pluginbus::Envelope& env);
  base::Result<OJson> handleHookExecute(const base::Ctx& ctx, const pluginbus::Envelope& env);
  base::Result<OJson> handleTransmissionSend(const base::Ctx& ctx, const pluginbus::Envelope& env);
  // A transmission for a plugin that answers it later (AsyncSender), on
  // the read loop; false when the plugin sends only as a call.
  bool sendLater(const base::Ctx& ctx, const pluginbus::Envelope& env);
  // Answers request `id` and lets its context go.
  void finishRequest(const std::string& id, const base::Ctx& ctx, const base::Result<OJson>& result,
                     bool verbatim = false);
  base::Error startPerception();
  // Sends the answer to request `id`. Every text in it is redacted of the
  // registered secrets, except a successful result marked `verbatim`.
  void answer(const std::string& id, const base::Result<OJson>& result, bool retryable = false,
              bool verbatim = false);
  void handleEvent(const pluginbus::Envelope& env);
  // Forgets a subscription's handler and closes its queue.
  void dropSubscription(const std::string& id);
  // Hands queued events to the handler, at most kEventDrainBatch per task.
  void drainQueue(const std::string& id, std::shared_ptr<EventQueue> queue);
  void offerEventLocked(const std::string& id, RuntimeEvent event);
  base::Result<Json> callText(const base::Ctx& ctx, const std::string& method, std::string paramsText,
                              bool hasParams, std::optional<Json> params);

  // Held weakly: the plugin object holds the SDK, and the one who built
  // both holds the plugin (a strong link both ways would never be freed).
  std::weak_ptr<Plugin> plugin_;
  const std::string pluginID_;
  base::Logger log_;

  mutable std::mutex mu_;
  Json cfg_ = Json::object();
  std::vector<std::string> toolNames_, hookIDs_, capsWanted_, capsGranted_;
  // Contexts of the requests being handled, by request id. A request enters
  // before its task is started, so a CANCEL right behind it finds it.
  std::map<std::string, base::Ctx> running_;
  std::map<std::string, EventHandler> eventHandlers_;
  std::map<std::string, std::shared_ptr<EventQueue>> eventQueues_;
  // Subscribe calls awaiting their answer, and the events for ids not yet
  // known that came meanwhile (in arrival order).
  int subscribing_ = 0;
  std::vector<std::pair<std::string, RuntimeEvent>> earlyEvents_;
  base::Ctx serviceCtx_;
  // Context of the perception tasks: a child of serviceCtx_ that shutdown
  // ends before it stops perception, so that a start still waiting on the
  // network gives up before the stop waits for it.
  base::Ctx perceptionCtx_;

  std::shared_ptr<pluginbus::Stream> rw_;
  mutable std::shared_mutex connMu_;
  std::shared_ptr<pluginbus::Conn> conn_;
  std::once_flag stopOnce_;
  // Ended by RequestStop; made with the SDK, so a stop asked for before
  // ServeRW starts still counts.
  const base::Ctx stopCtx_ = base::Context::withCancel(base::Context::background());
  std::mutex gateMu_;
  size_t gateRunning_ = 0;  // places taken, by running or starting requests
  std::deque<GatedRequest> gateQueue_;
};

// The shutdown's bounds, from its start: the plugin's stop and the requests
// still running get kShutdownWindow; the unregistrations, which run
// alongside, kShutdownHostCallLimit; requests whose context then ends have
// kShutdownAnswerGrace more to answer.
inline constexpr auto kShutdownWindow = std::chrono::milliseconds(3000);
inline constexpr auto kShutdownHostCallLimit = std::chrono::milliseconds(2500);
inline constexpr auto kShutdownAnswerGrace = std::chrono::milliseconds(200);

// The time a stop on SIGTERM or SIGINT may take before the process exits
// anyway, with status 1 (the stop overran).
inline constexpr auto kSignalStopLimit = std::chrono::milliseconds(4500);

// Watches SIGTERM and SIGINT on the timer thread (see base::onSignals; call
// it early in main, no thread needs to block them). The first signal asks
// `sdk` to stop as on the end of input (the caller then exits with 0); if
// the process is still alive kSignalStopLimit later it exits with 1 anyway.
// A second signal ends the process at once with status 1.
base::Error stopOnTerminationSignals(std::weak_ptr<SDK> sdk);

// Splits at commas, trims each piece, drops empty pieces.
std::vector<std::string> splitCSV(std::string_view text);

// The wanted-capability list of the process entry (56 names) and the SDK's
// default list (84 names).
const std::vector<std::string>& telegramCapsWanted();
const std::vector<std::string>& defaultCapsWanted();

// Decodes a raw payload into a record: null leaves it empty; a mismatch is
// the decoder's error.
template <class T>
base::Error decodePayload(const Json& raw, T& target) {
  if (raw.is_null()) return {};
  return fromJSON(raw, target);
}

}  // namespace pluginsdk
