// The LLM stream relay through the real telegram-bot binary, with a lean
// host (HostDriver) delivering "brain.llm.stream" events as fast as it can
// write them and a fake Bot API on loopback:
//   1. one chain streams N pieces (default 2000) and "done" into one chat:
//      the plugin's CPU time per piece, the stream's duration and the number
//      of Telegram calls (sends and edits; the throttle allows about one per
//      400 ms of stream time, plus the first send and the final edit);
//   2. C chains (default 1000), each bound to its own chat, stream P pieces
//      each (default 20) at once: one piece of every chain per round, a
//      round every R ms (default 200), then "done": peak RSS of the plugin
//      (goal < 40 MiB) and CPU time per piece (goal within 2x of one chain
//      paced the same way, which makes the same calls per piece).
// Every stream must end with its final text on the fake server.
//   stream_relay_bench [N] [C] [P] [R]
//
// The plugin handles a subscription's events one after the other, sending
// and editing on the way, and holds at most 4096 waiting; a host that
// delivers faster than that loses events ("pluginsdk.event_queue_full").
// Part 2 paces its rounds like streams that run side by side and counts
// the events the plugin dropped.
//
// The host's routing list carries every chain's chat in one page (a real
// host pages at 200; the relay reads the first page only).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "host_driver.h"
#include "proc_usage.h"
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
    if (text.find(kEndMark) != std::string::npos) finished_[chat] = true;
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
};

struct Rig {
  testsupport::TempDir dir;
  testsupport::FakeBotApi bot;
  std::shared_ptr<BotTally> tally = std::make_shared<BotTally>();
  std::unique_ptr<HostDriver> host;

  bool start(int chains) {
    if (!bot.ok()) return false;
    auto tallyRef = tally;
    auto nextID = std::make_shared<std::atomic<int64_t>>(1);
    bot.on("sendMessage", [tallyRef, nextID](const testsupport::BotRequest& r) {
      tallyRef->note(r);
      Json p = r.params();
      return testsupport::BotReply::ok({{"message_id", nextID->fetch_add(1)},
                                        {"chat", {{"id", base::toInt64(base::member(p, "chat_id"))}}},
                                        {"text", base::member(p, "text")}});
    });
    bot.on("editMessageText", [tallyRef](const testsupport::BotRequest& r) {
      tallyRef->note(r);
      return testsupport::BotReply::ok(true);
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
  bool awaitFinished(size_t chats) {
    if (auto err = host->serveFor([&] { return tally->finished() >= chats; }, 120s)) {
      std::fprintf(stderr, "streams did not finish (%zu of %zu): %s\n", tally->finished(), chats,
                   err.message().c_str());
      return false;
    }
    return true;
  }
};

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
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  int chains = argc > 2 ? std::atoi(argv[2]) : 1000;
  int perChain = argc > 3 ? std::atoi(argv[3]) : 20;
  auto roundGap = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 200);
  bench::printMachine();

  // 1. One chain.
  double singlePerPiece = 0;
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
    singlePerPiece = use.cpuMicros / (n + 1);
    std::printf("single chain: %d pieces in %.3f s; plugin CPU %.1f us/piece; %ld Telegram calls "
                "(throttle allows about %.1f + 2)\n",
                n, secs, singlePerPiece, rig.tally->calls(), secs / 0.4);
    if (!bench::endPlugin(*rig.host)) return 1;
  }

  // 2. Chains streaming side by side, paced in rounds: one chain (the
  // baseline: the same pieces and the same throttled calls per chain), then
  // C chains.
  struct Paced {
    double secs = 0, perPiece = 0;
    long calls = 0, rssKiB = 0;
    size_t dropped = 0;
  };
  auto paced = [&](int count) -> std::optional<Paced> {
    Rig rig;
    if (!rig.start(count)) return std::nullopt;
    Usage use;
    auto t0 = Clock::now();
    bool finished = false;
    {
      UsageMeter meter(rig.host->pid(), &use);
      std::string r, c;
      for (int k = 0; k <= perChain; ++k) {
        auto roundEnd = Clock::now() + roundGap;
        pieceOf(k, r, c);
        bool done = k == perChain;
        for (int i = 0; i < count; ++i) {
          if (!rig.deliver(chainOf(i), done ? "" : r, done ? kEndMark : c, done)) return std::nullopt;
        }
        if (!done) (void)rig.host->serveFor([&] { return Clock::now() >= roundEnd; }, roundGap);
      }
      finished = rig.awaitFinished(static_cast<size_t>(count));
    }
    Paced out;
    out.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    out.perPiece = use.cpuMicros / (static_cast<double>(count) * (perChain + 1));
    out.calls = rig.tally->calls();
    out.rssKiB = bench::procStatusKiB(rig.host->pid(), "VmHWM");
    std::string log = rig.host->stderrText();
    for (size_t at = 0; (at = log.find("pluginsdk.event_queue_full", at)) != std::string::npos; ++at) ++out.dropped;
    if (!bench::endPlugin(*rig.host) || !finished) return std::nullopt;
    return out;
  };
  auto one = paced(1);
  if (!one) return 1;
  std::printf("1 chain x %d pieces, a piece every %lld ms: %.3f s; plugin CPU %.1f us/piece; %ld Telegram calls\n",
              perChain + 1, static_cast<long long>(roundGap.count()), one->secs, one->perPiece, one->calls);
  auto many = paced(chains);
  if (!many) return 1;
  std::printf("%d chains x %d pieces, a round every %lld ms: %.3f s; plugin CPU %.1f us/piece (%.2fx one paced chain, "
              "goal <= 2x; %.2fx the unpaced chain); %ld Telegram calls; events dropped %zu; peak RSS %.1f MiB "
              "(goal < 40)\n",
              chains, perChain + 1, static_cast<long long>(roundGap.count()), many->secs, many->perPiece,
              many->perPiece / one->perPiece, many->perPiece / singlePerPiece, many->calls, many->dropped,
              static_cast<double>(many->rssKiB) / 1024.0);
  return 0;
}
