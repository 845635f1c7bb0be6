// The LLM stream relay through the real telegram-bot binary, with a lean
// host (HostDriver) delivering "brain.llm.stream" events and a fake Bot API
// on loopback:
//   1. one chain streams N pieces (default 2000) and "done" into one chat as
//      fast as the host can write: the plugin's CPU time per piece and the
//      number of Telegram calls (the throttle allows about one per 400 ms);
//   2. live load: 12 and then 100 chains, each into its own chat, stream 20
//      pieces a second each for S seconds (default 20), then "done", with
//      Telegram answering every call in 40 ms: final texts shown (goal: all),
//      Telegram calls per stream per second (goal <= 2.5, the throttle's
//      bound), plugin CPU per piece, peak RSS, events dropped (goal 0);
//   3. a burst: E events (default 50,000) over 100 chains written at once:
//      time from the last event to the last final text shown (goal < 2 s)
//      and events dropped (goal 0).
//   stream_relay_bench [--smoke] [N] [S] [E]
// Smoke mode runs each part briefly and checks no goal.
//
// The plugin's event queue holds 4096 events; it reports what it drops with
// "pluginsdk.event_queue_full" lines, which are counted here. The host's
// routing list carries every chain's chat in one page.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "host_driver.h"
#include "proc_usage.h"
#include "smoke.h"
#include "support/fake_bot_api.h"
#include "support/host_model.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using bench::HostDriver;
using bench::Usage;
using bench::UsageMeter;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSub = "sub-brain.llm.stream";
constexpr const char* kEndMark = "END-OF-STREAM";

std::string chainOf(int i) { return "bench-chain-" + std::to_string(i); }
std::string chatOf(int i) { return std::to_string(-1000000 - i); }

// Counts the sends and edits per chat and notes the chats whose last text
// carries the end mark.
class BotTally {
 public:
  void note(const testsupport::BotRequest& r) {
    Json p = r.params();
    std::string chat = base::toString(base::member(p, "chat_id"));
    std::string text = base::toString(base::member(p, "text"));
    std::lock_guard lk(mu_);
    ++calls_;
    if (text.find(kEndMark) != std::string::npos && !finished_.contains(chat)) {
      finished_[chat] = true;
      lastFinish_ = Clock::now();
    }
  }
  Clock::time_point lastFinish() const {
    std::lock_guard lk(mu_);
    return lastFinish_;
  }
  long calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t finished() const {
    std::lock_guard lk(mu_);
    return finished_.size();
  }

 private:
  mutable std::mutex mu_;
  long calls_ = 0;
  std::map<std::string, bool> finished_;
  Clock::time_point lastFinish_{};
};

struct Rig {
  testsupport::TempDir dir;
  testsupport::FakeBotApi bot;
  std::shared_ptr<BotTally> tally = std::make_shared<BotTally>();
  std::unique_ptr<HostDriver> host;

  // `latency`: how long the fake Telegram takes to answer each call.
  bool start(int chains, std::chrono::milliseconds latency = 0ms) {
    if (!bot.ok()) return false;
    auto tallyRef = tally;
    auto nextID = std::make_shared<std::atomic<int64_t>>(1);
    bot.on("sendMessage", [tallyRef, nextID, latency](const testsupport::BotRequest& r) {
      tallyRef->note(r);
      Json p = r.params();
      return testsupport::BotReply::ok({{"message_id", nextID->fetch_add(1)},
                                        {"chat", {{"id", base::toInt64(base::member(p, "chat_id"))}}},
                                        {"text", base::member(p, "text")}})
          .after(latency);
    });
    bot.on("editMessageText", [tallyRef, latency](const testsupport::BotRequest& r) {
      tallyRef->note(r);
      return testsupport::BotReply::ok(true).after(latency);
    });
    host = HostDriver::spawn(testsupport::botBinary(), {}, true);
    if (!host) return false;
    Json routes = Json::array();
    for (int i = 0; i < chains; ++i) {
      routes.push_back({{"routing_key", "telegram:chat:" + chatOf(i)}, {"chain_id", chainOf(i)}});
    }
    host->handle("routing.list", [routes](const pluginbus::Envelope&) {
      return Json{{"routes", routes}, {"next_cursor", ""}};
    });
    host->handle("plugin.storage.get", [](const pluginbus::Envelope&) { return Json{{"found", false}}; });
    Json config = {{"bot_token", "4242:stream-bench"}, {"api_base", bot.baseURL()}, {"download_dir", dir.path()}};
    return bench::loadPlugin(*host, config, [&] { return bot.requests("setMyCommands").size() >= 1; });
  }

  bool deliver(const std::string& chain, const std::string& reasoning, const std::string& content, bool done) {
    Json data = {{"chain_id", chain}, {"reasoning", reasoning}, {"content", content}, {"done", done}};
    Json event = {{"type", "brain.llm.stream"}, {"data", data}, {"source", "bench"}, {"event_id", "e"},
                  {"timestamp", "2026-01-01T00:00:00Z"}};
    if (auto err = host->send(testsupport::eventDelivery(kSub, event))) {
      std::fprintf(stderr, "deliver: %s\nthe plugin's log:\n%s\n", err.message().c_str(), host->stderrText().c_str());
      return false;
    }
    (void)host->serveFor([] { return false; }, 0ms);  // answer what the plugin asked meanwhile
    return true;
  }

  // Serves the plugin until `chats` streams have shown their end mark.
  bool awaitFinished(size_t chats, std::chrono::milliseconds timeout = 120s) {
    if (auto err = host->serveFor([&] { return tally->finished() >= chats; }, timeout)) {
      std::fprintf(stderr, "streams did not finish (%zu of %zu): %s\n", tally->finished(), chats,
                   err.message().c_str());
      return false;
    }
    return true;
  }
};

// The "pluginsdk.event_queue_full" lines of the plugin's log.
size_t droppedLines(const std::string& log) {
  size_t n = 0;
  for (size_t at = 0; (at = log.find("pluginsdk.event_queue_full", at)) != std::string::npos; ++at) ++n;
  return n;
}

// A piece of about 60 bytes, reasoning and answer in turn.
void pieceOf(int k, std::string& reasoning, std::string& content) {
  std::string text = "piece " + std::to_string(k) + " of the model's thinking, in words. ";
  if (k % 2) {
    reasoning = text;
    content.clear();
  } else {
    reasoning.clear();
    content = text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  int n = argc > 1 ? std::atoi(argv[1]) : (smoke ? 100 : 2000);
  int seconds = argc > 2 ? std::atoi(argv[2]) : (smoke ? 1 : 20);
  int burst = argc > 3 ? std::atoi(argv[3]) : (smoke ? 2000 : 50000);
  bench::printMachine();
  bool goalsMet = true;

  // 1. One chain, unpaced.
  {
    Rig rig;
    if (!rig.start(1)) return 1;
    Usage use;
    auto t0 = Clock::now();
    {
      UsageMeter meter(rig.host->pid(), &use);
      std::string r, c;
      for (int k = 0; k < n; ++k) {
        pieceOf(k, r, c);
        if (!rig.deliver(chainOf(0), r, c, false)) return 1;
      }
      if (!rig.deliver(chainOf(0), "", kEndMark, true)) return 1;
      if (!rig.awaitFinished(1)) return 1;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("single chain: %d pieces in %.3f s; plugin CPU %.1f us/piece; %ld Telegram calls "
                "(throttle allows about %.1f + 2)\n",
                n, secs, use.cpuMicros / (n + 1), rig.tally->calls(), secs / 0.4);
    if (!bench::endPlugin(*rig.host)) return 1;
  }

  // 2. Live load: `count` chains at 20 pieces/s each, Telegram answering in 40 ms.
  constexpr auto kGap = 50ms;
  constexpr auto kLatency = 40ms;
  auto live = [&](int count) -> bool {
    Rig rig;
    if (!rig.start(count, kLatency)) return false;
    int rounds = seconds * 20;
    Usage use;
    auto t0 = Clock::now();
    bool finished = false;
    {
      UsageMeter meter(rig.host->pid(), &use);
      std::string r, c;
      auto roundEnd = Clock::now();
      for (int k = 0; k <= rounds; ++k) {
        roundEnd += kGap;
        pieceOf(k, r, c);
        bool done = k == rounds;
        for (int i = 0; i < count; ++i) {
          if (!rig.deliver(chainOf(i), done ? "" : r, done ? kEndMark : c, done)) return false;
        }
        if (!done) (void)rig.host->serveFor([&] { return Clock::now() >= roundEnd; }, kGap);
      }
      finished = rig.awaitFinished(static_cast<size_t>(count), 30s);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The throttle allows the first send at once and one call per 400 ms
    // after it: the rate past the first call is what it bounds.
    double perStream = (static_cast<double>(rig.tally->calls()) / count - 1) / secs;
    size_t dropped = droppedLines(rig.host->stderrText());
    long rss = bench::procStatusKiB(rig.host->pid(), "VmHWM");
    std::printf("%d chains x 20 pieces/s for %d s, Telegram answering in %lld ms: final texts %zu/%d (goal: all); "
                "%.2f Telegram calls per stream per second after its first (goal <= 2.5); plugin CPU %.1f us/piece; "
                "peak RSS %.1f MiB; event-queue drop lines %zu (goal 0)\n",
                count, seconds, static_cast<long long>(kLatency.count()), rig.tally->finished(), count, perStream,
                use.cpuMicros / (static_cast<double>(count) * (rounds + 1)), static_cast<double>(rss) / 1024.0,
                dropped);
    goalsMet = goalsMet && perStream <= 2.5 && dropped == 0;
    return bench::endPlugin(*rig.host) && finished;
  };
  if (!live(12) || !live(100)) return 1;

  // 3. A burst written at once.
  {
    constexpr int kBurstChains = 100;
    Rig rig;
    if (!rig.start(kBurstChains)) return 1;
    int perChain = std::max(1, burst / kBurstChains);
    std::string r, c;
    for (int k = 0; k < perChain; ++k) {
      pieceOf(k, r, c);
      bool done = k == perChain - 1;
      for (int i = 0; i < kBurstChains; ++i) {
        if (!rig.deliver(chainOf(i), done ? "" : r, done ? kEndMark : c, done)) return 1;
      }
    }
    auto lastEvent = Clock::now();
    bool finished = rig.awaitFinished(kBurstChains, 60s);
    double lag = finished ? std::chrono::duration<double>(rig.tally->lastFinish() - lastEvent).count() : -1;
    size_t dropped = droppedLines(rig.host->stderrText());
    std::printf("burst of %d events over %d chains: last final text %.3f s after the last event (goal < 2 s); "
                "final texts %zu/%d; event-queue drop lines %zu (goal 0)\n",
                perChain * kBurstChains, kBurstChains, lag, rig.tally->finished(), kBurstChains, dropped);
    goalsMet = goalsMet && lag < 2.0 && dropped == 0;
    if (!bench::endPlugin(*rig.host) || !finished) return 1;
  }
  if (!goalsMet) std::printf("some goals were missed\n");
  return smoke || goalsMet ? 0 : 1;
}
