/*
 * Turns a delay in seconds into the duration the timers use, scaled by one process-wide factor
 * that the environment seeds on first use and the test setter can replace.
 */
#include "telegram/broadcast/broadcast_delays.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace telegram {
namespace {

int fromEnvironment() {
  const char* v = std::getenv("TELEGRAM_BOT_TEST_MS_PER_SECOND");
  if (!v) return 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // Trailing text and values from 1000 up are rejected, so "20x" and "1000" both give 0, which
  // means real time.
  return (end != v && *end == '\0' && n > 0 && n < 1000) ? static_cast<int>(n) : 0;
}

std::atomic<int>& msPerSecond() {
  static std::atomic<int> value{fromEnvironment()};
  return value;
}

}  // namespace

std::chrono::steady_clock::duration broadcastDelay(std::chrono::seconds d) {
  int n = msPerSecond().load(std::memory_order_relaxed);
  if (n <= 0) return d;
  return std::chrono::milliseconds(d.count() * n);
}

void setBroadcastMsPerSecondForTest(int n) { msPerSecond().store(n > 0 ? n : 0); }

}  // namespace telegram
