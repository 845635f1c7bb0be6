// Round trips over the bus, host side against the real telegram-bot binary
// and against a bare frame echo (the physical limit), both started as child
// processes with pipes on their standard streams:
//   1. idle memory: a fresh binary gets the hello and a "lifecycle.load"
//      with an empty bot token; its peak RSS (VmHWM) is printed;
//   2. latency: N "lifecycle.config.get" requests one after another, in
//      alternating rounds against the binary and the echo so that both see
//      the same load; p50, p99 and requests per second of each, and ratios.
//   bus_roundtrip_bench [--smoke] [N]   (default 20000; smoke 200)
//
// The driver (HostDriver) is one thread: it writes a request frame, then
// reads frames until the answer with the request's id arrives, answering any
// request of the plugin on the way (the hello grants no capabilities;
// anything else gets {}). The echo sends the request itself back, which
// carries the id. Standard error of both goes to /dev/null.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/task.h"
#include "host_driver.h"
#include "proc_usage.h"
#include "smoke.h"
#include "support/paths.h"

namespace {

using base::Json;
using bench::HostDriver;
using Clock = std::chrono::steady_clock;

// The plugin calls "system.hello" as soon as it starts; a first call of ours
// serves it on the way. "lifecycle.config.get" is harmless before a load.
bool handshake(HostDriver& bot) {
  auto r = bot.call("lifecycle.config.get", std::nullopt);
  if (!r) std::fprintf(stderr, "handshake: %s\n", r.error().message().c_str());
  return r.has_value();
}

bool idleMemory(const std::string& bin) {
  auto bot = HostDriver::spawn(bin);
  if (!bot || !handshake(*bot)) return false;
  auto load = bot->call("lifecycle.load", Json{{"config", {{"bot_token", ""}}}});
  if (!load || load->kind != pluginbus::kResponse) {
    std::fprintf(stderr, "lifecycle.load failed: %s\n", load ? load->kind.c_str() : load.error().message().c_str());
    return false;
  }
  // Let the perception task started by the load settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long hwm = bench::procStatusKiB(bot->pid(), "VmHWM");
  std::printf("idle memory after hello + lifecycle.load {\"bot_token\": \"\"}:\n");
  std::printf("  VmHWM %ld KiB (%.2f MiB)  (goal <= 10 MiB: %s)\n", hwm, hwm / 1024.0,
              hwm >= 0 && hwm <= 10 * 1024 ? "met" : "MISSED");
  // File-backed pages are mostly shared library code; anonymous ones are
  // the process's own heap and stacks.
  std::printf("  VmRSS %ld KiB = RssAnon %ld KiB + RssFile %ld KiB (+ RssShmem); threads %ld\n",
              bench::procStatusKiB(bot->pid(), "VmRSS"), bench::procStatusKiB(bot->pid(), "RssAnon"),
              bench::procStatusKiB(bot->pid(), "RssFile"), bench::procStatusKiB(bot->pid(), "Threads"));
  return true;
}

struct Series {
  bench::Usage usage;  // the child's CPU time and context switches during the timed calls
  std::vector<double> micros;
  double percentile(double q) const { return bench::percentile(micros, q); }
  double rps() const {
    double total = 0;
    for (double m : micros) total += m;
    return static_cast<double>(micros.size()) / (total * 1e-6);
  }
};

// `n` sequential calls, each timed from before its write to after its answer
// is decoded.
bool run(HostDriver& c, int n, Series* into) {
  bench::Usage unused;
  bench::UsageMeter meter(c.pid(), into ? &into->usage : &unused);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto r = c.call("lifecycle.config.get", std::nullopt);
    auto end = Clock::now();
    if (!r) {
      std::fprintf(stderr, "call: %s\n", r.error().message().c_str());
      return false;
    }
    if (into) into->micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  base::ignoreSigpipe();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Smoke mode: a few iterations of each measurement, figures printed.
  const bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  const int defaultN = smoke ? 200 : 20000;
  int n = argc > 1 ? std::atoi(argv[1]) : defaultN;
  if (n <= 0) n = defaultN;
  const std::string bin = testsupport::botBinary();
  // Both processes compete with whatever else runs: show how busy the
  // machine was.
  bench::printMachine();
  if (!idleMemory(bin)) return 1;

  auto bot = HostDriver::spawn(bin);
  auto echo = HostDriver::spawn(FRAME_ECHO_BIN);
  if (!bot || !echo || !handshake(*bot)) return 1;
  constexpr int kRounds = 10;
  int warmup = std::min(n / 10 + 1, 2000);
  if (!run(*bot, warmup, nullptr) || !run(*echo, warmup, nullptr)) return 1;
  Series botSeries, echoSeries;
  for (int round = 0; round < kRounds; ++round) {
    int k = n / kRounds + (round < n % kRounds);
    if (!run(*bot, k, &botSeries) || !run(*echo, k, &echoSeries)) return 1;
  }

  std::printf("\n%d sequential \"lifecycle.config.get\" round trips each, %d alternating rounds:\n", n, kRounds);
  std::printf("  %-12s %8s %8s %8s %9s %9s %11s %11s %10s\n", "", "p50 us", "p90 us", "p99 us", "p99.9 us",
              "max us", "requests/s", "CPU us/req", "switches/req");
  for (auto [name, s] : {std::pair{"telegram-bot", &botSeries}, {"frame echo", &echoSeries}}) {
    double count = static_cast<double>(s->micros.size());
    std::printf("  %-12s %8.1f %8.1f %8.1f %9.1f %9.1f %11.0f %11.1f %10.2f\n", name, s->percentile(0.50),
                s->percentile(0.90), s->percentile(0.99), s->percentile(0.999), s->percentile(1.0), s->rps(),
                s->usage.cpuMicros / count, static_cast<double>(s->usage.switches) / count);
  }
  std::printf("  telegram-bot threads after the run: %ld\n", bench::procStatusKiB(bot->pid(), "Threads"));
  double p50 = botSeries.percentile(0.50) / echoSeries.percentile(0.50);
  double p99 = botSeries.percentile(0.99) / echoSeries.percentile(0.99);
  double rps = botSeries.rps() / echoSeries.rps();
  std::printf("  p50 bot/echo %.2f (goal <= 4: %s)\n", p50, p50 <= 4 ? "met" : "MISSED");
  std::printf("  p99 bot/echo %.2f\n", p99);
  std::printf("  throughput bot/echo %.2f (goal >= 0.5: %s)\n", rps, rps >= 0.5 ? "met" : "MISSED");
  return 0;
}
