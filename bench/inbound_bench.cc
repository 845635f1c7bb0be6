// Inbound throughput of the real telegram-bot binary: text updates go from a
// fake Bot API through the plugin's long poll to "perception.emit" calls on
// the host, both over the real transports (loopback HTTP, pipes). The host
// is HostDriver, a single-threaded driver as lean as a real host.
//   1. updates are handed out in batches of 100, one whole batch per
//      getUpdates answer; the next batch follows once the last emit of the
//      previous one has arrived. The driver serves the plugin's calls while a
//      batch is in flight, answers every emit inline and notes when it
//      arrived;
//   2. between the batches, "lifecycle.config.get" calls through the same
//      driver measure one bare bus round trip under the same load.
// Printed: updates per second (first push to last emit), the time per update
// (batch push to its last emit, over 100), the steady gap between two emits
// inside a batch, the bare round trip, and the ratios. The gap is split at the
// plugin's "routing.resolve" call (one per update, answered at once too): from
// the resolve to the emit, and from the emit to the next update's resolve.
// The plugin's CPU time and context switches per update and per bare round
// trip show where the time goes. Each update costs two host calls
// (routing.resolve, then perception.emit), so the time per update is also
// set against two bare round trips.
// System calls are the read- and write-class calls the kernel counts per
// process in /proc/<pid>/io ("syscr", "syscw"); waits (futex, epoll) are not
// among them. After the plugin has ended, getrusage(RUSAGE_CHILDREN) gives
// its whole life's CPU and context switches, exited threads included.
//   inbound_bench [--smoke] [N]   (updates, rounded up to whole batches;
//                                  default 2000, 200 in smoke mode)
// INBOUND_BENCH_BINARY names another telegram-bot binary to measure.
//
// The fake Bot API's default long poll wakes on the first pushed update and
// would answer with whatever arrived by then; a getUpdates handler of this
// bench hands out a whole batch at once instead, with Telegram's offset rule.
// Every emit is checked: the update ids must arrive once each, in order.
// The resolve/emit split needs one routing.resolve per emit; with another
// count it is left out, not failed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "host_driver.h"
#include "proc_usage.h"
#include "smoke.h"
#include "support/fake_bot_api.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using bench::HostDriver;
using bench::micros;
using bench::percentile;
using bench::Usage;
using bench::UsageMeter;
using pluginbus::Envelope;
using testsupport::BotReply;
using testsupport::BotRequest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBatch = 100;
constexpr const char* kToken = "4242:inbound-bench-token";

// getUpdates over batches given whole: a poll waits (up to its "timeout")
// until updates at or above its offset are pending, then takes up to 100.
// Updates below the offset are confirmed and dropped.
class Feed {
 public:
  void push(std::vector<Json> batch) {
    {
      std::lock_guard lk(mu_);
      for (auto& u : batch) pending_.push_back(std::move(u));
    }
    cv_.notify_all();
  }
  // Releases waiting polls and answers later ones at once, empty.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  BotReply poll(const BotRequest& r) {
    Json p = r.params();
    int64_t offset = base::toInt64(base::member(p, "offset"));
    auto wait = std::chrono::seconds(std::clamp<int64_t>(base::toInt64(base::member(p, "timeout")), 0, 30));
    std::unique_lock lk(mu_);
    while (!pending_.empty() && base::toInt64(pending_.front()["update_id"]) < offset) pending_.pop_front();
    cv_.wait_for(lk, wait, [&] { return stopped_ || !pending_.empty(); });
    Json out = Json::array();
    if (!stopped_) {
      for (const auto& u : pending_) {
        if (out.size() >= static_cast<size_t>(kBatch)) break;
        out.push_back(u);
      }
    }
    if (!out.empty()) {
      ++fullPolls_;
      handedOut_ += static_cast<long>(out.size());
    }
    return BotReply::ok(std::move(out));
  }
  // getUpdates answers that carried updates, and the updates they carried.
  std::pair<long, long> stats() const {
    std::lock_guard lk(mu_);
    return {fullPolls_, handedOut_};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> pending_;
  bool stopped_ = false;
  long fullPolls_ = 0, handedOut_ = 0;
};

// The arrival of each call of one host method, with the update id it carries
// (0 when it carries none). Filled by the driver's handlers, on the driver's
// thread.
class Arrivals {
 public:
  void add(Clock::time_point at, int64_t updateID) {
    times_.push_back(at);
    ids_.push_back(updateID);
  }
  size_t count() const { return times_.size(); }
  Clock::time_point at(size_t i) const { return times_.at(i); }
  const std::vector<int64_t>& ids() const { return ids_; }

 private:
  std::vector<Clock::time_point> times_;
  std::vector<int64_t> ids_;
};

const Json kNull;

Json textUpdate(int64_t id) {
  return {{"update_id", id},
          {"message",
           {{"message_id", id},
            {"date", 1700000000},
            {"chat", {{"id", -42}, {"type", "group"}, {"title", "t"}}},
            {"from", {{"id", 7}, {"is_bot", false}, {"first_name", "A"}, {"username", "a"}}},
            {"text", "hello " + std::to_string(id)}}}};
}

// Read- and write-class system calls of the process so far (all its
// threads, ended ones included); 0 when unreadable.
long procSyscalls(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = 0, total = 0;
  while (f >> key >> value) {
    if (key == "syscr:" || key == "syscw:") total += value;
  }
  return total;
}

// `n` bare round trips; false (with a message) when one fails.
bool roundTrips(HostDriver& host, int n, std::vector<double>* into) {
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    if (!bench::bareRoundTrip(host)) return false;
    auto end = Clock::now();
    if (into) into->push_back(micros(end - start));
  }
  return true;
}

struct Rig {
  testsupport::TempDir dir;
  testsupport::FakeBotApi bot;
  std::shared_ptr<Feed> feed = std::make_shared<Feed>();
  Arrivals emits, resolves;
  std::unique_ptr<HostDriver> host;
  pid_t pid = -1;

  ~Rig() {
    // The blocked long poll must end before the server can stop.
    feed->stop();
    host.reset();
  }


  bool start() {
    if (!bot.ok()) {
      std::fprintf(stderr, "fake Bot API: %s\n", bot.error().c_str());
      return false;
    }
    auto feedRef = feed;
    bot.on("getUpdates", [feedRef](const BotRequest& r) { return feedRef->poll(r); });
    // Another build of the binary (say, the one before a change) can be
    // measured the same way.
    const char* binary = std::getenv("INBOUND_BENCH_BINARY");
    host = HostDriver::spawn(binary && *binary ? binary : testsupport::botBinary(), {}, true);
    if (!host) {
      std::fprintf(stderr, "cannot start the telegram-bot binary\n");
      return false;
    }
    pid = host->pid();
    host->handle("perception.emit", [this](const Envelope& req) {
      auto now = Clock::now();
      const Json& params = req.params ? *req.params : kNull;
      const Json& raw = base::member(base::member(params, "message"), "raw_data");
      emits.add(now, base::toInt64(base::member(raw, "update_id")));
      return Json::object();
    });
    // The chat is bound to a chain: the record gets a routing hint.
    host->handle("routing.resolve", [this](const Envelope& req) {
      resolves.add(Clock::now(), 0);
      const Json& params = req.params ? *req.params : kNull;
      std::string key = base::toString(base::member(params, "routing_key"));
      return Json{{"routing_key", key}, {"chain_id", "bench-chain"}, {"found", true}};
    });
    Json config = {{"bot_token", kToken},
                   {"api_base", bot.baseURL()},
                   {"download_dir", dir.path()},
                   {"auto_delete_delay_seconds", 0}};
    // Polling, and done with the start-up calls.
    return bench::loadPlugin(*host, config, [&] {
      return bot.requests("getUpdates").size() >= 1 && bot.requests("setMyCommands").size() >= 1;
    });
  }

  // Pushes one batch from `firstID` and serves the plugin until its emits
  // are in; the time from the push to the last emit.
  std::optional<Clock::duration> batch(int64_t firstID, Clock::time_point* pushedAt) {
    std::vector<Json> updates;
    for (int i = 0; i < kBatch; ++i) updates.push_back(textUpdate(firstID + i));
    size_t want = emits.count() + kBatch;
    auto t0 = Clock::now();
    feed->push(std::move(updates));
    if (pushedAt) *pushedAt = t0;
    if (auto err = host->serveFor([&] { return emits.count() >= want; }, 30s)) {
      std::fprintf(stderr, "batch from update %lld: %zu of %zu emits (%s)\n", static_cast<long long>(firstID),
                   emits.count(), want, err.message().c_str());
      return std::nullopt;
    }
    return emits.at(want - 1) - t0;
  }

  bool shutdown() {
    feed->stop();
    return bench::endPlugin(*host);
  }
};

}  // namespace

int main(int argc, char** argv) {
  base::ignoreSigpipe();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  const int defaultN = smoke ? 2 * kBatch : 2000;
  int n = argc > 1 ? std::atoi(argv[1]) : defaultN;
  if (n <= 0) n = defaultN;
  int batches = (n + kBatch - 1) / kBatch;
  n = batches * kBatch;
  bench::printMachine();

  Rig rig;
  if (!rig.start()) return 1;

  // Warm-up: one batch and some round trips, not counted.
  int64_t nextID = 1;
  if (!rig.batch(nextID, nullptr) || !roundTrips(*rig.host, smoke ? 20 : 200, nullptr)) return 1;
  nextID += kBatch;
  size_t firstTimed = rig.emits.count();
  auto hostCalls0 = rig.host->requestCounts();
  long stderr0 = rig.host->stderrBytes();
  auto [polls0, handed0] = rig.feed->stats();
  size_t actions0 = rig.bot.requests("sendChatAction").size();
  Usage batchUsage, bareUsage;
  long batchSyscalls = 0, bareSyscalls = 0;
  bool split = true;  // one routing.resolve per emit so far

  std::vector<double> perUpdate;  // batch push to its last emit, over 100
  std::vector<double> gaps;       // between two emits of one batch
  std::vector<double> firstEmit;  // batch push to its first emit (the poll's answer)
  std::vector<double> toEmit;     // an update's resolve to its emit
  std::vector<double> toResolve;  // an emit to the next update's resolve
  std::vector<double> bare;
  Clock::time_point firstPush{}, pushed{};
  double batchMicrosTotal = 0;
  for (int b = 0; b < batches; ++b) {
    size_t from = rig.emits.count();
    std::optional<Clock::duration> took;
    {
      long sc0 = procSyscalls(rig.pid);
      UsageMeter meter(rig.pid, &batchUsage);
      took = rig.batch(nextID, &pushed);
      batchSyscalls += procSyscalls(rig.pid) - sc0;
    }
    if (!took) return 1;
    split = split && rig.resolves.count() == rig.emits.count();
    if (b == 0) firstPush = pushed;
    nextID += kBatch;
    batchMicrosTotal += micros(*took);
    perUpdate.push_back(micros(*took) / kBatch);
    firstEmit.push_back(micros(rig.emits.at(from) - pushed));
    for (size_t i = from; i < from + kBatch; ++i) {
      if (split) toEmit.push_back(micros(rig.emits.at(i) - rig.resolves.at(i)));
      if (i > from) {
        gaps.push_back(micros(rig.emits.at(i) - rig.emits.at(i - 1)));
        if (split) toResolve.push_back(micros(rig.resolves.at(i) - rig.emits.at(i - 1)));
      }
    }
    // The bare round trips in between, while the plugin idles in its poll.
    long sc0 = procSyscalls(rig.pid);
    {
      UsageMeter meter(rig.pid, &bareUsage);
      if (!roundTrips(*rig.host, kBatch, &bare)) return 1;
    }
    bareSyscalls += procSyscalls(rig.pid) - sc0;
  }
  Clock::time_point lastEmit = rig.emits.at(rig.emits.count() - 1);
  auto [polls1, handed1] = rig.feed->stats();
  size_t actions1 = rig.bot.requests("sendChatAction").size();

  // Every update once, in order.
  const auto& ids = rig.emits.ids();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != static_cast<int64_t>(i) + 1) {
      std::fprintf(stderr, "emit %zu carries update %lld, want %zu\n", i, static_cast<long long>(ids[i]), i + 1);
      return 1;
    }
  }
  // What the plugin asked the host for during the timed batches.
  std::map<std::string, long> hostCalls;
  for (const auto& [method, count] : rig.host->requestCounts()) {
    long before = hostCalls0.count(method) ? hostCalls0.at(method) : 0;
    if (count > before) hostCalls[method] = count - before;
  }
  long stderrBytes = rig.host->stderrBytes() - stderr0;
  if (!rig.shutdown()) return 1;
  rusage life{};  // the plugin, reaped by its exit wait
  getrusage(RUSAGE_CHILDREN, &life);

  double seconds = std::chrono::duration<double>(lastEmit - firstPush).count();
  double updatesPerSecond = static_cast<double>(rig.emits.count() - firstTimed) / seconds;
  double perUpdateP50 = percentile(perUpdate, 0.5);
  double gapP50 = percentile(gaps, 0.5);
  double bareP50 = percentile(bare, 0.5);
  double ratio = perUpdateP50 / bareP50;

  std::printf("\n%d text updates in %d batches of %d (one getUpdates answer each), %zu bare round trips between:\n",
              n, batches, kBatch, bare.size());
  std::printf("  getUpdates answers with updates %ld, mean %.1f updates each\n", polls1 - polls0,
              polls1 > polls0 ? static_cast<double>(handed1 - handed0) / static_cast<double>(polls1 - polls0) : 0.0);
  std::printf("  host calls per update:");
  for (const auto& [method, count] : hostCalls) {
    std::printf(" %s %.2f", method.c_str(), static_cast<double>(count) / n);
  }
  std::printf("\n  sendChatAction calls per update %.2f (the typing indicator's restarts; restarts that\n"
              "  come while an action is in flight share one action after it)\n",
              static_cast<double>(actions1 - actions0) / n);
  std::printf("  plugin log %.0f bytes/update\n", static_cast<double>(stderrBytes) / n);
  if (rig.pid > 0) {
    double rt = static_cast<double>(bare.size());
    double cpuUpdate = batchUsage.cpuMicros / n, cpuBare = bareUsage.cpuMicros / rt;
    double swUpdate = static_cast<double>(batchUsage.switches) / n;
    double scUpdate = static_cast<double>(batchSyscalls) / n;
    std::printf("  plugin CPU %.1f us and %.1f context switches per update; %.1f us and %.1f per bare round trip\n",
                cpuUpdate, swUpdate, cpuBare, static_cast<double>(bareUsage.switches) / rt);
    std::printf("  plugin read/write system calls %.1f per update; %.1f per bare round trip\n", scUpdate,
                static_cast<double>(bareSyscalls) / rt);
    std::printf("  CPU per update / bare round trip %.2f (goal <= 1.5: %s); switches %.1f (goal <= 4: %s); "
                "read/write calls %.1f (goal <= 15 of all calls: %s)\n",
                cpuUpdate / cpuBare, cpuUpdate <= 1.5 * cpuBare ? "met" : "MISSED", swUpdate,
                swUpdate <= 4 ? "met" : "MISSED", scUpdate, scUpdate <= 15 ? "met" : "MISSED");
    double lifeCPU = static_cast<double>(life.ru_utime.tv_sec + life.ru_stime.tv_sec) * 1e6 +
                     static_cast<double>(life.ru_utime.tv_usec + life.ru_stime.tv_usec);
    double updatesAll = static_cast<double>(rig.emits.count());
    std::printf("  whole plugin life (getrusage, start-up and bare round trips included): %.1f us CPU, "
                "%.1f voluntary + %.1f involuntary switches per update\n",
                lifeCPU / updatesAll, static_cast<double>(life.ru_nvcsw) / updatesAll,
                static_cast<double>(life.ru_nivcsw) / updatesAll);
  }
  std::printf("  throughput %.0f updates/s (first push to last emit, %.3f s; %.0f updates/s within batches)\n",
              updatesPerSecond, seconds, n / (batchMicrosTotal * 1e-6));
  std::printf("  %-34s %8s %8s %8s\n", "", "p50 us", "p90 us", "p99 us");
  std::printf("  %-34s %8.1f %8.1f %8.1f\n", "per update (batch push..last/100)", perUpdateP50,
              percentile(perUpdate, 0.9), percentile(perUpdate, 0.99));
  std::printf("  %-34s %8.1f %8.1f %8.1f\n", "batch push -> first emit", percentile(firstEmit, 0.5),
              percentile(firstEmit, 0.9), percentile(firstEmit, 0.99));
  std::printf("  %-34s %8.1f %8.1f %8.1f\n", "gap between emits in a batch", gapP50, percentile(gaps, 0.9),
              percentile(gaps, 0.99));
  if (split) {
    std::printf("  %-34s %8.1f %8.1f %8.1f\n", "  resolve -> its emit", percentile(toEmit, 0.5),
                percentile(toEmit, 0.9), percentile(toEmit, 0.99));
    std::printf("  %-34s %8.1f %8.1f %8.1f\n", "  emit -> next resolve", percentile(toResolve, 0.5),
                percentile(toResolve, 0.9), percentile(toResolve, 0.99));
  } else {
    std::printf("  (no resolve/emit split: %zu routing.resolve calls for %zu emits)\n", rig.resolves.count(),
                rig.emits.count());
  }
  std::printf("  %-34s %8.1f %8.1f %8.1f\n", "bare round trip (config.get)", bareP50, percentile(bare, 0.9),
              percentile(bare, 0.99));
  std::printf("  per update / bare round trip %.2f (goal <= 3x: %s)\n", ratio, ratio <= 3 ? "met" : "MISSED");
  std::printf("  per update / (2 x bare round trip) %.2f (routing.resolve and perception.emit per update)\n",
              perUpdateP50 / (2 * bareP50));
  std::printf("  emit gap / bare round trip %.2f\n", gapP50 / bareP50);
  return 0;
}
