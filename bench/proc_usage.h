// Shared by the benchmarks: percentiles, and what a child process spends
// (CPU time and context switches of all its threads) over a stretch of a run.
#pragma once

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace bench {

// The number on the "Name:" line of /proc/<pid>/status (VmHWM and VmRSS in
// KiB, Threads a count); -1 when missing.
inline long procStatusKiB(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The q-quantile (0..1) of `v`; 0 when empty.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size()));
  return v[std::min(k, v.size() - 1)];
}

// CPU time the process's live threads have run so far, in microseconds, from
// the scheduler's nanosecond counts (/proc/<pid>/stat counts in 10 ms ticks,
// too coarse for a stretch of some milliseconds). The plugin's idle workers
// stay for 20 s, longer than any stretch measured here.
inline double procCPUMicros(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total += ns / 1000;
  }
  return total;
}

// Context switches of all the process's threads so far.
inline long procContextSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return total;
}

// CPU time and context switches over a stretch of the run.
struct Usage {
  double cpuMicros = 0;
  long switches = 0;
};

// Adds what the process spent during the meter's lifetime to `into`.
class UsageMeter {
 public:
  UsageMeter(pid_t pid, Usage* into) : pid_(pid), into_(into) {
    if (pid_ > 0) {
      cpu0_ = procCPUMicros(pid_);
      sw0_ = procContextSwitches(pid_);
    }
  }
  ~UsageMeter() {
    if (pid_ <= 0) return;
    into_->cpuMicros += procCPUMicros(pid_) - cpu0_;
    into_->switches += procContextSwitches(pid_) - sw0_;
  }
  UsageMeter(const UsageMeter&) = delete;
  UsageMeter& operator=(const UsageMeter&) = delete;

 private:
  pid_t pid_;
  Usage* into_;
  double cpu0_ = 0;
  long sw0_ = 0;
};

// "machine: <n> CPUs, load average <1 min>", so that a reader can judge the figures.
inline void printMachine() {
  std::ifstream loadavg("/proc/loadavg");
  std::string load1;
  loadavg >> load1;
  std::printf("machine: %ld CPUs, load average %s\n", sysconf(_SC_NPROCESSORS_ONLN), load1.c_str());
}

}  // namespace bench
