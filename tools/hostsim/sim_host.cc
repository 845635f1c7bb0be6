/*
 * Serves one plugin over the bus: a reader thread takes in its frames, and its requests are
 * answered on separate tasks. Hello and perceptions are handled here, and other methods go to the
 * host model. A perception is accepted without waiting for the agent: a further task publishes the
 * work events and then sends the echo through the plugin. One mutex and condition variable serve
 * the counters and all the waits. start() has to come before waitHello() and load(), since both
 * depend on frames the reader takes in.
 */
#include "sim_host.h"

#include <set>

#include "base/task.h"
#include "echo_agent.h"
#include "pluginsdk/records.h"

namespace hostsim {
namespace {

using base::Json;
using pluginbus::Envelope;

constexpr auto kTransmissionTimeout = std::chrono::seconds(60);
constexpr auto kLifecycleTimeout = std::chrono::seconds(60);

// Host methods whose calls change host state; the transcript notes them.
const std::set<std::string>& notedMethods() {
  static const std::set<std::string> s = {"routing.bind", "routing.unbind", "chain.alias.set",
                                          "skill.activate", "skill.deactivate", "plugin.storage.put",
                                          "plugin.storage.delete"};
  return s;
}

// Lists the parameters as key=value on one line. Parameters that are not an object add nothing, so
// only the method name appears.
std::string describeCall(const std::string& method, const Json& params) {
  std::string out = "host call " + method;
  if (params.is_object()) {
    for (const auto& [k, v] : params.items()) out += " " + k + "=" + oneLine(base::formatV(v), 48);
  }
  return out;
}

}  // namespace

SimHost::SimHost(std::shared_ptr<pluginbus::Stream> stream, testsupport::HostModel& services, Transcript& out,
                 bool verbose)
    : services_(services), out_(out), verbose_(verbose) {
  conn_ = std::make_shared<pluginbus::Conn>("hostsim", std::move(stream),
                                            [this](Envelope env) { onIncoming(std::move(env)); });
  // Events the model publishes reach the plugin as "event.deliver".
  services_.setEventSink([conn = conn_](const std::string& subscriptionID, const Json& event) {
    (void)conn->Send(testsupport::eventDelivery(subscriptionID, event));
  });
}

SimHost::~SimHost() {
  // The sink goes first, so that the model stops sending events to a connection about to close.
  // Closing comes before the join because the reader stays in its loop while the connection is
  // open.
  services_.setEventSink(nullptr);
  (void)conn_->Close();
  if (reader_.joinable()) reader_.join();
  // Request tasks refer to this object: wait for them.
  std::unique_lock lk(mu_);
  // Both counters matter: an echo runs on its own task and can outlive the request that started
  // it, so tasks_ may be 0 while inFlight_ is not.
  cv_.wait_for(lk, std::chrono::seconds(30), [&] { return tasks_ == 0 && inFlight_ == 0; });
}

void SimHost::start() {
  reader_ = std::thread([this] {
    conn_->ReadLoop();
    std::lock_guard lk(mu_);
    // Set once the read loop has returned. Waking everyone here lets waitHello() give up early
    // when the plugin dies.
    ended_ = true;
    cv_.notify_all();
  });
}

bool SimHost::waitHello(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The wait also ends when the connection does, so the result depends on hello_ alone: a plugin
  // that exits before its hello gives false without using up the time-out.
  return cv_.wait_for(lk, timeout, [&] { return hello_ || ended_; }) && hello_;
}

bool SimHost::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return inFlight_ == 0; });
}

bool SimHost::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool SimHost::waitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return ended_; });
}

int SimHost::perceptions() const {
  std::lock_guard lk(mu_);
  return perceptions_;
}

int SimHost::transmissionsDelivered() const {
  std::lock_guard lk(mu_);
  return delivered_;
}

int SimHost::transmissionsFailed() const {
  std::lock_guard lk(mu_);
  return failed_;
}

void SimHost::onIncoming(Envelope env) {
  // Only requests are answered here; envelopes of other kinds are ignored.
  if (env.kind != pluginbus::kRequest) return;
  {
    std::lock_guard lk(mu_);
    // Counted before the task starts, so the destructor cannot see 0 while a task is about to run.
    ++tasks_;
  }
  // Runs once per request, in the task or below when no task could start. It notifies with the
  // lock held, so the destructor cannot leave its wait and destroy cv_ while the notification is
  // still under way.
  auto done = [this] {
    std::lock_guard lk(mu_);
    --tasks_;
    cv_.notify_all();
  };
  if (base::spawn([this, env = std::move(env), done] {
        answer(env);
        done();
      })) {
    done();  // no thread for it: the request stays unanswered
  }
}

void SimHost::answer(const Envelope& request) {
  // A request without parameters is treated as one with an empty object, so the lookups below need
  // no case of their own.
  const Json params = request.params.value_or(Json::object());
  testsupport::HostAnswer result;
  if (request.method == "system.hello") {
    const Json& wanted = base::member(params, "caps_want");
    out_.host("plugin " + base::toString(base::member(params, "plugin_id")) + " said hello, asking for " +
              std::to_string(wanted.is_array() ? wanted.size() : 0) + " host methods (all granted)");
    // Grants exactly the list that was asked for. If caps_want is not an array, the count shown is
    // 0 and the granted list is empty.
    Json granted = wanted.is_array() ? wanted : Json::array();
    result = testsupport::HostAnswer::ok(
        Json{{"protocol_version", 1}, {"server_version", "hostsim"}, {"caps_granted", granted}});
  } else if (request.method == "perception.emit") {
    result = testsupport::HostAnswer::ok(perceive(params));
  } else {
    // Noted before the call, so in the transcript the request stands above an error it leads to.
    if (verbose_ || notedMethods().contains(request.method)) out_.host(describeCall(request.method, params));
    result = services_.call(request.method, params);
    if (result.error) out_.host("✗ " + request.method + " answered " + result.error->code + ": " + result.error->message);
  }
  (void)conn_->Send(testsupport::answerEnvelope(request, result));
  // hello_ is set only after the answer has been sent. Session::start() calls load() as soon as
  // waitHello() returns, and its request must not overtake the hello answer.
  if (request.method == "system.hello") {
    std::lock_guard lk(mu_);
    hello_ = true;
    cv_.notify_all();
  }
}

// Builds the reply but leaves sending it to another task, so the plugin gets its "accepted"
// without waiting for the paced work events or for the transmission it has to deliver itself.
Json SimHost::perceive(const Json& params) {
  const Json& perception = base::member(params, "message");
  out_.host(describePerception(perception));
  std::string chain = replyChain(perception, services_.mainChainID());
  Json transmission = echoTransmission(perception, chain);
  // The agent shows its work on texts; other messages are echoed at once.
  std::vector<AgentEvent> work;
  if (base::toString(base::member(perception, "type")) == "text") {
    work = agentWork(perception, chain, "echo: " + base::toString(base::member(perception, "text")));
  }
  {
    std::lock_guard lk(mu_);
    ++perceptions_;
    // Raised before the answer to the perception goes out, so a waitIdle() that starts after the
    // plugin has that answer already counts this echo.
    ++inFlight_;
  }
  if (base::spawn([this, work = std::move(work), chain, transmission = std::move(transmission)] {
        showWork(work, chain);
        echo(transmission);
      })) {
    std::lock_guard lk(mu_);
    // Without a thread there will be no echo, so the count is taken back and the reply goes down
    // as failed. The perception is still answered as accepted.
    --inFlight_;
    ++failed_;
  }
  return Json{{"accepted", true}};
}

void SimHost::showWork(const std::vector<AgentEvent>& work, const std::string& chain) {
  // Work is empty for messages that are not text, so they get neither the note nor the pause at
  // the end.
  if (work.empty()) return;
  int pieces = 0;
  // The comparison adds 1 for each stream event and 0 for others: five events with three of that
  // type give 3.
  for (const auto& e : work) pieces += e.type == "brain.llm.stream";
  out_.host("agent works on chain " + chain.substr(0, 8) + ": thinks, streams " + std::to_string(pieces) +
            " pieces, calls the tool \"search\"");
  for (const auto& e : work) {
    // The pause belongs before its event, so the first event can be delayed too.
    std::this_thread::sleep_for(e.pause);
    int delivered = services_.publish(e.type, e.data);
    if (verbose_) out_.host("event " + e.type + " " + oneLine(e.data.dump(), 80) + " → " + std::to_string(delivered) + " subscription(s)");
  }
  // The live message gets its last edit before the answer goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void SimHost::echo(Json transmission) {
  out_.host(describeTransmission(transmission));
  // Blocks this task until the plugin answers or 60 seconds have passed, which is why echo() runs
  // on a task and not on the reader thread that takes in the answer.
  auto reply = conn_->CallStream(base::Context::background(), "transmission.send", transmission, kTransmissionTimeout);
  pluginsdk::SendResult sent;
  base::Error err = reply.err;
  if (!err && reply.envelope && reply.envelope->result) err = pluginsdk::fromJSON(*reply.envelope->result, sent);
  // Delivery can fail at two levels: the call or the decoding of its result gives an error, or the
  // plugin answers properly but reports no success. The message printed below prefers the first.
  bool ok = !err && sent.success;
  if (ok) {
    out_.host("delivered as Telegram message #" + sent.platformMessageID.value_or("?"));
  } else {
    out_.host("✗ not delivered: " + (err ? err.message() : sent.error.value_or("no result")));
  }
  // The echo leaves inFlight_ and enters its outcome counter under one lock, so whoever returns
  // from waitIdle() finds it already counted.
  std::lock_guard lk(mu_);
  --inFlight_;
  ++(ok ? delivered_ : failed_);
  cv_.notify_all();
}

base::Error SimHost::load(const Json& config) {
  auto reply = conn_->CallStream(base::Context::background(), "lifecycle.load", Json{{"config", config}},
                                 kLifecycleTimeout);
  if (reply.err) return base::Error::wrap("lifecycle.load", reply.err);
  // A reply without a result is read as an empty object, and the tools are then shown as "none".
  // Only an error of the call itself makes load() fail.
  Json result = reply.envelope && reply.envelope->result ? *reply.envelope->result : Json::object();
  std::string tools;
  if (const Json& list = base::member(result, "tools"); list.is_array()) {
    for (const auto& t : list) tools += (tools.empty() ? "" : ", ") + base::toString(base::member(t, "name"));
  }
  out_.host("plugin loaded: platform " + base::toString(base::member(result, "platform_name")) + ", tools: " +
            (tools.empty() ? "none" : tools));
  return {};
}

base::Error SimHost::unload() {
  auto reply = conn_->CallStream(base::Context::background(), "lifecycle.unload", Json::object(), kLifecycleTimeout);
  // The error goes back to Session::stop(), which prints it and carries on with ending the
  // plugin's input.
  if (reply.err) return base::Error::wrap("lifecycle.unload", reply.err);
  out_.host("plugin unloaded");
  return {};
}

}  // namespace hostsim
