#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "base/json.h"
#include "base/secrets.h"
#include "base/task.h"

namespace base {
namespace {

std::mutex& sinkMu() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<void(std::string_view)>& sink() {
  static auto* s = new std::function<void(std::string_view)>();
  return *s;
}

std::atomic<bool>& sinkSet() {
  static auto* b = new std::atomic<bool>(false);
  return *b;
}

// Standard error's writer; never destroyed (detached tasks log late). A
// program that returns from main (rather than calling exitProcess) flushes
// it at exit too.
LogWriter& stderrWriter() {
  static auto* w = [] {
    auto* writer = new LogWriter(2, kLogQueueBytes);
    std::atexit([] { (void)flushLog(); });
    return writer;
  }();
  return *w;
}

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A value cut to at most kMaxLogValueBytes on a character boundary, with
// "…(+N bytes)" for the N bytes left out.
std::string_view cutValue(std::string_view v, std::string& buf) {
  if (v.size() <= kMaxLogValueBytes) return v;
  size_t keep = kMaxLogValueBytes;
  // Back up over continuation bytes (a character has at most three) so that
  // no character is split.
  while (keep > kMaxLogValueBytes - 3 && (static_cast<unsigned char>(v[keep]) & 0xC0) == 0x80) --keep;
  buf.assign(v.substr(0, keep));
  buf += "\xE2\x80\xA6(+" + std::to_string(v.size() - keep) + " bytes)";
  return buf;
}

}  // namespace

Attr::Attr(std::string_view k, double d) : key(k), value(formatFloatV(d)) {}

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.attrs_.insert(l.attrs_.end(), attrs.begin(), attrs.end());
  return l;
}

std::string formatLogLine(LogLevel level, std::string_view event, const std::vector<Attr>& attrs) {
  char ts[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = ts;
  line += ' ';
  line += levelName(level);
  line += ' ';
  line += event;
  std::string cut;
  for (const auto& a : attrs) {
    std::string_view v = cutValue(a.value, cut);
    line += ' ';
    line += a.key;
    line += '=';
    if (needsQuote(v)) {
      line += quoteQ(v);
    } else {
      line += v;
    }
  }
  line += '\n';
  return line;
}

LogWriter::LogWriter(int fd, size_t maxBytes) : fd_(fd), maxBytes_(maxBytes) {}

void LogWriter::makeRoom(size_t need) {
  auto drop = [&](std::deque<Line>::iterator it) {
    bytes_ -= it->text.size();
    ++droppedTotal_;
    ++droppedUnreported_;
    return queue_.erase(it);
  };
  // The oldest DEBUG/INFO lines first, then (when only warnings and errors
  // are queued) the oldest lines of any level.
  for (auto it = queue_.begin(); it != queue_.end() && bytes_ + need > maxBytes_;) {
    it = (it->level <= LogLevel::Info) ? drop(it) : std::next(it);
  }
  while (!queue_.empty() && bytes_ + need > maxBytes_) drop(queue_.begin());
}

void LogWriter::push(LogLevel level, std::string line) {
  std::unique_lock lk(mu_);
  if (!started_) {
    started_ = true;
    room_ = WriteRoom(fd_);
    // No writer thread: callers write their lines themselves.
    if (startThread("log", [this] { run(); })) direct_ = true;
  }
  if (direct_) {
    lk.unlock();
    writeAll(fd_, line);
    return;
  }
  // Nothing queued or being written, and the output takes the line without
  // waiting: the caller writes it, which costs no wake-up of the writer
  // thread. Otherwise the line is queued behind the others.
  if (queue_.empty() && !writing_ && room_.takes(line.size())) {
    writing_ = true;
    lk.unlock();
    writeAll(fd_, line);
    lk.lock();
    writing_ = false;
    if (queue_.empty()) {
      idle_.notify_all();
      return;
    }
    lk.unlock();
    wake_.notify_one();
    return;
  }
  makeRoom(line.size());
  bytes_ += line.size();
  queue_.push_back({level, std::move(line)});
  bool first = queue_.size() == 1 && !writing_;
  lk.unlock();
  if (first) wake_.notify_one();
}

void LogWriter::run() {
  // Signals go to the threads that wait for them, never to this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::string batch;
  for (;;) {
    std::deque<Line> lines;
    uint64_t dropped;
    {
      std::unique_lock lk(mu_);
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
      // A caller writing its line directly finishes first.
      wake_.wait(lk, [&] { return !queue_.empty() && !writing_; });
      lines.swap(queue_);
      bytes_ = 0;
      dropped = droppedUnreported_;
      droppedUnreported_ = 0;
      writing_ = true;
    }
    batch.clear();
    if (dropped > 0) batch = formatLogLine(LogLevel::Warn, "log.lines_dropped", {Attr("count", dropped)});
    for (const auto& l : lines) batch += l.text;
    writeAll(fd_, batch);
    if (batch.capacity() > (1 << 20)) std::string().swap(batch);
  }
}

bool LogWriter::flush(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, timeout, [&] { return queue_.empty() && !writing_; });
}

uint64_t LogWriter::dropped() const {
  std::lock_guard lk(mu_);
  return droppedTotal_;
}

bool flushLog(std::chrono::steady_clock::duration timeout) { return stderrWriter().flush(timeout); }

void Logger::log(LogLevel level, std::string_view event, std::initializer_list<Attr> attrs) const {
  if (level == LogLevel::Debug) return;
  std::vector<Attr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  std::string line = redactRegistered(formatLogLine(level, event, all));
  if (sinkSet().load(std::memory_order_acquire)) {
    std::lock_guard lk(sinkMu());
    if (sink()) {
      sink()(line);
      return;
    }
  }
  stderrWriter().push(level, std::move(line));
}

const Logger& processLogger() {
  static const Logger* l = new Logger();
  return *l;
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(sinkMu());
  sinkSet().store(static_cast<bool>(s), std::memory_order_release);
  sink() = std::move(s);
}

}  // namespace base
