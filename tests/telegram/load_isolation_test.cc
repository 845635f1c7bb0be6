// Load isolation end to end, through the real binary under the fake host and
// a fake Telegram: a chat that is busy (at its flood budget, in a 429 storm,
// with a chat action that hangs) delays no other chat and no host request;
// many typing chats all keep refreshing; and a host that stops reading, or a
// thousand chats with an answer waiting, cost the process no thread per
// request and little memory. The host's requests here are written without
// waiting for their answers, as a real host sends them.
//
// The figures each case measures are printed. The heavy cases run smaller
// counts under the sanitizers (PLUGIN_SANITIZED), whose time bounds are
// wider; the memory bound does not apply under TSan.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "support/fake_flood.h"
#include "support/plugin_rig.h"

namespace telegram {
namespace {

using base::Json;
using pluginbus::Envelope;
using testsupport::BinaryRig;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::eventually;
using testsupport::FakeHost;
using testsupport::HostAnswer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

#ifdef PLUGIN_SANITIZED
constexpr int kHeavyDivisor = 4;    // heavy cases' counts under a sanitizer
constexpr ms kQuick = 3000ms;       // what "at once" is allowed to take
constexpr ms kTypingGap = 6000ms;   // the longest gap between two chat actions
#else
constexpr int kHeavyDivisor = 1;
constexpr ms kQuick = 1500ms;
constexpr ms kTypingGap = 4500ms;
#endif
#ifdef PLUGIN_SANITIZED_THREAD
constexpr int kRuntimeThreads = 2;  // TSan's own background threads
#else
constexpr int kRuntimeThreads = 0;
#endif
constexpr int kThreadBound = 12;
constexpr long kRSSBoundKiB = 60 * 1024;

long msOf(Clock::duration d) { return std::chrono::duration_cast<ms>(d).count(); }

Json sendParams(const std::string& chat, const std::string& text) {
  return {{"target", {{"platform", "telegram"}, {"platform_chat_id", chat}}},
          {"message", {{"parts", {{{"type", "text"}, {"text", text}}}}}}};
}

Json messageUpdate(int64_t chat, int64_t messageID, const std::string& text) {
  return {{"message", {{"message_id", messageID}, {"date", 1700000000}, {"text", text},
                       {"chat", {{"id", chat}, {"type", chat < 0 ? "group" : "private"}}},
                       {"from", {{"id", chat < 0 ? 7 : chat}, {"first_name", "Ann"}}}}}};
}

// Calls at the fake Telegram, when each arrived, by method and chat. The
// handlers answer as Telegram would, or as `reply` says for a call.
struct Arrivals {
  using Reply = std::function<std::optional<BotReply>(const BotRequest&)>;

  testsupport::FakeBotApi::Handler record(const std::string& method, Reply reply = nullptr) {
    return [this, method, reply](const BotRequest& r) {
      Json p = r.params();
      std::string chat = base::toString(p["chat_id"]);
      int64_t id;
      {
        std::lock_guard lk(mu);
        at[method + " " + chat].push_back(Clock::now());
        id = ++nextID;
      }
      if (reply) {
        if (auto custom = reply(r)) return std::move(*custom);
      }
      if (method == "sendChatAction") return BotReply::ok(true);
      return BotReply::ok({{"message_id", id}, {"chat", {{"id", p["chat_id"]}}}, {"text", p["text"]}});
    };
  }
  std::vector<Clock::time_point> of(const std::string& method, const std::string& chat) const {
    std::lock_guard lk(mu);
    auto it = at.find(method + " " + chat);
    return it == at.end() ? std::vector<Clock::time_point>{} : it->second;
  }
  size_t chats(const std::string& method) const {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count_if(at.begin(), at.end(), [&](const auto& kv) {
      return kv.first.starts_with(method + " ");
    }));
  }
  // The first arrival at or after `since`.
  std::optional<Clock::time_point> firstAfter(const std::string& method, const std::string& chat,
                                              Clock::time_point since) const {
    for (auto t : of(method, chat)) {
      if (t >= since) return t;
    }
    return std::nullopt;
  }

  mutable std::mutex mu;
  std::map<std::string, std::vector<Clock::time_point>> at;
  int64_t nextID = 1000;
};

// Host requests written without waiting for their answers, and the answers
// as they come back (RESPONSE or ERROR with the request's id).
class Requests {
 public:
  explicit Requests(FakeHost& host) : host_(host) {}

  std::string send(const std::string& method, std::optional<Json> params) {
    Envelope env{.jsonrpc = "2.0", .id = base::newUUID(), .kind = std::string(pluginbus::kRequest), .method = method};
    env.params = std::move(params);
    {
      std::lock_guard lk(mu_);
      sentAt_[env.id] = Clock::now();
    }
    auto err = host_.send(env);
    EXPECT_FALSE(err) << method << ": " << err.message();
    return env.id;
  }
  // Waits until every request of `ids` has its answer.
  bool waitAnswered(const std::vector<std::string>& ids, ms timeout) {
    return host_.waitFor([&](const std::vector<Envelope>& all) {
      std::lock_guard lk(mu_);
      take(all);
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return answers_.contains(id); });
    }, timeout);
  }
  size_t answered(const std::vector<std::string>& ids) {
    (void)waitAnswered({}, 0ms);
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(ids.begin(), ids.end(), [&](const auto& id) { return answers_.contains(id); }));
  }
  // How long the request took to be answered, waiting up to `timeout`;
  // nullopt when it was not answered by then.
  std::optional<ms> answerTime(const std::string& id, ms timeout) {
    if (!waitAnswered({id}, timeout)) return std::nullopt;
    std::lock_guard lk(mu_);
    return std::chrono::duration_cast<ms>(answers_.at(id).at - sentAt_.at(id));
  }
  Json result(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = answers_.find(id);
    return it != answers_.end() && it->second.env.result ? *it->second.env.result : Json();
  }

 private:
  struct Answer {
    Envelope env;
    Clock::time_point at;
  };
  // Takes the envelopes received since the last look (under mu_).
  void take(const std::vector<Envelope>& all) {
    for (; scanned_ < all.size(); ++scanned_) {
      const Envelope& e = all[scanned_];
      if (e.kind == pluginbus::kResponse || e.kind == pluginbus::kError) answers_[e.id] = {e, Clock::now()};
    }
  }

  FakeHost& host_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> sentAt_;
  std::unordered_map<std::string, Answer> answers_;
  size_t scanned_ = 0;
};

// Samples a number about the plugin process every 100 ms while alive and
// keeps the peak.
class Sampler {
 public:
  explicit Sampler(std::function<long()> sample) : sample_(std::move(sample)), thread_([this] { run(); }) {}
  ~Sampler() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void run() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), sample_());
      std::this_thread::sleep_for(100ms);
    }
  }
  std::function<long()> sample_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

long threadsOf(int pid) {
  long n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

long rssKiBOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

constexpr const char* kBroadcastChain = "chain-live";

// One chat under pressure, many answers queued into it: another chat's
// answer, a configuration read and a live broadcast into a third chat go at
// once, and an unload at the end is answered, the queued answers with it.
TEST(LoadIsolationTest, ABusyChatDelaysNoOtherChatAndNoHostRequest) {
  struct Case {
    const char* name;
    std::string busyChat;
    int queued;
    std::function<void(testsupport::FakeBotApi&)> pressure;
  };
  const Case cases[] = {
      {"a group at its flood budget", "-100", 40,
       [](auto& api) { api.setFlood(std::make_shared<testsupport::FakeFlood>()); }},
      {"a group at its flood budget, 100 answers queued", "-100", 100,
       [](auto& api) { api.setFlood(std::make_shared<testsupport::FakeFlood>()); }},
      {"a 429 storm in one chat", "-300", 30,
       [](auto& api) { api.tooManyRequestsInChat("-300", 1000000, 2); }},
  };
  // One case; a failed precondition ends this case only.
  auto run = [](const Case& c) {
    Arrivals arrivals;  // outlives the rig, whose fake calls it
    BinaryRig rig;
    rig.api.on("sendMessage", arrivals.record("sendMessage"));
    c.pressure(rig.api);
    rig.model->bind("9", kBroadcastChain);
    rig.start();
    ASSERT_TRUE(eventually([&] { return !rig.model->subscriptionFor("chain.node.appended").empty(); }));
    Requests host(*rig.host);
    std::vector<std::string> queued;
    for (int i = 0; i < c.queued; ++i) queued.push_back(host.send("transmission.send", sendParams(c.busyChat, "queued " + std::to_string(i))));
    auto intoBusy = [&] {
      auto all = rig.api.requests("sendMessage");
      return std::count_if(all.begin(), all.end(), [&](const BotRequest& r) { return base::toString(r.params()["chat_id"]) == c.busyChat; });
    };
    ASSERT_TRUE(eventually([&] { return intoBusy() >= 1; }));
    std::this_thread::sleep_for(300ms);  // the rest now wait for the chat's turn

    auto t0 = Clock::now();
    std::string answer = host.send("transmission.send", sendParams("8", "another chat's answer"));
    std::string config = host.send("lifecycle.config.get", std::nullopt);
    EXPECT_EQ(rig.model->publish("chain.node.appended",
                                 {{"chain_id", kBroadcastChain}, {"node_type", "tool_call"}, {"call_id", "t1"},
                                  {"content", {{"name", "search"}, {"args", {{"query", "weather"}}}}}}), 1);
    auto answerTime = host.answerTime(answer, 5s);
    auto configTime = host.answerTime(config, 5s);
    ASSERT_TRUE(eventually([&] { return arrivals.firstAfter("sendMessage", "9", t0).has_value(); }, 5s))
        << "the broadcast never reached its chat";
    long broadcastMs = msOf(*arrivals.firstAfter("sendMessage", "9", t0) - t0);
    std::cout << "[" << c.name << "] answer into another chat: " << (answerTime ? answerTime->count() : -1)
              << " ms, lifecycle.config.get: " << (configTime ? configTime->count() : -1)
              << " ms, broadcast into a third chat: " << broadcastMs << " ms; queued answers sent so far: "
              << intoBusy() << "\n";
    // -1 ms: not answered within 5 s.
    EXPECT_TRUE(answerTime && *answerTime < kQuick) << "the other chat's answer waited behind the busy chat";
    if (answerTime) {
      EXPECT_EQ(base::member(host.result(answer), "success"), true) << host.result(answer).dump();
    }
    EXPECT_TRUE(configTime && *configTime < kQuick) << "lifecycle.config.get waited behind the busy chat";
    EXPECT_LT(broadcastMs, kQuick.count()) << "the broadcast waited behind the busy chat";

    auto u0 = Clock::now();
    auto unload = rig.host->call("lifecycle.unload", std::nullopt, 10s);
    EXPECT_FALSE(unload.err) << unload.err.message();
    std::cout << "[" << c.name << "] lifecycle.unload answered in " << msOf(Clock::now() - u0) << " ms\n";
    EXPECT_TRUE(host.waitAnswered(queued, 10s))
        << host.answered(queued) << " of " << queued.size() << " queued answers answered after the unload";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A chat whose chat action hangs at Telegram for 10 s: another chat's
// indicator starts at once and keeps its period.
TEST(LoadIsolationTest, AHangingChatActionDelaysNoOtherChatsTyping) {
  Arrivals arrivals;
  std::mutex mu;
  std::map<std::string, Clock::time_point> emittedAt;
  BinaryRig rig;
  rig.api.on("sendChatAction", arrivals.record("sendChatAction", [](const BotRequest& r) -> std::optional<BotReply> {
    if (base::toString(r.params()["chat_id"]) == "501") return BotReply::ok(true).after(10s);
    return std::nullopt;
  }));
  rig.start({{"perception.emit", [&](const Envelope& req) {
                const Json& raw = base::member(base::member(*req.params, "message"), "raw_data");
                std::string chat = std::to_string(base::toInt64(base::member(base::member(raw, "chat"), "id")));
                std::lock_guard lk(mu);
                emittedAt.try_emplace(chat, Clock::now());
                return HostAnswer::ok();
              }}});
  rig.api.pushUpdate(messageUpdate(501, 1, "slow chat"));
  ASSERT_TRUE(eventually([&] { return !arrivals.of("sendChatAction", "501").empty(); }));
  rig.api.pushUpdate(messageUpdate(502, 1, "quick chat"));
  auto emittedAt502 = [&]() -> std::optional<Clock::time_point> {
    std::lock_guard lk(mu);
    auto it = emittedAt.find("502");
    return it == emittedAt.end() ? std::nullopt : std::optional(it->second);
  };
  ASSERT_TRUE(eventually([&] { return emittedAt502().has_value(); }));
  Clock::time_point emitted = *emittedAt502();
  ASSERT_TRUE(eventually([&] { return !arrivals.of("sendChatAction", "502").empty(); }, 15s))
      << "the second chat's indicator never started";
  long first = msOf(arrivals.of("sendChatAction", "502")[0] - emitted);
  std::cout << "while another chat's action hangs: the first action came " << first << " ms after the perception\n";
  EXPECT_LT(first, kQuick.count()) << "the indicator waited for the hanging chat";
  ASSERT_TRUE(eventually([&] { return arrivals.of("sendChatAction", "502").size() >= 2; }, 15s))
      << "the second chat's indicator did not refresh";
  auto actions = arrivals.of("sendChatAction", "502");
  long refresh = msOf(actions[1] - actions[0]);
  std::cout << "while another chat's action hangs: the next action " << refresh << " ms after the first\n";
  EXPECT_LT(refresh, (ms(4s) + kQuick).count()) << "the refresh waited for the hanging chat";
}

// Many chats typing at once: over 12 s each one gets its action at least
// every 4.5 s (the period is 4 s). Heavy: fewer chats under a sanitizer.
TEST(LoadIsolationHeavyTest, ManyTypingChatsAllKeepTheirPeriod) {
  const int chats = 200 / kHeavyDivisor;
  Arrivals arrivals;
  BinaryRig rig;
  rig.api.on("sendChatAction", arrivals.record("sendChatAction"));
  rig.start();
  for (int i = 0; i < chats; ++i) rig.api.pushUpdate(messageUpdate(10000 + i, 1, "hello"));
  ASSERT_TRUE(eventually([&] { return arrivals.chats("sendChatAction") >= static_cast<size_t>(chats); }, 20s))
      << arrivals.chats("sendChatAction") << " of " << chats << " chats typing";
  auto from = Clock::now();
  std::this_thread::sleep_for(12s);
  auto to = Clock::now();
  Clock::duration worst{};
  std::string worstChat;
  for (int i = 0; i < chats; ++i) {
    std::string chat = std::to_string(10000 + i);
    auto last = from;
    auto gap = [&](Clock::time_point t) {
      if (t - last > worst) {
        worst = t - last;
        worstChat = chat;
      }
      last = t;
    };
    for (auto t : arrivals.of("sendChatAction", chat)) {
      if (t > from && t <= to) gap(t);
    }
    gap(to);
  }
  std::cout << chats << " chats typing: the longest gap between two actions of a chat was " << msOf(worst)
            << " ms (chat " << worstChat << ")\n";
  EXPECT_LE(worst, kTypingGap) << "chat " << worstChat;
}

// A host that stops reading the plugin's output for 5 s while requests and
// incoming messages keep coming: the plugin keeps a fixed set of threads,
// and everything is answered once the host reads again. Heavy.
TEST(LoadIsolationHeavyTest, AHostThatStopsReadingCostsNoThreads) {
  const int requests = 2000 / kHeavyDivisor, chats = 500 / kHeavyDivisor;
  BinaryRig rig;
  rig.start();
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  Sampler threads([pid = rig.host->pid()] { return threadsOf(pid); });
  Requests host(*rig.host);
  rig.host->pauseReading(true);
  auto paused = Clock::now();
  std::vector<std::string> ids;
  std::thread sender([&] {
    // Every 40th request is an answer into one of the chats.
    for (int i = 0; i < requests; ++i) {
      ids.push_back(i % 40 == 0 ? host.send("transmission.send", sendParams(std::to_string(20000 + i / 40 % chats), "a"))
                                : host.send("lifecycle.config.get", std::nullopt));
    }
  });
  for (int i = 0; i < chats; ++i) rig.api.pushUpdate(messageUpdate(20000 + i, 1, "hi"));
  std::this_thread::sleep_for(5s - (Clock::now() - paused));
  rig.host->pauseReading(false);
  sender.join();
  bool answered = host.waitAnswered(ids, 20s);
  bool emitted = rig.host->waitForRequest("perception.emit", static_cast<size_t>(chats), 20s);
  long peak = threads.stop();
  std::cout << "host not reading for 5 s under " << requests << " requests and " << chats
            << " chats' messages: peak threads " << peak << "; answered " << host.answered(ids) << " of "
            << ids.size() << ", perceptions " << rig.host->requests("perception.emit").size() << " of " << chats
            << "\n";
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, kThreadBound + kRuntimeThreads) << "threads grew with the load";
  EXPECT_TRUE(answered) << host.answered(ids) << " of " << ids.size() << " requests answered";
  EXPECT_TRUE(emitted);
}

// A thousand chats each with an answer waiting at Telegram (every send meets
// a 60 s hold): the process's memory stays small. Heavy.
TEST(LoadIsolationHeavyTest, AThousandWaitingAnswersCostLittleMemory) {
#ifdef PLUGIN_SANITIZED_THREAD
  GTEST_SKIP() << "TSan's shadow memory is several times the program's own";
#endif
#ifdef PLUGIN_SANITIZED
  constexpr long kBoundKiB = kRSSBoundKiB + 384 * 1024;  // shadow memory and the quarantine
#else
  constexpr long kBoundKiB = kRSSBoundKiB;
#endif
  const int chats = 1000 / kHeavyDivisor;
  Arrivals arrivals;
  BinaryRig rig;
  rig.api.on("sendMessage", arrivals.record("sendMessage", [](const BotRequest&) -> std::optional<BotReply> {
    return BotReply::tooManyRequests(60);
  }));
  rig.start();
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  Requests host(*rig.host);
  Sampler rss([pid = rig.host->pid()] { return rssKiBOf(pid); });
  Sampler threads([pid = rig.host->pid()] { return threadsOf(pid); });
  std::vector<std::string> ids;
  for (int i = 0; i < chats; ++i) ids.push_back(host.send("transmission.send", sendParams(std::to_string(30000 + i), "waiting")));
  const size_t tried = static_cast<size_t>(std::max(10, chats / 10));
  // At the bot's pace of 30 calls a second, a tenth of the chats have met
  // their hold within seconds; fewer means answers into other chats wait
  // behind the held ones.
  EXPECT_TRUE(eventually([&] { return arrivals.chats("sendMessage") >= tried; }, 10s))
      << "only " << arrivals.chats("sendMessage") << " of " << chats << " chats tried at Telegram";
  std::this_thread::sleep_for(3s);
  long peak = rss.stop(), peakThreads = threads.stop();
  size_t done = host.answered(ids);
  std::cout << chats << " chats with an answer waiting: peak RSS " << peak << " KiB, peak threads " << peakThreads
            << "; " << arrivals.chats("sendMessage") << " chats tried at Telegram, " << done << " answered\n";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kBoundKiB);
  EXPECT_EQ(done, 0u) << "answers failed instead of waiting out their chat's hold";
}

}  // namespace
}  // namespace telegram
