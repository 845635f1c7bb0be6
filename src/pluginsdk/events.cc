// Event subscriptions: one bounded, ordered queue per subscription, drained
// by pool tasks, at most one per queue at a time so that its order holds. A
// drain hands at most kEventDrainBatch events to the handler, then makes way
// for the pool's other tasks and goes on in a new task, so a busy
// subscription does not keep a worker to itself; handlers must not wait long
// (a wait holds a pool worker). A slow handler never stalls the bus or other
// subscriptions. A full queue still takes "done" events and reports what it
// drops once per second.
#include <deque>

#include "base/task.h"
#include "pluginsdk/sdk.h"

namespace pluginsdk {

using base::Error;

namespace {

// True for an event that ends something ("done": true in its data): the last
// piece of a stream carries the entry's final state, so it is never dropped.
bool isDone(const RuntimeEvent& ev) {
  if (!ev.data.is_object()) return false;
  auto it = ev.data.find("done");
  return it != ev.data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// A bounded FIFO that can be closed. Past kEventQueueCapacity it takes only
// "done" events, into a reserve of kEventQueueDoneReserve more; the events
// it refuses are counted and reported by one WARN line per second at most.
// Thread-safe.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  EventQueue(std::string id, base::Logger log) : id_(std::move(id)), log_(std::move(log)) {}

  // False when refused (full or closed); never waits. `startDrain` is set
  // when no drain runs: the caller starts one (or calls drainNotStarted).
  bool offer(RuntimeEvent ev, bool& startDrain) {
    bool reportNow = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      size_t limit = isDone(ev) ? kEventQueueCapacity + kEventQueueDoneReserve : kEventQueueCapacity;
      if (items_.size() < limit) {
        items_.push_back(std::move(ev));
        startDrain = !draining_;
        draining_ = true;
        return true;
      }
      ++dropped_;
      reportNow = !reporting_;
      reporting_ = true;
    }
    if (reportNow) report();
    return false;
  }
  // The drain could not be started: the next offer tries again.
  void drainNotStarted() {
    std::lock_guard lk(mu_);
    draining_ = false;
  }
  // The oldest event for the drain; nullopt once empty or closed, which ends
  // the drain (the next offer starts another).
  std::optional<RuntimeEvent> next() {
    std::lock_guard lk(mu_);
    if (items_.empty() || closed_) {
      draining_ = false;
      return std::nullopt;
    }
    RuntimeEvent ev = std::move(items_.front());
    items_.pop_front();
    return ev;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    items_.clear();
  }

 private:
  // Logs the drops counted since the last line, then looks again in a
  // second; a second without drops ends the reporting.
  void report() {
    uint64_t n;
    {
      std::lock_guard lk(mu_);
      n = dropped_;
      dropped_ = 0;
      if (n == 0) {
        reporting_ = false;
        return;
      }
    }
    log_.warn("pluginsdk.event_queue_full", {{"subscription_id", id_}, {"dropped", n}});
    base::afterFunc(std::chrono::seconds(1), [self = shared_from_this()] { self->report(); });
  }

  const std::string id_;
  const base::Logger log_;
  std::mutex mu_;
  std::deque<RuntimeEvent> items_;
  bool closed_ = false;
  bool draining_ = false;   // a drain task runs or is queued
  uint64_t dropped_ = 0;    // refused since the last report
  bool reporting_ = false;  // a report is due within a second
};

base::Result<std::string> SDK::subscribeEvents(const base::Ctx& ctx, const std::string& method,
                                               const std::string& pattern, EventHandler handler) {
  if (!connection()) return base::fail(pluginbus::ErrConnClosed());
  if (!handler) return base::fail("nil event handler");
  OJson params = OJson::object();
  params["pattern"] = pattern;
  {
    std::lock_guard lk(mu_);
    ++subscribing_;
  }
  auto r = callHost(ctx, method, params);
  std::string id;
  base::Error err;
  if (!r) {
    err = r.error();
  } else {
    Decoder d(*r, "subscribeResult");
    d.str("subscription_id", id);
    err = d.err();
    if (!err && id.empty()) err = Error("empty subscription id");
  }
  std::lock_guard lk(mu_);
  if (!err) {
    eventHandlers_[id] = std::move(handler);
    // Events that overtook this answer go first, in the order they came.
    std::vector<std::pair<std::string, RuntimeEvent>> others;
    for (auto& early : earlyEvents_) {
      if (early.first == id) {
        offerEventLocked(id, std::move(early.second));
      } else {
        others.push_back(std::move(early));
      }
    }
    earlyEvents_ = std::move(others);
  }
  if (--subscribing_ == 0) earlyEvents_.clear();
  if (err) return base::fail(err);
  return id;
}

Error SDK::unsubscribeEvents(const base::Ctx& ctx, const std::string& method, const std::string& id) {
  if (!connection()) return pluginbus::ErrConnClosed();
  if (id.empty()) return {};
  OJson params = OJson::object();
  params["subscription_id"] = id;
  auto r = callHost(ctx, method, params);
  dropSubscription(id);
  return r ? Error() : r.error();
}

void SDK::unsubscribeEventsAsync(const base::Ctx& ctx, const std::string& method, const std::string& id,
                                 std::function<void(base::Error)> done) {
  if (!connection()) return done(pluginbus::ErrConnClosed());
  if (id.empty()) return done({});
  OJson params = OJson::object();
  params["subscription_id"] = id;
  callHostAsync(ctx, method, params, [self = shared_from_this(), id, done = std::move(done)](base::Result<Json> r) {
    self->dropSubscription(id);
    done(r ? Error() : r.error());
  });
}

void SDK::dropSubscription(const std::string& id) {
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard lk(mu_);
    eventHandlers_.erase(id);
    if (auto it = eventQueues_.find(id); it != eventQueues_.end()) {
      queue = it->second;
      eventQueues_.erase(it);
    }
  }
  if (queue) queue->close();
}

void SDK::handleEvent(const pluginbus::Envelope& env) {
  if (env.method != "event.deliver") return;
  std::string id;
  RuntimeEvent event;
  static const Json* none = new Json();
  const Json& params = env.params ? *env.params : *none;  // not copied: it may be deep
  Decoder d(params, "eventDeliverParams");
  d.str("subscription_id", id);
  d.record("event", event, [](const Json& j, RuntimeEvent& e) { return fromJSON(j, e); });
  if (auto e = d.err()) {
    log_.warn("pluginsdk.event_decode_failed", {{"err", e}});
    return;
  }
  std::lock_guard lk(mu_);
  if (!eventHandlers_.contains(id)) {
    // Perhaps for a subscription whose answer is still on its way.
    if (subscribing_ > 0 && earlyEvents_.size() < kEarlyEventLimit) earlyEvents_.emplace_back(id, std::move(event));
    return;
  }
  offerEventLocked(id, std::move(event));
}

void SDK::offerEventLocked(const std::string& id, RuntimeEvent event) {
  auto& queue = eventQueues_[id];
  if (!queue) queue = std::make_shared<EventQueue>(id, log_);
  // Offered under mu_, so an unsubscribe cannot close the queue in between.
  // A refused event is counted and reported by the queue.
  bool startDrain = false;
  if (!queue->offer(std::move(event), startDrain) || !startDrain) return;
  if (auto err = base::spawn([self = shared_from_this(), id, q = queue] { self->drainQueue(id, q); })) {
    // The event waits in the queue; the next one tries again.
    queue->drainNotStarted();
    log_.warn("pluginsdk.event_queue_failed", {{"subscription_id", id}, {"err", err}});
  }
}

void SDK::drainQueue(const std::string& id, std::shared_ptr<EventQueue> queue) {
  for (;;) {
    for (size_t n = 0; n < kEventDrainBatch; ++n) {
      auto ev = queue->next();
      if (!ev) return;
      EventHandler handler;
      base::Ctx ctx;
      {
        std::lock_guard lk(mu_);
        auto it = eventHandlers_.find(id);
        if (it != eventHandlers_.end()) {
          handler = it->second;
          ctx = serviceCtx_;
        }
      }
      // Unsubscribed meanwhile: the queue is closed and drops the rest.
      if (!handler) continue;
      handler(ctx ? ctx : base::Context::background(), *ev);
    }
    // More may wait: the rest goes on in a task at the back of the pool's
    // line; should none start, this one goes on.
    if (!base::spawn([self = shared_from_this(), id, queue] { self->drainQueue(id, queue); })) return;
  }
}

}  // namespace pluginsdk
