/*
 * Starts programs with fork and exec, then drains, signals and reaps them. Spawning prepares the
 * streams, arguments and environment in the parent, and learns through a separate close-on-exec
 * pipe whether the child got as far as exec. Running to the end builds on that: it polls the
 * output pipes until they close or the deadline passes, then collects the exit status. The status
 * is stored once, under the mutex, when the child is reaped; signalling checks it there, so the
 * order of reaping and killing stays well defined.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// An entry without '=' is returned whole, because find() gives npos and substr() then takes
// everything.
std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment without the variables in `unset` or set by `extra`, then
// `extra`.
std::vector<std::string> childEnv(const std::vector<std::string>& extra, const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e, name = envName(entry);
    bool drop = std::find(unset.begin(), unset.end(), name) != unset.end();
    // Dropping our own entry first leaves one value per name: with A=1 inherited and A=2 in
    // `extra`, the child sees only A=2.
    for (const auto& x : extra) drop = drop || envName(x) == name;
    if (!drop) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The null-terminated array that execve() expects. It points into `strings`, which must stay alive
// and unchanged while the result is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // `<=` lets a trailing ':' yield one last empty entry, which means the current directory. With
  // "/bin:" the first pass tries /bin, the second starts at 5, the size, and tries "."; then start
  // is 6 and the loop ends.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

namespace {

// Resetting to -1 makes a second close harmless, which the clean-up paths and the destructor rely
// on.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The two ends of one standard stream: the child's descriptor and ours.
struct Ends {
  int child = -1;  // -1: inherit
  int parent = -1;
};

base::Result<Ends> openEnds(ChildOptions::Stream how, bool childReads, const std::string& file) {
  using S = ChildOptions::Stream;
  Ends e;
  switch (how) {
    case S::Inherit:
      return e;
    case S::Null:
      e.child = ::open("/dev/null", (childReads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (e.child < 0) return base::fail(std::string("open /dev/null: ") + std::strerror(errno));
      return e;
    case S::File:
      // With O_APPEND, standard output and error can name the same file without overwriting each
      // other.
      e.child = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (e.child < 0) return base::fail(file + ": " + std::strerror(errno));
      return e;
    case S::TempFile: {
      std::string tmpl = (std::filesystem::temp_directory_path() / "child-stderr-XXXXXX").string();
      e.child = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (e.child < 0) return base::fail(std::string("temporary file: ") + std::strerror(errno));
      ::unlink(tmpl.c_str());  // read through our descriptor; gone with the last one
      // Our own descriptor for the file, since spawn() closes the child's end in the parent.
      e.parent = ::dup(e.child);
      ::fcntl(e.parent, F_SETFD, FD_CLOEXEC);
      return e;
    }
    case S::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return base::fail(std::string("pipe: ") + std::strerror(errno));
      // p[0] is the read end and p[1] the write end, so the child gets p[0] only for standard
      // input.
      e.child = childReads ? p[0] : p[1];
      e.parent = childReads ? p[1] : p[0];
      return e;
    }
  }
  return e;
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(ChildOptions o) {
  // A name that is not found stays as given, so that access() below sets the errno for the
  // message.
  if (auto found = findProgram(o.path); !found.empty()) o.path = found;
  if (::access(o.path.c_str(), X_OK) != 0) return base::fail(o.path + ": " + std::strerror(errno));
  using S = ChildOptions::Stream;
  if (o.in == S::TempFile || o.out == S::TempFile || o.in == S::File) {
    return base::fail("TempFile serves standard error only, File the output streams");
  }
  Ends ends[3];
  const ChildOptions::Stream how[3] = {o.in, o.out, o.err};
  // Usable at any stage, because ends not opened yet, or closed already, are -1 and skipped.
  auto closeAll = [&] {
    for (auto& e : ends) {
      closeFd(e.child);
      closeFd(e.parent);
    }
  };
  for (int i = 0; i < 3; ++i) {
    auto e = openEnds(how[i], i == 0, i == 1 ? o.outFile : o.errFile);
    if (!e) {
      closeAll();
      return base::fail(e.error());
    }
    ends[i] = *e;
  }
  int report[2];  // the child writes errno here when exec fails
  if (::pipe2(report, O_CLOEXEC) != 0) {
    closeAll();
    return base::fail(std::string("pipe: ") + std::strerror(errno));
  }

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argStrings = {o.path};
  argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
  std::vector<std::string> envStrings = childEnv(o.env, o.unsetEnv);
  // The pointers refer to argStrings and envStrings, so neither may be changed from here on.
  std::vector<char*> argv = pointers(argStrings), envp = pointers(envStrings);
  const char* path = o.path.c_str();
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < 3; ++i) {
      if (ends[i].child >= 0 && ::dup2(ends[i].child, i) < 0) {
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
      }
    }
    // An ignored signal stays ignored across exec, and the signal mask is inherited too. Without
    // this reset the program could start deaf to the SIGTERM that stop() sends.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.ownProcessGroup) ::setpgid(0, 0);
    // Set in the child, so the parent's limits do not change. A refused limit is reported the same
    // way as a failed exec.
    for (const auto& [resource, limit] : o.rlimits) {
      if (::setrlimit(resource, &limit) != 0) {
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
      }
    }
    ::execve(path, argv.data(), envp.data());
    // Reached only when execve() failed, as it does not return on success.
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // Saved before the close() calls below can overwrite errno.
  int forkErr = errno;
  ::close(report[1]);
  // If the parent kept the write ends of the output pipes, its reads would never reach end of file
  // after the child exits.
  for (auto& e : ends) closeFd(e.child);
  if (pid < 0) {
    ::close(report[0]);
    closeAll();
    return base::fail(std::string("fork: ") + std::strerror(forkErr));
  }
  int childErr = 0;
  ssize_t n;
  // Blocks until the child has either exec'd or failed. A successful exec closes the pipe and
  // read() returns 0; a failure delivers one int, for instance ENOENT.
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    // The failed child has exited or is about to; reaping it here leaves no zombie, since no
    // object will own it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    return base::fail("start " + o.path + ": " + std::strerror(childErr));
  }

  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->pid_ = pid;
  c->inFd_ = ends[0].parent;
  c->outFd_ = ends[1].parent;
  // Kept apart from errFd_, so that stderrFd() stays -1 and runToEnd() does not poll a regular
  // file.
  if (o.err == ChildOptions::Stream::TempFile) {
    c->capturedFd_ = ends[2].parent;
  } else {
    c->errFd_ = ends[2].parent;
  }
  return c;
}

ChildRun ChildProcess::runToEnd(ChildOptions options, std::chrono::milliseconds limit) {
  ChildRun run;
  auto started = spawn(std::move(options));
  if (!started) {
    run.startErr = started.error();
    return run;
  }
  auto& c = **started;
  c.closeStdin();
  auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::pair<int, std::string*>> open;
  if (c.outFd_ >= 0) open.push_back({c.outFd_, &run.out});
  if (c.errFd_ >= 0) open.push_back({c.errFd_, &run.err});
  char buf[4096];
  while (!open.empty()) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      run.timedOut = true;
      c.kill();
      break;
    }
    std::vector<pollfd> fds;
    for (auto& [fd, _] : open) fds.push_back({fd, POLLIN, 0});
    // A time-out or an interrupted poll goes back to the top, where the deadline is checked again.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    // Backwards, because erasing entry i shifts only the later ones, which are done; `open` and
    // `fds` stay aligned for the rest.
    for (size_t i = fds.size(); i-- > 0;) {
      // Any event leads to a read, so a hang-up without data is seen as end of file and removes
      // the stream.
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open.erase(open.begin() + static_cast<long>(i));
        continue;
      }
      open[i].second->append(buf, static_cast<size_t>(n));
    }
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Closed streams do not prove an exit, so the child gets what remains of the limit. After a
  // time-out above, `left` may be negative and is raised to 0, which still checks once.
  auto status = c.wait(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    run.timedOut = true;
    c.kill();
    status = c.wait(std::chrono::seconds(10));
  }
  run.status = status.value_or(-1);
  return run;
}

ChildProcess::~ChildProcess() {
  // Must come before the wait: a child that reads until end of input would otherwise use up the
  // whole grace period.
  closeStdin();
  if (!wait(std::chrono::seconds(10))) {
    kill();
    wait(std::chrono::seconds(10));
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(capturedFd_);
}

void ChildProcess::closeStdin() { closeFd(inFd_); }

std::string ChildProcess::capturedStderr() const {
  std::string out;
  if (capturedFd_ < 0) return out;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread() leaves the file offset alone. The child's descriptor shares it, so moving it would
    // shift where the child writes next.
    ssize_t n = ::pread(capturedFd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

long ChildProcess::capturedStderrBytes() const {
  struct stat st {};
  return capturedFd_ >= 0 && ::fstat(capturedFd_, &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // A stored status is returned again without another waitpid(), which would fail for a child
      // already reaped.
      if (status_ || pid_ <= 0) return status_;
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A child ended by SIGTERM, signal 15, gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
    }
    // Tested after waitpid(), so a timeout of 0 still notices a child that has already exited.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // The lock is released while sleeping, which lets kill() and exitStatus() in between polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  kill(SIGTERM);
  if (auto status = wait(grace)) return status;
  kill(SIGKILL);
  return wait(std::chrono::seconds(10));
}

std::optional<int> ChildProcess::exitStatus() const {
  std::lock_guard lk(mu_);
  return status_;
}

void ChildProcess::kill(int sig) {
  std::lock_guard lk(mu_);
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

}  // namespace testsupport
