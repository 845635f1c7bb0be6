#include "plugin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace hostsim {
namespace {

constexpr size_t kKeptProblems = 20;

std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment without the variables in `unset` or set by `extra`, then
// `extra`.
std::vector<std::string> childEnv(const std::vector<std::string>& extra, const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e, name = envName(entry);
    bool drop = std::find(unset.begin(), unset.end(), name) != unset.end();
    for (const auto& x : extra) drop = drop || envName(x) == name;
    if (!drop) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::spawn(Options options) {
  if (::access(options.binary.c_str(), X_OK) != 0) {
    return base::fail("plugin binary " + options.binary + ": " + std::strerror(errno));
  }
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    return base::fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> envStrings = childEnv(options.env, options.unsetEnv);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = options.binary;
  char* argv[] = {path.data(), nullptr};

  std::unique_ptr<PluginProcess> p(new PluginProcess());
  int rc = posix_spawn(&p->pid_, path.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return base::fail("spawn " + path + ": " + std::strerror(rc));
  }
  p->options_ = std::move(options);
  p->stream_ = pluginbus::pipeStream(out[0], in[1]);
  int logFd = err[0];
  p->logReader_ = std::thread([raw = p.get(), logFd] { raw->readLog(logFd); });
  return p;
}

PluginProcess::~PluginProcess() {
  closeInput();
  if (!waitExit(std::chrono::seconds(10))) {
    kill();
    waitExit(std::chrono::seconds(5));
  }
  if (logReader_.joinable()) logReader_.join();
}

void PluginProcess::readLog(int fd) {
  std::FILE* file = options_.logFile.empty() ? nullptr : std::fopen(options_.logFile.c_str(), "a");
  std::string pending;
  char buf[4096];
  auto handleLine = [&](const std::string& line) {
    if (file) {
      std::fputs(line.c_str(), file);
      std::fputc('\n', file);
      std::fflush(file);
    }
    bool problem = line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos;
    if (problem) {
      std::lock_guard lk(mu_);
      problems_.push_back(line);
      if (problems_.size() > kKeptProblems) problems_.pop_front();
    }
    if (problem || options_.echoAll) std::fprintf(stderr, "plugin: %s\n", line.c_str());
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      handleLine(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) handleLine(pending);
  if (file) std::fclose(file);
  ::close(fd);
}

void PluginProcess::closeInput() {
  if (stream_) (void)stream_->close();
}

std::optional<int> PluginProcess::waitExit(std::chrono::milliseconds timeout) {
  std::lock_guard lk(procMu_);
  if (status_ || pid_ <= 0) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::kill() {
  std::lock_guard lk(procMu_);
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::vector<std::string> PluginProcess::recentProblems() const {
  std::lock_guard lk(mu_);
  return {problems_.begin(), problems_.end()};
}

}  // namespace hostsim
