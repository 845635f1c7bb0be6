#include "telegram/inbound/update_queues.h"

#include <atomic>
#include <future>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>
#include "pluginbus/conn.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using namespace std::chrono_literals;

using testsupport::bg;

// Fills every queue behind jobs that wait for `gate`: the next push is
// refused as busy, a push after the jobs ran is taken, and a stopped wait for
// room gives up.
TEST(UpdateQueuesTest, BusyWhenAllQueuesAreFullUntilJobsRun) {
  auto q = std::make_shared<updateQueues>();
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<size_t> ran{0};
  auto job = [&, gate] {
    return updateQueues::Job([&, gate](bool run) {
      gate.wait();
      if (run) ++ran;
    });
  };
  size_t queued = 0;
  for (int chat = 0;; ++chat) {
    updateQueues::offer o = updateQueues::offer::queued;
    for (size_t i = 0; i < kChatQueueLimit + 1 && o == updateQueues::offer::queued; ++i) {
      auto j = job();
      o = q->push("chat" + std::to_string(chat), bg(), std::move(j));
      if (o == updateQueues::offer::queued) ++queued;
    }
    if (o == updateQueues::offer::busy) {
      // A refused job stays with the caller.
      auto j = job();
      EXPECT_EQ(q->push("late", bg(), std::move(j)), updateQueues::offer::busy);
      EXPECT_TRUE(j);
      break;
    }
  }
  EXPECT_EQ(queued, kQueuedLimit);
  EXPECT_EQ(q->pending(), kQueuedLimit);

  auto stopped = base::Context::withCancel(bg());
  stopped->cancel();
  EXPECT_FALSE(q->waitForRoom(stopped));

  open.set_value();
  EXPECT_TRUE(q->waitForRoom(bg()));
  auto j = job();
  EXPECT_EQ(q->push("late", bg(), std::move(j)), updateQueues::offer::queued);
  ASSERT_TRUE(q->waitIdle(30s));
  EXPECT_EQ(ran.load(), kQueuedLimit + 1);
  EXPECT_EQ(q->pending(), 0u);
}

// Jobs whose context ended before their turn are dropped unrun; the running
// one finishes.
TEST(UpdateQueuesTest, JobsOfAnEndedContextAreDropped) {
  auto q = std::make_shared<updateQueues>();
  auto ctx = base::Context::withCancel(bg());
  std::promise<void> started, open;
  std::shared_future<void> gate = open.get_future().share();
  std::vector<int> outcome;  // 1 run, 0 dropped; touched by the chat's task only
  std::mutex mu;
  auto record = [&](bool run) {
    std::lock_guard lk(mu);
    outcome.push_back(run ? 1 : 0);
  };
  ASSERT_EQ(q->push("c", ctx, [&, gate](bool run) {
    started.set_value();
    gate.wait();
    record(run);
  }), updateQueues::offer::queued);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q->push("c", ctx, record), updateQueues::offer::queued);
  started.get_future().wait();
  ctx->cancel();
  open.set_value();
  ASSERT_TRUE(q->waitIdle(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(outcome, (std::vector<int>{1, 0, 0, 0}));
}

// A bus whose peer answers every call at once, unless told to hold them.
struct AnsweringBus {
  AnsweringBus() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer = pluginbus::fdStream(sv[1], sv[1], true);
    conn = std::make_shared<pluginbus::Conn>("queues-test", pluginbus::fdStream(sv[0], sv[0], true),
                                             [](pluginbus::Envelope) {});
    loop = std::thread([c = conn] { c->ReadLoop(); });
    answerer = std::thread([this] {
      pluginbus::FrameReader reader(peer);
      pluginbus::FrameWriter writer(peer);
      while (auto e = reader.ReadEnvelope()) {
        if (e->kind != pluginbus::kRequest) continue;
        (void)writer.WriteEnvelope(pluginbus::Envelope{.jsonrpc = "2.0", .id = e->id, .kind = std::string(pluginbus::kResponse)});
      }
    });
  }
  ~AnsweringBus() {
    (void)conn->Close();
    loop.join();
    (void)peer->close();
    answerer.join();
  }
  std::shared_ptr<pluginbus::Stream> peer;
  std::shared_ptr<pluginbus::Conn> conn;
  std::thread loop, answerer;
};

// Jobs that finish on the bus's read loop keep the chat's order with the
// plain jobs between them; a plain job behind one never runs on the read
// loop (it gets a task), so the bus goes on answering while it blocks.
TEST(UpdateQueuesTest, AsyncJobsKeepTheOrderAndLeaveTheReadLoopFree) {
  AnsweringBus bus;
  auto q = std::make_shared<updateQueues>();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    order.push_back(std::move(what));
  };
  auto viaBus = [&](std::string name) {
    return updateQueues::AsyncJob([&, name](bool run, std::function<void()> done) {
      EXPECT_TRUE(run);
      note(name + " starts");
      bus.conn->CallAsync(bg(), name, std::nullopt, 5s, [&, name, done](pluginbus::CallReply r) {
        EXPECT_FALSE(r.err) << r.err.message();
        note(name + (pluginbus::onReadLoop() ? " answered on the loop" : " answered elsewhere"));
        done();
      });
    });
  };
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> blocking;
  ASSERT_EQ(q->pushAsync("c", bg(), viaBus("a")), updateQueues::offer::queued);
  ASSERT_EQ(q->push("c", bg(), [&, gate](bool) {
    note(pluginbus::onReadLoop() ? "b on the loop" : "b on a task");
    blocking.set_value();
    gate.wait();
  }), updateQueues::offer::queued);
  ASSERT_EQ(q->pushAsync("c", bg(), [&](bool, std::function<void()> done) {
    note("c finishes before it returns");
    done();
  }), updateQueues::offer::queued);
  ASSERT_EQ(q->pushAsync("c", bg(), viaBus("d")), updateQueues::offer::queued);

  blocking.get_future().wait();
  // The chat's task blocks in b: another call still gets its answer.
  std::promise<bool> other;
  bus.conn->CallAsync(bg(), "other", std::nullopt, 5s, [&](pluginbus::CallReply r) { other.set_value(!r.err); });
  auto otherAnswer = other.get_future();
  ASSERT_EQ(otherAnswer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(otherAnswer.get());
  release.set_value();

  ASSERT_TRUE(q->waitIdle(10s));
  EXPECT_EQ(q->pending(), 0u);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"a starts", "a answered on the loop", "b on a task",
                                             "c finishes before it returns", "d starts", "d answered on the loop"}));
}

}  // namespace
}  // namespace telegram
