/*
 * Receives SIGINT and SIGTERM with sigwait on a detached thread instead of in a signal handler, so
 * it may lock the mutex, print and notify. The first signal sets the flag that requested() and
 * waitFor() read.
 */
#include "stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace hostsim {

StopSignal::StopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the thread starts, so the thread inherits the mask that sigwait needs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([this] { wait(); }).detach();
}

void StopSignal::wait() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lk(mu_);
    if (requested_) {
      std::fputs("\nhostsim: stopped at once\n", stderr);
      // Skips destructors and exit handlers, which might hang. SIGINT is 2, so the status is 130.
      std::_Exit(128 + sig);
    }
    requested_ = true;
    std::fputs("\nhostsim: stopping (press Ctrl-C again to quit at once)\n", stderr);
    cv_.notify_all();
  }
}

bool StopSignal::requested() const {
  std::lock_guard lk(mu_);
  return requested_;
}

bool StopSignal::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Returns at once if the stop came before the call.
  return cv_.wait_for(lk, timeout, [&] { return requested_; });
}

}  // namespace hostsim
