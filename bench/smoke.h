// Smoke mode of the benchmark programs: `--smoke` on the command line (taken
// out of argv) or BENCH_SMOKE=1 in the environment. A program in smoke mode
// runs a few iterations of each of its measurements, prints its figures,
// skips its timing goals and exits 0 when everything worked; CI runs every
// benchmark this way so that one that stops working fails the build.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

namespace benchsupport {

// True in smoke mode; removes "--smoke" from argv (argc shrinks).
inline bool takeSmokeFlag(int& argc, char** argv) {
  bool smoke = false;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  argv[argc] = nullptr;
  const char* env = std::getenv("BENCH_SMOKE");
  return smoke || (env && *env && std::strcmp(env, "0") != 0);
}

// Arguments for benchmark::Initialize: argv, with (in smoke mode) Google
// Benchmark's minimum time cut to a millisecond, so each benchmark runs a few
// iterations. Keep the result alive while argv is used.
inline std::vector<char*> benchmarkArgs(int& argc, char** argv, bool smoke) {
  static char minTime[] = "--benchmark_min_time=0.001";
  std::vector<char*> out(argv, argv + argc);
  if (smoke) out.insert(out.begin() + (argc > 0 ? 1 : 0), minTime);
  argc = static_cast<int>(out.size());
  out.push_back(nullptr);
  return out;
}

// Environment for a plugin under a benchmark whose fake Bot API keeps no
// budgets: Telegram's pacing scaled down 10,000 times (a test-only setting),
// so that a send or a panel edit is timed, not the wait for its turn.
inline constexpr const char* kNoPacingEnv = "TELEGRAM_BOT_TEST_OUTBOX_PACE=0.0001";

}  // namespace benchsupport
