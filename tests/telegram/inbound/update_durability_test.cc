// Updates survive what a deployment lives through, end to end through the
// real binary against the fake Bot API (which applies Telegram's offset
// rule): every update reaches the host, in its chat's order, exactly once
// across a graceful restart and at least once across a crash; a backlog at
// start is emitted whole and in order.
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/plugin_rig.h"
#include "support/test_helpers.h"

namespace {

using base::Json;
using testsupport::FakeHost;
using testsupport::HostAnswer;
using namespace std::chrono_literals;

Json update(int64_t chat, int n) {
  return {{"message", {{"message_id", n}, {"date", 1700000000}, {"chat", {{"id", chat}, {"type", "group"}}},
                       {"from", {{"id", 7}, {"first_name", "Ann"}}}, {"text", "m" + std::to_string(n)}}}};
}

// The perceptions a host received, in arrival order, across processes.
struct Emissions {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seen;  // (chat, update id)

  testsupport::HostHandler handler(std::chrono::milliseconds delay) {
    return [this, delay](const pluginbus::Envelope& req) {
      const Json& raw = base::member(base::member(*req.params, "message"), "raw_data");
      {
        std::lock_guard lk(mu);
        seen.emplace_back(base::toInt64(base::member(base::member(raw, "chat"), "id")),
                          base::toInt64(base::member(raw, "update_id")));
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return HostAnswer::ok();
    };
  }
  size_t size() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  std::map<int64_t, int> counts() {
    std::lock_guard lk(mu);
    std::map<int64_t, int> out;
    for (auto [chat, id] : seen) ++out[id];
    return out;
  }
  // Each chat's ids in the order they first reached the host.
  std::map<int64_t, std::vector<int64_t>> firstOrder() {
    std::lock_guard lk(mu);
    std::map<int64_t, std::vector<int64_t>> out;
    std::set<int64_t> done;
    for (auto [chat, id] : seen) {
      if (done.insert(id).second) out[chat].push_back(id);
    }
    return out;
  }
};

// One plugin process on the shared Telegram and host storage.
struct Process {
  std::unique_ptr<FakeHost> host;

  Process(testsupport::FakeBotApi& api, testsupport::TempDir& dir, std::shared_ptr<testsupport::HostModel> model,
          Emissions& emissions, std::chrono::milliseconds emitDelay) {
    host = FakeHost::spawnBinary({}, {{"perception.emit", emissions.handler(emitDelay)}});
    host->attach(std::move(model));
    EXPECT_TRUE(host->waitForRequest("system.hello"));
    auto r = host->load(testsupport::rigConfig(api, dir, Json::object(), 0));
    EXPECT_FALSE(r.err) << r.err.message();
  }
  ~Process() {
    if (::testing::Test::HasFailure()) std::cerr << host->stderrText();
    EXPECT_EQ(host->stderrText().find(testsupport::kRigToken), std::string::npos) << "the token reached the log";
  }
};

enum class stopKind { unload, sigterm, endOfInput, sigkill };

void stop(FakeHost& host, stopKind how) {
  switch (how) {
    case stopKind::unload: {
      auto r = host.call("lifecycle.unload", std::nullopt);
      EXPECT_FALSE(r.err) << r.err.message();
      ASSERT_TRUE(host.waitForStderr("telegram.unloaded", 10s));
      host.closeInput();
      break;
    }
    case stopKind::sigterm:
      host.signal(SIGTERM);
      break;
    case stopKind::endOfInput:
      host.closeInput();
      break;
    case stopKind::sigkill:
      host.signal(SIGKILL);
      break;
  }
  auto status = host.waitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, how == stopKind::sigkill ? 128 + SIGKILL : 0);
}

// One Telegram and one host storage that outlive the plugin's processes.
struct World {
  testsupport::FakeBotApi api;
  testsupport::TempDir dir;
  std::shared_ptr<testsupport::HostModel> model = testsupport::HostModel::make();
  Emissions emissions;

  // A new process with a quick host takes over until `want` distinct
  // updates reached the host, then ends at the end of its input.
  void drainInANewProcess(size_t want) {
    Process p(api, dir, model, emissions, 0ms);
    ASSERT_TRUE(testsupport::eventually([&] { return emissions.counts().size() >= want; }, 30s))
        << emissions.counts().size() << " of " << want;
    std::this_thread::sleep_for(300ms);  // anything repeated would come now
    stop(*p.host, stopKind::endOfInput);
  }
  // Every update reached the host once, and `chat`'s `n` in order.
  void expectOnceInOrder(int64_t chat, size_t n) {
    for (auto [id, count] : emissions.counts()) EXPECT_EQ(count, 1) << "update " << id;
    auto order = emissions.firstOrder()[chat];
    EXPECT_EQ(order.size(), n);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
};

// A busy group (beyond its queue's bound) and a quiet chat behind a slow
// host; the plugin stops after a few emissions and a new process takes
// over. A graceful stop hands over every update exactly once; a crash
// repeats at most what was handled after the last confirmation.
TEST(UpdateDurabilityTest, StopsAndCrashesLoseNothing) {
  struct Case {
    const char* name;
    stopKind how;
  };
  const Case cases[] = {
      {"unload", stopKind::unload},
      {"SIGTERM", stopKind::sigterm},
      {"end of input", stopKind::endOfInput},
      {"SIGKILL", stopKind::sigkill},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::set<int64_t> ids;
    {
      Process first(w.api, w.dir, w.model, w.emissions, 200ms);
      for (int n = 0; n < 300; ++n) ids.insert(w.api.pushUpdate(update(n % 10 == 0 ? -2 : -1, n)));
      ASSERT_TRUE(testsupport::eventually([&] { return w.emissions.size() >= 3; }, 20s));
      stop(*first.host, c.how);
    }
    w.drainInANewProcess(ids.size());
    auto counts = w.emissions.counts();
    for (int64_t id : ids) {
      ASSERT_TRUE(counts.contains(id)) << id;
      if (c.how != stopKind::sigkill) {
        EXPECT_EQ(counts[id], 1) << "update " << id << " reached the host again";
      }
    }
    for (const auto& [chat, order] : w.emissions.firstOrder()) {
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "chat " << chat << " out of order";
    }
    if (c.how != stopKind::sigkill) {
      // Nothing is left behind in storage once everything ran.
      EXPECT_TRUE(testsupport::eventually([&] { return w.model->keys("pending_updates").empty(); }, 5s));
    }
  }
}

// The host answers one group's perceptions after `delay`; the others at once.
testsupport::HostHandler slowForChat(Emissions& emissions, int64_t chat, std::chrono::milliseconds delay) {
  auto record = emissions.handler(0ms);
  return [record, chat, delay](const pluginbus::Envelope& req) {
    auto answer = record(req);
    const Json& raw = base::member(base::member(*req.params, "message"), "raw_data");
    if (base::toInt64(base::member(base::member(raw, "chat"), "id")) == chat) std::this_thread::sleep_for(delay);
    return answer;
  };
}

// One group whose every perception takes the host a second, with more
// updates waiting than Telegram gives in one batch, delays no other chat's
// message; two graceful restarts while the group's updates are partly
// stored and partly handled repeat nothing and lose nothing.
TEST(UpdateDurabilityTest, AStalledGroupHoldsUpNoOtherChat) {
  World w;
  std::set<int64_t> ids;
  {
    Process first(w.api, w.dir, w.model, w.emissions, 0ms);
    first.host->handle("perception.emit", slowForChat(w.emissions, -1, 1s));
    for (int n = 0; n < 150; ++n) ids.insert(w.api.pushUpdate(update(-1, n)));
    int64_t quiet = w.api.pushUpdate(update(-2, 1000));
    ids.insert(quiet);
    ASSERT_TRUE(testsupport::eventually([&] { return w.emissions.counts().contains(quiet); }, 15s));
    stop(*first.host, stopKind::unload);
  }
  {
    Process second(w.api, w.dir, w.model, w.emissions, 0ms);
    second.host->handle("perception.emit", slowForChat(w.emissions, -1, 1s));
    size_t before = w.emissions.counts().size();
    ASSERT_TRUE(testsupport::eventually([&] { return w.emissions.counts().size() >= before + 2; }, 15s));
    stop(*second.host, stopKind::sigterm);
  }
  w.drainInANewProcess(ids.size());
  w.expectOnceInOrder(-1, 150);
}

// A host that answers a perception only after the stop's window: the
// perception reached it, so the next process does not emit it again.
TEST(UpdateDurabilityTest, AnEmissionAnsweredAfterTheStopIsNotRepeated) {
  World w;
  {
    Process first(w.api, w.dir, w.model, w.emissions, 2500ms);
    for (int n = 0; n < 5; ++n) w.api.pushUpdate(update(-3, n));
    ASSERT_TRUE(testsupport::eventually([&] { return w.emissions.size() >= 1; }, 10s));
    stop(*first.host, stopKind::unload);
  }
  w.drainInANewProcess(5);
  w.expectOnceInOrder(-3, 5);
}

// 1,000 updates wait at Telegram for one group when the plugin starts: all
// reach the host, in order, none twice, although Telegram gives 100 at a
// time and the host answers slower than they are fetched.
TEST(UpdateDurabilityTest, ABacklogAtStartIsEmittedWholeAndInOrder) {
  World w;
  for (int n = 0; n < 1000; ++n) w.api.pushUpdate(update(-5, n));
  Process p(w.api, w.dir, w.model, w.emissions, 1ms);
  ASSERT_TRUE(testsupport::eventually([&] { return w.emissions.size() >= 1000; }, 60s)) << w.emissions.size();
  std::this_thread::sleep_for(300ms);
  w.expectOnceInOrder(-5, 1000);
  stop(*p.host, stopKind::endOfInput);
}

}  // namespace
