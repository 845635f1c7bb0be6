// The deletion delays of the tool, system, summary and media broadcasts, and
// the test-only hook that shortens them.
//
// TEST-ONLY HOOK: when the environment variable
// TELEGRAM_BOT_TEST_MS_PER_SECOND holds a positive integer N at the first
// use, every broadcast delay of S seconds lasts S*N milliseconds instead
// (N = 20: 45 s -> 900 ms, 30 s -> 600 ms, 12 s -> 240 ms), so tests of the
// real binary need not wait for the real timers. In-process tests call
// setBroadcastMsPerSecondForTest(). Production never sets either.
//
// Thread-safe.
#pragma once

#include <chrono>

namespace telegram {

// A call's message while no result has come.
inline constexpr std::chrono::seconds kToolCallDelete{45};
// A call's message after its result was edited into it.
inline constexpr std::chrono::seconds kToolResultDelete{30};
// Call and result messages sent on their own; system and summary notices.
inline constexpr std::chrono::seconds kShortBroadcastDelete{12};
// Media of a "multimodal_analyze" result.
inline constexpr std::chrono::seconds kMediaDelete{30};

// `d`, or its test-scaled form (see above).
std::chrono::steady_clock::duration broadcastDelay(std::chrono::seconds d);

// Test-only: N milliseconds per second of delay; 0 restores real time.
void setBroadcastMsPerSecondForTest(int msPerSecond);

}  // namespace telegram
