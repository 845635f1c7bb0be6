/*
 * Drives event subscriptions of an SDK from a fake host and checks which events reach the
 * handlers, in what order, and what the drops leave in the log. A test builds a Fixture,
 * subscribes a Recorder's handler through it and delivers numbered events under the returned id.
 * The numbers land in the Recorder, which the test polls because handlers run on other threads.
 * Tests that need a busy handler hold its first call on a shared future, bring the queue behind it
 * to the wanted state, and then release it.
 */
#include <gtest/gtest.h>

#include <future>

#include "support/fake_host.h"
#include "test_plugin.h"

namespace pluginsdk {
namespace {

using testsupport::FakeHost;
using testsupport::HostAnswer;
using pluginbus::Envelope;
using namespace std::chrono_literals;

// The sink keeps a pointer to this object, so the destructor must take it away again. Tests
// declare it before the Fixture, so it is destroyed after it and still catches lines logged during
// teardown.
struct LogLines {
  LogLines() {
    base::setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogLines() { base::setLogSink(nullptr); }
  size_t count(std::string_view needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return lines.size();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Records the "n" member of every handled event; can hold the handler.
struct Recorder {
  std::mutex mu;
  std::vector<int> seen;
  std::promise<void> firstStarted;
  // Must be a valid future before the first event when holdFirst is set, since waiting on a
  // default-made shared_future is undefined.
  std::shared_future<void> release;
  bool holdFirst = false;
  std::atomic<size_t> returned{0};

  // Handlers run on the SDK's queue tasks: wait for the last one to leave
  // before this recorder goes away.
  ~Recorder() {
    // A call adds to seen on entry and to returned on its way out, so equal counts mean that no
    // call is inside. A held first call, for example, shows as 1 seen and 0 returned.
    testsupport::eventually([&] {
      std::lock_guard lk(mu);
      return returned.load() == seen.size();
    });
  }

  EventHandler handler() {
    return [this](const base::Ctx&, const RuntimeEvent& ev) {
      bool first;
      {
        // The lock ends before the wait below, so get() can read seen while the first call is
        // held.
        std::lock_guard lk(mu);
        first = seen.empty();
        seen.push_back(static_cast<int>(base::toInt(base::member(ev.data, "n"), -1)));
      }
      if (first && holdFirst) {
        firstStarted.set_value();
        // A test that ends early also ends this wait: its promise is declared after the recorder,
        // so it is destroyed first, which makes the future ready.
        release.wait();
      }
      ++returned;
    };
  }
  std::vector<int> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

struct Fixture {
  Fixture() : plugin(std::make_shared<TestPlugin>()), sdk(SDK::New(plugin)), host(FakeHost::serveSDK(sdk)) {
    // Tests start only once the host has seen the hello, so they need not wait for the connection
    // themselves.
    EXPECT_TRUE(host->waitForRequest("system.hello"));
  }
  std::string subscribe(const std::string& pattern, EventHandler h) {
    auto id = sdk->subscribeEvents(base::Context::background(), "event.subscribe", pattern, std::move(h));
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  }
  void send(const std::string& sub, int n) { host->deliverEvent(sub, {{"type", "t"}, {"data", {{"n", n}}}}); }

  // The order of these members matters: each one is built from the one before, and destruction
  // runs backwards, host first.
  std::shared_ptr<TestPlugin> plugin;
  std::shared_ptr<SDK> sdk;
  std::unique_ptr<FakeHost> host;
};

TEST(Events, HandledInArrivalOrderWhileHandlerIsBusy) {
  Fixture f;
  Recorder rec;
  std::promise<void> release;
  rec.release = release.get_future().share();
  rec.holdFirst = true;
  auto id = f.subscribe("brain.llm.stream", rec.handler());
  EXPECT_EQ(id, "sub-brain.llm.stream");
  EXPECT_EQ(f.host->requests("event.subscribe")[0].params->dump(), R"({"pattern":"brain.llm.stream"})");
  f.send(id, 1);
  rec.firstStarted.get_future().wait();
  for (int n : {2, 3, 4}) f.send(id, n);
  // That nothing happens cannot be polled for, so events 2 to 4 get 50 ms in which a second,
  // overlapping handler call would show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.get(), std::vector<int>{1});
  release.set_value();
  ASSERT_TRUE(testsupport::eventually([&] { return rec.get().size() == 4; }));
  EXPECT_EQ(rec.get(), (std::vector<int>{1, 2, 3, 4}));
}

// Queues are drained in batches by pool tasks: every subscription sees all
// its events, in order, past many batches and with others interleaved.
TEST(Events, EachSubscriptionKeepsItsOrderAcrossDrainBatches) {
  Fixture f;
  std::vector<std::unique_ptr<Recorder>> recs;
  std::vector<std::string> ids;
  for (const char* pattern : {"a", "b", "c"}) {
    recs.push_back(std::make_unique<Recorder>());
    ids.push_back(f.subscribe(pattern, recs.back()->handler()));
  }
  // Three full batches and a partial one of five: with a batch size of B, each subscription gets
  // the numbers 0 to 3B+4.
  const int n = static_cast<int>(3 * kEventDrainBatch + 5);
  std::vector<int> want;
  for (int i = 0; i < n; ++i) {
    want.push_back(i);
    for (auto& id : ids) f.send(id, i);
  }
  for (size_t k = 0; k < recs.size(); ++k) {
    SCOPED_TRACE(ids[k]);
    ASSERT_TRUE(testsupport::eventually([&] { return recs[k]->get().size() == want.size(); }));
    EXPECT_EQ(recs[k]->get(), want);
  }
}

// The host may deliver the first events before the answer to the subscribe
// call reaches the plugin: they wait for it and come first, in order.
TEST(Events, EventsThatOvertakeTheSubscribeAnswerAreKept) {
  Fixture f;
  FakeHost* host = f.host.get();
  f.host->handle("event.subscribe", [host](const Envelope& env) {
    std::string id = "sub-" + base::toString(base::member(*env.params, "pattern"));
    if (id == "sub-early") {
      // This runs before the answer is returned, so the events go out while the SDK does not yet
      // know the id.
      for (int n : {1, 2, 3}) host->deliverEvent(id, {{"type", "t"}, {"data", {{"n", n}}}});
      host->deliverEvent("sub-unknown", {{"type", "t"}, {"data", {{"n", 9}}}});
    }
    return HostAnswer::ok({{"subscription_id", id}});
  });
  Recorder rec;
  auto id = f.subscribe("early", rec.handler());
  f.send(id, 4);
  ASSERT_TRUE(testsupport::eventually([&] { return rec.get().size() == 4; }));
  EXPECT_EQ(rec.get(), (std::vector<int>{1, 2, 3, 4}));
  // An event for an id nobody subscribed to is not kept for a later one.
  Recorder later;
  // Had the earlier 9 been kept for this id, it would be recorded ahead of the 5.
  f.subscribe("unknown", later.handler());
  f.send("sub-unknown", 5);
  ASSERT_TRUE(testsupport::eventually([&] { return !later.get().empty(); }));
  EXPECT_EQ(later.get(), std::vector<int>{5});
}

TEST(Events, FullQueueDropsWithWarningAndOtherSubscriptionsFlow) {
  LogLines logs;
  Fixture f;
  Recorder slow, other;
  std::promise<void> release;
  slow.release = release.get_future().share();
  slow.holdFirst = true;
  auto a = f.subscribe("a", slow.handler());
  auto b = f.subscribe("b", other.handler());
  f.send(a, 0);
  slow.firstStarted.get_future().wait();
  // Event 0 is in the handler and no longer takes up room, so 1 to 4096 fill the queue and 4097 is
  // the single drop.
  for (int n = 1; n <= 4097; ++n) f.send(a, n);
  f.send(b, 7);
  ASSERT_TRUE(testsupport::eventually([&] { return other.get() == std::vector<int>{7}; }));
  ASSERT_TRUE(testsupport::eventually([&] { return logs.count("pluginsdk.event_queue_full") == 1; }));
  EXPECT_EQ(logs.count("WARN pluginsdk.event_queue_full component=pluginsdk plugin=telegram-bot subscription_id=sub-a"), 1u);
  release.set_value();
  // The numbers 0 to 4096 make 4097 events; the dropped one would have been the next.
  ASSERT_TRUE(testsupport::eventually([&] { return slow.get().size() == 4097; }, 20s));
  EXPECT_EQ(slow.get().back(), 4096);
}

TEST(Events, FullQueueKeepsDoneEventsAndSumsUpItsDrops) {
  LogLines logs;
  Fixture f;
  Recorder slow;
  std::promise<void> release;
  slow.release = release.get_future().share();
  slow.holdFirst = true;
  auto a = f.subscribe("a", slow.handler());
  auto sendDone = [&](int n) {
    f.host->deliverEvent(a, {{"type", "t"}, {"data", {{"n", n}, {"done", true}}}});
  };
  f.send(a, 0);
  slow.firstStarted.get_future().wait();
  for (int n = 1; n <= 4096; ++n) f.send(a, n);  // the queue is full now
  const int kDropped = 3000;
  for (int n = 0; n < kDropped; ++n) {
    // Numbers from 10000 up cannot be mistaken for queued ones if one got through.
    f.send(a, 10000 + n);
    if (n == 1000) sendDone(-1);
    // Not a done event: "done" must be true.
    if (n == 2000) f.host->deliverEvent(a, {{"type", "t"}, {"data", {{"n", -3}, {"done", "true"}}}});
  }
  sendDone(-2);

  // Every drop is counted in a few summary lines, not one line each.
  auto droppedLogged = [&] {
    std::lock_guard lk(logs.mu);
    size_t sum = 0, lines = 0;
    for (const auto& l : logs.lines) {
      auto at = l.find("pluginsdk.event_queue_full");
      if (at == std::string::npos) continue;
      ++lines;
      EXPECT_NE(l.find("subscription_id=sub-a"), std::string::npos) << l;
      // The number starts 9 characters on, after " dropped=", and stoul stops at the first
      // character that is not a digit. A line without this field counts as a line but adds nothing
      // to the sum.
      auto d = l.find(" dropped=", at);
      if (d != std::string::npos) sum += std::stoul(l.substr(d + 9));
    }
    return std::pair{sum, lines};
  };
  // 3000 plain events plus the one whose "done" is a string give 3001 drops; the two real done
  // events are not among them.
  ASSERT_TRUE(testsupport::eventually([&] { return droppedLogged().first == kDropped + 1; }, 20s));
  EXPECT_LT(droppedLogged().second, 30u);

  release.set_value();
  // One held, 4096 queued and two done events taken in beyond the bound make 4099. The done events
  // keep their arrival order at the end.
  ASSERT_TRUE(testsupport::eventually([&] { return slow.get().size() == 4099; }, 20s));
  auto seen = slow.get();
  EXPECT_EQ(seen[4096], 4096);
  EXPECT_EQ(seen[4097], -1);
  EXPECT_EQ(seen[4098], -2);
}

TEST(Events, DroppedAndIgnoredEvents) {
  LogLines logs;
  Fixture f;
  Recorder rec;
  auto id = f.subscribe("p", rec.handler());
  f.send("never-subscribed", 1);
  // Only the method differs from a real delivery: the id is subscribed and the event is well
  // formed, so a recorded 2 would mean that the method is not checked.
  pluginbus::Envelope other{.jsonrpc = "2.0", .kind = "EVENT", .method = "event.other"};
  other.params = Json{{"subscription_id", id}, {"event", {{"type", "t"}, {"data", {{"n", 2}}}}}};
  ASSERT_FALSE(f.host->send(other));
  f.send(id, 3);
  ASSERT_TRUE(testsupport::eventually([&] { return !rec.get().empty(); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rec.get(), std::vector<int>{3});
  EXPECT_EQ(logs.size(), 0u);
  // Undecodable params are logged and dropped.
  f.host->deliverEvent(id, {{"type", 5}});
  ASSERT_TRUE(testsupport::eventually([&] { return logs.count("WARN pluginsdk.event_decode_failed") == 1; }));
}

TEST(Events, UnsubscribeStopsQueuedEvents) {
  Fixture f;
  Recorder rec;
  std::promise<void> release;
  rec.release = release.get_future().share();
  rec.holdFirst = true;
  auto id = f.subscribe("p", rec.handler());
  f.send(id, 1);
  rec.firstStarted.get_future().wait();
  f.send(id, 2);
  f.send(id, 3);
  std::this_thread::sleep_for(30ms);
  // This returns while the first handler is still held, so unsubscribing does not wait for a
  // running call. It must only keep 2 and 3 from starting.
  EXPECT_FALSE(f.sdk->unsubscribeEvents(base::Context::background(), "event.unsubscribe", id));
  EXPECT_EQ(f.host->requests("event.unsubscribe")[0].params->dump(), R"({"subscription_id":"sub-p"})");
  release.set_value();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.get(), std::vector<int>{1});
  // An empty id sends nothing.
  EXPECT_FALSE(f.sdk->unsubscribeEvents(base::Context::background(), "event.unsubscribe", ""));
  EXPECT_EQ(f.host->requests("event.unsubscribe").size(), 1u);
}

TEST(Events, SubscribeErrors) {
  Fixture f;
  f.host->handle("agent.event.subscribe", [](auto&) { return HostAnswer::ok({{"subscription_id", ""}}); });
  f.host->handle("event.subscribe", [](auto&) { return HostAnswer::fail("DENIED", "nope"); });
  auto ctx = base::Context::background();
  Recorder rec;
  EXPECT_EQ(f.sdk->subscribeEvents(ctx, "agent.event.subscribe", "x", rec.handler()).error().message(),
            "empty subscription id");
  EXPECT_EQ(f.sdk->subscribeEvents(ctx, "event.subscribe", "x", rec.handler()).error().message(), "DENIED: nope");
  // Taken before the call with no handler, so that an unchanged count shows it was refused without
  // a message to the host.
  size_t before = f.host->received().size();
  EXPECT_EQ(f.sdk->subscribeEvents(ctx, "event.subscribe", "x", nullptr).error().message(), "nil event handler");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.host->received().size(), before);
}

}  // namespace
}  // namespace pluginsdk
