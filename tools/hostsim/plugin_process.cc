/*
 * Runs the plugin as a child whose standard input and output become the bus stream, while a thread
 * of its own reads standard error line by line. That thread keeps the latest problem lines under
 * the mutex, where recentProblems() copies them from. It ends when the log pipe does, which is why
 * the destructor gets rid of the child before it joins the thread.
 */
#include "plugin_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hostsim {
namespace {

// The oldest line is dropped when the 21st arrives, so a noisy plugin cannot make the list grow
// without bound.
constexpr size_t kKeptProblems = 20;

}  // namespace

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::spawn(Options options) {
  testsupport::ChildOptions o{.path = options.binary, .env = options.env, .unsetEnv = options.unsetEnv};
  o.ownProcessGroup = true;
  auto child = testsupport::ChildProcess::spawn(std::move(o));
  if (!child) return base::fail(base::Error::wrap("plugin binary", child.error()));
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->child_ = std::move(*child);
  // The options must be in place before the log thread starts, because readLog() reads logFile and
  // echoAll from them without a lock.
  p->options_ = std::move(options);
  p->stream_ = pluginbus::pipeStream(p->child_->takeStdout(), p->child_->takeStdin());
  // From here on the descriptor belongs to readLog(), which closes it when the log ends.
  int logFd = p->child_->takeStderr();
  p->logReader_ = std::thread([raw = p.get(), logFd] { raw->readLog(logFd); });
  return p;
}

// The child's destructor ends its input and reaps it (killing it after
// 10 s); then its log ends.
PluginProcess::~PluginProcess() {
  closeInput();
  child_.reset();
  if (logReader_.joinable()) logReader_.join();
}

void PluginProcess::readLog(int fd) {
  // If the file cannot be opened, reading goes on without it: the pipe must still be drained, or a
  // plugin that logs a lot would block on a full one.
  std::FILE* file = options_.logFile.empty() ? nullptr : std::fopen(options_.logFile.c_str(), "a");
  std::string pending;
  char buf[4096];
  auto handleLine = [&](const std::string& line) {
    if (file) {
      std::fputs(line.c_str(), file);
      std::fputc('\n', file);
      std::fflush(file);
    }
    // The level counts only as a word between spaces, so "WARNING" does not match.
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
    // A read can end in the middle of a line. After "ab\ncd" the line "ab" is handled and "cd"
    // waits in pending for the next read.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      handleLine(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // The last line may lack its newline, for example when the plugin is killed while writing.
  if (!pending.empty()) handleLine(pending);
  if (file) std::fclose(file);
  ::close(fd);
}

void PluginProcess::closeInput() {
  if (stream_) (void)stream_->close();
}

std::optional<int> PluginProcess::waitExit(std::chrono::milliseconds timeout) { return child_->wait(timeout); }

void PluginProcess::kill() { child_->kill(); }

std::vector<std::string> PluginProcess::recentProblems() const {
  std::lock_guard lk(mu_);
  return {problems_.begin(), problems_.end()};
}

}  // namespace hostsim
