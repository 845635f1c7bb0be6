#include "telegram/outbound/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telegram {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const base::Error k429("telegram api error 429: Too Many Requests: retry after 1");

// Budgets that never make a call wait.
OutboxOptions unpaced() {
  OutboxOptions o;
  o.privateChat = {1000, std::chrono::microseconds(0)};
  o.group = o.privateChat;
  o.bot = o.privateChat;
  o.answerLinger = 0ms;
  return o;
}

// A gate that jobs block on until the test opens it, and a log of what ran.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  std::vector<std::string> ran;

  std::function<base::Error()> blocker() {
    return [this] {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      return base::Error();
    };
  }
  std::function<base::Error()> note(std::string what, base::Error result = {}) {
    return [this, what, result] {
      std::lock_guard lk(mu);
      ran.push_back(what);
      cv.notify_all();
      return result;
    };
  }
  void waitEntered() {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  bool waitRan(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return ran.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return ran;
  }
};

TEST(OutboxTest, LanesLeaveByPriorityInOrderWithinALane) {
  Outbox box(unpaced());
  Recorder r;
  ASSERT_TRUE(box.post(Lane::kLive, "7", "", r.blocker()));  // holds the chat's one turn
  r.waitEntered();
  struct Item {
    Lane lane;
    const char* name;
  } items[] = {{Lane::kDeletion, "delete"}, {Lane::kAction, "typing"}, {Lane::kLive, "edit1"},
               {Lane::kAnswer, "answer1"}, {Lane::kPanel, "panel"},   {Lane::kLive, "edit2"},
               {Lane::kAnswer, "answer2"}};
  for (const auto& it : items) ASSERT_TRUE(box.post(it.lane, "7", "", r.note(it.name)));
  r.release();
  ASSERT_TRUE(r.waitRan(7));
  EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"answer1", "answer2", "panel", "edit1", "edit2", "typing",
                                                    "delete"}));
}

TEST(OutboxTest, ANewerJobReplacesTheWaitingOneWithTheSameKey) {
  Outbox box(unpaced());
  Recorder r;
  ASSERT_TRUE(box.post(Lane::kLive, "7", "", r.blocker()));
  r.waitEntered();
  ASSERT_TRUE(box.post(Lane::kLive, "7", "edit:5", r.note("v1")));
  ASSERT_TRUE(box.post(Lane::kLive, "7", "edit:6", r.note("other")));
  ASSERT_TRUE(box.post(Lane::kLive, "7", "edit:5", r.note("v2")));
  ASSERT_TRUE(box.post(Lane::kLive, "7", "edit:5", r.note("v3")));
  r.release();
  ASSERT_TRUE(r.waitRan(2));
  // The latest text, in the place of the first.
  EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"v3", "other"}));
  EXPECT_EQ(box.stats().coalesced, 2u);
  // Once a job has run, the key is free again.
  ASSERT_TRUE(box.post(Lane::kLive, "7", "edit:5", r.note("v4")));
  ASSERT_TRUE(r.waitRan(3));
}

TEST(OutboxTest, CallsIntoOneChatArePacedByItsBudget) {
  OutboxOptions o = unpaced();
  o.privateChat = {1, std::chrono::microseconds(100'000)};
  Outbox box(o);
  std::vector<Clock::time_point> at;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(box.run(base::Context::background(), Lane::kAnswer, "7", [&] {
      at.push_back(Clock::now());
      return base::Error();
    }));
  }
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 90ms) << i;
  // Another chat has its own budget: its first call does not wait behind "7".
  auto before = Clock::now();
  ASSERT_FALSE(box.run(base::Context::background(), Lane::kAnswer, "8", [] { return base::Error(); }));
  EXPECT_LT(Clock::now() - before, 5s);
}

TEST(OutboxTest, A429HoldsOnlyItsChatAndAnAnswerWaitsItOut) {
  std::vector<std::pair<std::string, base::Error>> held;
  std::mutex heldMu;
  OutboxOptions o = unpaced();
  o.onHold = [&](const std::string& chat, Lane, std::chrono::seconds) {
    std::lock_guard lk(heldMu);
    held.push_back({chat, {}});
  };
  Outbox box(o);
  auto ctx = base::Context::background();

  // A live call gets the 429 back; the chat is now held.
  EXPECT_EQ(box.run(ctx, Lane::kLive, "7", [] { return k429; }).message(), k429.message());
  EXPECT_GT(box.holdRemaining("7"), 500ms);
  {
    std::lock_guard lk(heldMu);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].first, "7");
  }
  // Another chat goes on at once.
  EXPECT_FALSE(box.run(ctx, Lane::kAnswer, "8", [] { return base::Error(); }));
  EXPECT_GT(box.holdRemaining("7"), 0ms);

  // An answer waits for the hold, meets another 429, waits again, then
  // succeeds; no attempt is made while the chat is held.
  int tries = 0;
  bool duringHold = false;
  base::Error err = box.run(ctx, Lane::kAnswer, "7", [&] {
    duringHold = duringHold || box.holdRemaining("7") > 0ms;
    return ++tries < 2 ? k429 : base::Error();
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(duringHold);
}

TEST(OutboxTest, AWaitCutShortByTheContextReportsWhyAndLeavesTheQueue) {
  Outbox box(unpaced());
  auto bg = base::Context::background();
  // A held chat: an answer whose context ends during the hold gets the 429 it met.
  int tries = 0;
  auto ctx = base::Context::withTimeout(bg, 300ms);
  base::Error err = box.run(ctx, Lane::kAnswer, "7", [&] {
    ++tries;
    return k429;
  });
  EXPECT_EQ(err.message(), k429.message());
  EXPECT_EQ(tries, 1);
  // A call that never got its turn reports the context's error and runs never.
  bool ran = false;
  auto short1 = base::Context::withTimeout(bg, 100ms);
  err = box.run(short1, Lane::kDeletion, "7", [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(ran);
  // The abandoned ticket does not block the chat once the hold ends.
  EXPECT_FALSE(box.run(bg, Lane::kDeletion, "7", [] { return base::Error(); }));
}

TEST(OutboxTest, AfterABotWideHoldOneCallGoesFirstAndTheNextWaitsForItsOutcome) {
  Outbox box(unpaced());
  Recorder r;
  auto probe = [&](std::string chat) {
    return [&, chat] {
      (void)r.note("start " + chat)();
      std::this_thread::sleep_for(30ms);
      return r.note("end " + chat)();
    };
  };
  // A 429 to a call without a chat holds the whole bot.
  ASSERT_TRUE(box.post(Lane::kPanel, "", "", [] { return k429; }));
  for (int i = 0; i < 400 && box.holdRemaining("1") == 0ms; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(box.holdRemaining("1"), 0ms);
  for (const char* chat : {"1", "2", "3", "-4"}) ASSERT_TRUE(box.post(Lane::kLive, chat, "", probe(chat)));
  ASSERT_TRUE(r.waitRan(8));
  auto ran = r.snapshot();
  // The first call after the hold went alone: it ended before another began.
  ASSERT_TRUE(ran[0].starts_with("start "));
  EXPECT_EQ(ran[1], "end " + ran[0].substr(6));
}

TEST(OutboxTest, IdleChatsLeaveNoState) {
  OutboxOptions o = unpaced();
  o.answerLinger = 1000ms;  // the state is seen before it goes
  Outbox box(o);
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(box.run(base::Context::background(), Lane::kAnswer, std::to_string(i), [] { return base::Error(); }));
  }
  EXPECT_GT(box.stats().chats, 0u);
  for (int i = 0; i < 100 && box.stats().chats > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(box.stats().chats, 0u);
}

TEST(OutboxTest, AStoppedOutboxRefusesAndReleasesWaiters) {
  OutboxOptions o = unpaced();
  o.privateChat = {1, std::chrono::microseconds(60'000'000)};
  auto box = std::make_unique<Outbox>(o);
  ASSERT_FALSE(box->run(base::Context::background(), Lane::kAnswer, "7", [] { return base::Error(); }));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    base::Error err = box->run(base::Context::background(), Lane::kAnswer, "7", [] { return base::Error(); });
    EXPECT_TRUE(err);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  box->stop();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(box->post(Lane::kLive, "7", "", [] { return base::Error(); }));
}

}  // namespace
}  // namespace telegram

namespace telegram {
namespace {

// The completions of submitted calls, in the order they came.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // (name, error text)
  std::map<std::string, int> times;                      // completions per name

  std::function<void(base::Error)> of(std::string name) {
    return [this, name](base::Error err) {
      std::lock_guard lk(mu);
      got.emplace_back(name, err.message());
      ++times[name];
      cv.notify_all();
    };
  }
  bool wait(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return got.size() >= n; });
  }
};

OutboxCall call(base::Ctx ctx, std::string chat, std::function<base::Error()> outcome, std::function<void(base::Error)> done) {
  OutboxCall c;
  c.ctx = std::move(ctx);
  c.chatID = std::move(chat);
  c.start = [outcome](std::function<void(base::Error)> finish) { finish(outcome()); };
  c.done = std::move(done);
  return c;
}

// A submitted call waits for its turn holding no thread, and every one gets
// its completion exactly once, whatever ends it.
TEST(OutboxSubmitTest, EveryCallEndsOnceWhateverEndsIt) {
  Outbox box(unpaced());
  Recorder r;
  Completions c;
  ASSERT_TRUE(box.post(Lane::kLive, "7", "", r.blocker()));  // holds chat 7's turn
  r.waitEntered();
  auto cancelled = base::Context::withCancel(base::Context::background());
  auto shortLived = base::Context::withTimeout(base::Context::background(), 150ms);
  box.submit(call(base::Context::background(), "7", r.note("first"), c.of("first")));
  box.submit(call(cancelled, "7", r.note("cancelled"), c.of("cancelled")));
  box.submit(call(shortLived, "7", r.note("expired"), c.of("expired")));
  box.submit(call(base::Context::background(), "8", r.note("other chat"), c.of("other chat")));
  ASSERT_TRUE(c.wait(1));  // another chat goes at once
  cancelled->cancel();
  ASSERT_TRUE(c.wait(3, 5s));  // the cancelled and the expired leave at once, by the scheduler's watch
  r.release();
  ASSERT_TRUE(c.wait(4));
  std::lock_guard lk(c.mu);
  EXPECT_EQ(c.got[0], (std::pair<std::string, std::string>{"other chat", ""}));
  EXPECT_EQ(c.got[1], (std::pair<std::string, std::string>{"cancelled", "context canceled"}));
  EXPECT_EQ(c.got[2], (std::pair<std::string, std::string>{"expired", "context deadline exceeded"}));
  EXPECT_EQ(c.got[3], (std::pair<std::string, std::string>{"first", ""}));
  for (const auto& [name, n] : c.times) EXPECT_EQ(n, 1) << name;
  EXPECT_EQ(r.snapshot(), (std::vector<std::string>{"other chat", "first"}));
}

// An answer that meets a 429 goes again at the head of its lane after the
// hold, before the answer behind it; a stop ends what still waits.
TEST(OutboxSubmitTest, An429GoesAgainFirstAndAStopEndsTheRest) {
  OutboxOptions o = unpaced();
  o.timeScale = [] { return 0.01; };
  Outbox box(o);
  Completions c;
  std::atomic<int> tries{0};
  std::vector<std::string> order;
  std::mutex orderMu;
  auto outcome = [&](std::string name, bool floodFirst) {
    return [&, name, floodFirst]() -> base::Error {
      {
        std::lock_guard lk(orderMu);
        order.push_back(name);
      }
      if (floodFirst && tries++ == 0) return k429;
      return {};
    };
  };
  box.submit(call(base::Context::background(), "7", outcome("a", true), c.of("a")));
  box.submit(call(base::Context::background(), "7", outcome("b", false), c.of("b")));
  ASSERT_TRUE(c.wait(2, 5s));  // after the 1 s hold
  {
    std::lock_guard lk(orderMu);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "b"}));
  }
  // A held chat: the next call waits; the stop ends it.
  box.submit(call(base::Context::background(), "9", [] { return k429; }, c.of("held")));
  ASSERT_TRUE(c.wait(2));
  std::this_thread::sleep_for(50ms);
  box.submit(call(base::Context::background(), "9", [] { return base::Error(); }, c.of("waiting")));
  box.stop();
  ASSERT_TRUE(c.wait(4, 5s));
  std::lock_guard lk(c.mu);
  EXPECT_EQ(c.got[3].second, "telegram outbox stopped");
}

}  // namespace
}  // namespace telegram
