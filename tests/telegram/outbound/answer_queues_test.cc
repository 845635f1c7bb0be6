#include "telegram/outbound/answer_queues.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace telegram {
namespace {

using namespace std::chrono_literals;
using pluginsdk::SendResult;

// Runs that the test finishes by hand, and the results that came back.
struct Deliveries {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::map<std::string, answerQueues::Done> open;
  std::map<std::string, std::function<void()>> starts;
  std::vector<std::pair<std::string, std::string>> results;  // (name, error or "ok")

  answerQueues::Run run(std::string name) {
    return [this, name](const base::Ctx&, answerQueues::Done done, std::function<void()> start) {
      std::lock_guard lk(mu);
      started.push_back(name);
      open[name] = std::move(done);
      starts[name] = std::move(start);
      cv.notify_all();
    };
  }
  answerQueues::Done result(std::string name) {
    return [this, name](SendResult r) {
      std::lock_guard lk(mu);
      results.emplace_back(name, r.success ? "ok" : r.error.value_or(""));
      cv.notify_all();
    };
  }
  // The delivery's first call is queued: the chat's next may start.
  void queuedFirst(const std::string& name) {
    std::function<void()> start;
    {
      std::lock_guard lk(mu);
      start = std::move(starts.at(name));
    }
    start();
  }
  void finish(const std::string& name) {
    answerQueues::Done done;
    {
      std::lock_guard lk(mu);
      done = std::move(open.at(name));
    }
    done({true, "1", std::nullopt});
  }
  bool waitResults(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return results.size() >= n; });
  }
};

// A chat's answers start one after another in the order they came (the
// next once the one before has queued its first call), another chat's at
// once; started, they run side by side. One cancelled while it waits to
// start is answered at once, and one past the chat's bound is refused with
// a clear text.
TEST(AnswerQueuesTest, StartInOrderRunSideBySideWithinTheChatsBound) {
  auto queues = std::make_shared<answerQueues>();
  Deliveries d;
  auto bg = base::Context::background();
  auto cancelled = base::Context::withCancel(bg);
  queues->add(bg, "-1", d.run("a1"), d.result("a1"));
  queues->add(cancelled, "-1", d.run("a2"), d.result("a2"));
  queues->add(bg, "-1", d.run("a3"), d.result("a3"));
  queues->add(bg, "5", d.run("b1"), d.result("b1"));
  {
    std::lock_guard lk(d.mu);
    EXPECT_EQ(d.started, (std::vector<std::string>{"a1", "b1"}));
  }
  cancelled->cancel();
  ASSERT_TRUE(d.waitResults(1));
  d.queuedFirst("a1");
  {
    std::lock_guard lk(d.mu);
    EXPECT_EQ(d.started, (std::vector<std::string>{"a1", "b1", "a3"}));
  }
  d.finish("a3");  // a later answer may end first: a1 is still on its way
  d.finish("a1");
  d.finish("b1");
  ASSERT_TRUE(d.waitResults(4));
  {
    std::lock_guard lk(d.mu);
    EXPECT_EQ(d.results, (std::vector<std::pair<std::string, std::string>>{
                             {"a2", "context canceled"}, {"a3", "ok"}, {"a1", "ok"}, {"b1", "ok"}}));
  }
  EXPECT_EQ(queues->size(), 0u);

  // The chat's bound: one starts, kChatAnswerLimit - 1 wait, the next is refused.
  Deliveries full;
  for (size_t i = 0; i < kChatAnswerLimit; ++i) queues->add(bg, "-2", full.run("x"), full.result("x"));
  queues->add(bg, "-2", full.run("over"), full.result("over"));
  ASSERT_TRUE(full.waitResults(1));
  std::lock_guard lk(full.mu);
  EXPECT_EQ(full.results[0], (std::pair<std::string, std::string>{"over", "telegram: too many answers waiting for chat -2"}));
}

}  // namespace
}  // namespace telegram
