// The process logger: whole lines on standard error (standard output carries
// the bus), "2026/01/02 15:04:05 INFO event key=value ...". Values with
// blanks, quotes or '=' are printed quoted; a value longer than
// kMaxLogValueBytes is cut there, marked "…(+N bytes)". DEBUG lines are not
// printed. Every line passes base::redactRegistered before it goes anywhere.
//
// Thread-safe. Each line is formatted by its caller and queued to one writer
// thread, which writes the queued lines in batches; no lock is held across a
// write. The queue is bounded: when standard error cannot keep up, the oldest
// DEBUG/INFO lines are dropped (counted, and reported by a "log.lines_dropped"
// line) and the caller never waits. flushLog() (called by base::exitProcess)
// waits for the queue to drain.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/write_room.h"

namespace base {

inline constexpr size_t kMaxLogValueBytes = 1024;

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e ? e.message() : "<nil>") {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  Attr(std::string_view k, double d);
  template <std::integral I>
  Attr(std::string_view k, I i) : key(k), value(std::to_string(i)) {}
};

enum class LogLevel { Debug, Info, Warn, Error };

class Logger {
 public:
  Logger() = default;
  // A logger that adds `attrs` to every line.
  Logger with(std::initializer_list<Attr> attrs) const;

  void log(LogLevel level, std::string_view event, std::initializer_list<Attr> attrs) const;
  void debug(std::string_view event, std::initializer_list<Attr> attrs = {}) const {
    log(LogLevel::Debug, event, attrs);
  }
  void info(std::string_view event, std::initializer_list<Attr> attrs = {}) const {
    log(LogLevel::Info, event, attrs);
  }
  void warn(std::string_view event, std::initializer_list<Attr> attrs = {}) const {
    log(LogLevel::Warn, event, attrs);
  }
  void error(std::string_view event, std::initializer_list<Attr> attrs = {}) const {
    log(LogLevel::Error, event, attrs);
  }

 private:
  std::vector<Attr> attrs_;
};

// Lines queued for one writer thread that writes them to a file descriptor
// in batches. push() never blocks: past `maxBytes` queued, the oldest
// DEBUG/INFO lines make room (or, when there are none, the oldest lines),
// and the next batch starts with a "log.lines_dropped" line giving the count.
// A line that finds nothing queued is written by its caller when the output
// takes it without waiting (a file, /dev/null, a pipe with room): no thread
// hand-off for the usual trickle of lines. The writer thread starts with the
// first line; if it cannot be started, lines are written by their caller.
// Thread-safe.
class LogWriter {
 public:
  LogWriter(int fd, size_t maxBytes);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Must not be destroyed while its thread runs: the process writer never is.
  ~LogWriter() = default;

  void push(LogLevel level, std::string line);
  // Waits until every line pushed so far is written (or dropped), at most
  // `timeout`. False on time-out.
  bool flush(std::chrono::steady_clock::duration timeout);
  // Lines dropped so far.
  uint64_t dropped() const;

 private:
  struct Line {
    LogLevel level;
    std::string text;
  };
  void run();
  void makeRoom(size_t need);  // mu_ held

  const int fd_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Line> queue_;
  size_t bytes_ = 0;
  uint64_t droppedTotal_ = 0, droppedUnreported_ = 0;
  // writing_: the writer thread or a caller is writing.
  bool writing_ = false, started_ = false, direct_ = false;
  WriteRoom room_;  // probed when the first line comes
};

// Queued bytes of standard error's writer before old lines are dropped.
inline constexpr size_t kLogQueueBytes = 4 << 20;

// Waits (at most `timeout`) until every line logged so far is written.
bool flushLog(std::chrono::steady_clock::duration timeout = std::chrono::seconds(2));

// The process logger, without attributes.
const Logger& processLogger();

// Replaces where lines go (tests capture them); an empty function restores
// standard error. Each call receives one whole, redacted line with its
// newline, synchronously on the logging thread (under the sink lock).
void setLogSink(std::function<void(std::string_view)> sink);

// Formats one line; exposed for tests.
std::string formatLogLine(LogLevel level, std::string_view event, const std::vector<Attr>& attrs);

}  // namespace base
