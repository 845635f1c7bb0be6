// StopSignal turns Ctrl-C (SIGINT) and SIGTERM into a request to stop that
// the modes check and wait for; a second signal ends the process at once.
//
// Construct it first in main, before any other thread starts: it blocks the
// two signals in the calling thread, which every later thread inherits, and
// waits for them on a thread of its own. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hostsim {

class StopSignal {
 public:
  StopSignal();
  bool requested() const;
  // Waits until a stop is requested or `timeout` passes; true when requested.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  void wait();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool requested_ = false;
};

}  // namespace hostsim
