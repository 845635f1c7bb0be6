// LLM panel presses through the real telegram-bot binary: a
// "callback_query" update from the fake Bot API's long poll, the host calls
// the view needs (answered inline by a HostDriver from a HostModel), the
// edit of the panel message and the answer of the press. Two views:
//   1. models: "models_page:models:3" over 200 models on 4 channels
//      (llm.model.list + llm.channel.list);
//   2. routes: "models_view:routes" over 100 routes of 3 candidates each
//      (llm.route.list + llm.channel.list + llm.model.list), a text cut to
//      the panel limit.
// Each press is timed from the update's push to the answer's arrival at the
// fake server. Bare bus round trips ("lifecycle.config.get") run in
// alternating rounds for the host side's cost. Printed per view: p50/p99 of a
// press, host calls per press, the press over that many round trips, and the
// plugin's own CPU time per press as a share of the press (goal: at most
// 20 %).
//   panel_bench [--smoke] [N]   (presses of each view; default 300, smoke 10)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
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
using bench::micros;
using bench::percentile;
using bench::Usage;
using bench::UsageMeter;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "4242:panel-bench-token";
constexpr int64_t kChat = -42;
constexpr int64_t kPanel = 77;

void fillModel(testsupport::HostModel& m) {
  for (uint64_t c = 1; c <= 4; ++c) {
    m.addChannel({.id = c, .name = "channel-" + std::to_string(c), .provider = "openai", .protocol = "openai",
                  .apiBase = "https://api.example", .enabled = c != 4, .modelCount = 50});
  }
  for (uint64_t i = 1; i <= 200; ++i) {
    uint64_t c = (i - 1) % 4 + 1;
    m.addModel({.id = i, .channelID = c, .channelName = "channel-" + std::to_string(c),
                .modelKey = "model-" + std::to_string(1000 - i), .displayName = "Model " + std::to_string(i),
                .enabled = i % 7 != 0,
                .state = i % 5 == 0 ? std::optional<std::string>("cooling") : std::nullopt});
  }
  for (int r = 0; r < 100; ++r) {
    pluginsdk::LLMRouteView route{.purpose = "purpose-" + std::to_string(100 + r), .enabled = r % 3 != 0};
    route.candidates = {{.position = 1, .targetType = "model", .channelModelID = static_cast<uint64_t>(r + 1),
                         .enabled = true},
                        {.position = 2, .targetType = "channel", .channelID = static_cast<uint64_t>(r % 4 + 1)},
                        {.position = 3, .targetType = "group", .groupID = 9}};
    m.addRoute(route);
  }
}

struct Rig {
  testsupport::TempDir dir;
  testsupport::FakeBotApi bot;
  std::shared_ptr<testsupport::HostModel> model = testsupport::HostModel::make();
  std::unique_ptr<HostDriver> host;

  bool start() {
    if (!bot.ok()) {
      std::fprintf(stderr, "fake Bot API: %s\n", bot.error().c_str());
      return false;
    }
    fillModel(*model);
    // The fake server keeps no budgets: Telegram's pacing is scaled down
    // (test-only setting) so that the figures are the plugin's own work.
    host = HostDriver::spawn(testsupport::botBinary(), {std::string(benchsupport::kNoPacingEnv)}, true);
    if (!host) {
      std::fprintf(stderr, "cannot start the telegram-bot binary\n");
      return false;
    }
    for (const char* method : {"llm.model.list", "llm.channel.list", "llm.route.list"}) {
      host->handle(method, [this, method](const pluginbus::Envelope& req) {
        auto a = model->call(method, req.params.value_or(Json()));
        return a.result.value_or(Json());
      });
    }
    Json config = {{"bot_token", kToken}, {"api_base", bot.baseURL()}, {"download_dir", dir.path()},
                   {"auto_delete_delay_seconds", 0}};
    return bench::loadPlugin(*host, config, [&] {
      return bot.requests("getUpdates").size() >= 1 && bot.requests("setMyCommands").size() >= 1;
    });
  }

  // One press; false unless it was answered and the panel edited.
  bool press(const std::string& data) {
    size_t answers = bot.requests("answerCallbackQuery").size();
    size_t edits = bot.requests("editMessageText").size();
    bot.pushCallbackQuery(kChat, kPanel, data);
    auto err = host->serveFor([&] { return bot.requests("answerCallbackQuery").size() > answers; }, 10s);
    if (err || bot.requests("editMessageText").size() <= edits) {
      std::fprintf(stderr, "press %s: %s\n", data.c_str(), err ? err.message().c_str() : "no edit");
      return false;
    }
    return true;
  }
};

void row(const char* name, const std::vector<double>& v) {
  std::printf("  %-24s p50 %9.1f  p99 %9.1f us\n", name, percentile(v, 0.5), percentile(v, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  base::ignoreSigpipe();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Smoke mode: a few iterations of each measurement, figures printed.
  const bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  const int defaultN = smoke ? 10 : 300;
  int n = argc > 1 ? std::atoi(argv[1]) : defaultN;
  if (n <= 0) n = defaultN;
  bench::printMachine();

  Rig rig;
  if (!rig.start()) return 1;
  struct View {
    const char* name;
    std::string data;
  };
  const View views[] = {{"models (200, page 4)", "models_page:models:3"}, {"routes (100)", "models_view:routes"}};

  // Warm-up, and what one press asks of the host.
  std::map<std::string, long> callsPerPress;
  for (const auto& v : views) {
    long before = 0;
    for (const auto& [m, c] : rig.host->requestCounts()) before += m.rfind("llm.", 0) == 0 ? c : 0;
    if (!rig.press(v.data)) return 1;
    long after = 0;
    for (const auto& [m, c] : rig.host->requestCounts()) after += m.rfind("llm.", 0) == 0 ? c : 0;
    callsPerPress[v.name] = after - before;
    auto edit = rig.bot.last("editMessageText");
    std::printf("%s: %ld host calls, edit body %zu bytes\n", v.name, after - before, edit ? edit->body.size() : 0);
    for (int i = 0; i < (smoke ? 2 : 20); ++i) {
      if (!rig.press(v.data) || !bench::bareRoundTrip(*rig.host)) return 1;
    }
  }

  constexpr int kRounds = 10;
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, Usage> usage;
  std::vector<double> bus;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& v : views) {
      for (int i = 0; i < n / kRounds; ++i) {
        UsageMeter meter(rig.host->pid(), &usage[v.name]);
        auto start = Clock::now();
        if (!rig.press(v.data)) return 1;
        times[v.name].push_back(micros(Clock::now() - start));
      }
    }
    for (int i = 0; i < n / kRounds; ++i) {
      auto start = Clock::now();
      if (!bench::bareRoundTrip(*rig.host)) return 1;
      bus.push_back(micros(Clock::now() - start));
    }
  }

  std::printf("\n%d presses of each view, %d bare bus round trips\n", (n / kRounds) * kRounds,
              (n / kRounds) * kRounds);
  row("bus round trip", bus);
  double rt = percentile(bus, 0.5);
  bool met = true;
  for (const auto& v : views) {
    const auto& t = times[v.name];
    row(v.name, t);
    double p50 = percentile(t, 0.5);
    double cpu = usage[v.name].cpuMicros / static_cast<double>(t.size());
    long calls = callsPerPress[v.name];
    double share = cpu / p50;
    std::printf("    press / (%ld host round trips) = %.2f; plugin CPU per press %.1f us = %.1f %% of the press "
                "(goal <= 20 %%)\n",
                calls, p50 / (static_cast<double>(calls) * rt), cpu, 100 * share);
    met = met && share <= 0.20;
  }
  std::printf("goal %s\n", met ? "met" : "NOT met");
  return bench::endPlugin(*rig.host) ? 0 : 1;
}
