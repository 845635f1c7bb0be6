// A ticker for the broadcast's periodic tasks: ticks every `period` from its
// construction and keeps at most one missed tick, so a step that overran the
// period is followed at once by the next, and later ticks keep the original
// rhythm. Not thread-safe: one task owns it.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/context.h"

namespace telegram {

class ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ticker(Clock::duration period) : start_(Clock::now()), period_(period), next_(start_ + period) {}

  // Waits for the next tick; false when `stop` ended first.
  bool wait(const base::Ctx& stop) {
    if (stop->waitFor(std::max(Clock::duration::zero(), next_ - Clock::now()))) return false;
    // The first tick after this one was taken.
    next_ = start_ + period_ * ((Clock::now() - start_) / period_ + 1);
    return true;
  }

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace telegram
