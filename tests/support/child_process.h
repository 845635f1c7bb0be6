// ChildProcess: one program started with pipes on its standard streams, for
// the tests, the benchmarks and hostsim alike (it links no test framework).
//
// spawn() forks and execs with the descriptors, environment, resource limits
// and process group asked for; a failed exec comes back as spawn()'s error,
// not as a child that exits 127. The parent's ends of the pipes belong to the
// object until taken with take*(); they are close-on-exec, so later children
// do not inherit them.
//
// The destructor ends the child's input, gives it 10 seconds to exit, then
// kills it and reaps it: no child outlives its owner.
//
// Thread-safety: wait(), kill() and exitStatus() may be called from any
// thread; `mu_` guards pid_ and status_ (wait() polls under it, so that the
// process id cannot be reaped and reused under a concurrent kill()). The
// descriptor accessors belong to the owning thread.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace testsupport {

// `name` itself when it holds a '/', else the first executable of that name
// in a directory of $PATH; empty when there is none.
std::string findProgram(const std::string& name);

struct ChildOptions {
  // Where a standard stream of the child goes.
  enum class Stream {
    Pipe,     // a pipe whose other end this object holds
    Null,     // /dev/null
    Inherit,  // ours
    TempFile, // an unlinked temporary file (standard error only; read with capturedStderr())
    File      // appended to `outFile` / `errFile` (created when missing)
  };

  std::string path;                   // without a '/', looked up in $PATH
  std::vector<std::string> args;      // argv[1..]; argv[0] is `path`
  std::vector<std::string> env;       // "NAME=value", added to ours, replacing a variable of that name
  std::vector<std::string> unsetEnv;  // names dropped from ours
  Stream in = Stream::Pipe, out = Stream::Pipe, err = Stream::Pipe;
  std::string outFile, errFile;       // for Stream::File
  // setrlimit(resource, limit) in the child before exec, e.g. {RLIMIT_AS, {n, n}}.
  std::vector<std::pair<int, rlimit>> rlimits;
  // A process group of its own with SIGINT and SIGTERM at their defaults,
  // so a Ctrl-C at the terminal reaches the parent only.
  bool ownProcessGroup = false;
};

// What runToEnd() saw.
struct ChildRun {
  int status = -1;        // exit status (128 + signal), -1 when it never ran
  std::string out, err;   // what it wrote to piped standard output and error
  bool timedOut = false;  // killed at the time limit
  base::Error startErr;   // why it could not start
};

class ChildProcess {
 public:
  // Starts the program with its input at end of stream, collects its piped
  // output until it exits, and kills it when `limit` passes first.
  static ChildRun runToEnd(ChildOptions options, std::chrono::milliseconds limit);

  [[nodiscard]] static base::Result<std::unique_ptr<ChildProcess>> spawn(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The parent's ends of the piped streams, -1 when not piped or taken.
  int stdinFd() const { return inFd_; }
  int stdoutFd() const { return outFd_; }
  int stderrFd() const { return errFd_; }
  // Hands a descriptor over to the caller, who closes it from then on.
  int takeStdin() { return std::exchange(inFd_, -1); }
  int takeStdout() { return std::exchange(outFd_, -1); }
  int takeStderr() { return std::exchange(errFd_, -1); }
  // Closes our end of the child's input (end of stream for the child).
  void closeStdin();

  // With ChildOptions::err == TempFile: everything written so far.
  std::string capturedStderr() const;
  long capturedStderrBytes() const;

  // Waits until the child exits or `timeout` passes: its exit status, 128 +
  // the signal number when a signal ended it, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // The exit status once wait() saw it.
  std::optional<int> exitStatus() const;
  // Sends `sig` unless the child was reaped already.
  void kill(int sig = 9);
  // SIGTERM, then SIGKILL when it has not exited after `grace`; waits for
  // the exit. The exit status.
  std::optional<int> stop(std::chrono::milliseconds grace);

 private:
  ChildProcess() = default;

  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  int capturedFd_ = -1;  // the TempFile of standard error
  mutable std::mutex mu_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
