// The process logger: whole lines on standard error (standard output carries
// the bus), "2026/01/02 15:04:05 INFO event key=value ...". Values with
// blanks, quotes or '=' are printed quoted; a value longer than
// kMaxLogValueBytes is cut there, marked "…(+N bytes)". DEBUG lines are not
// printed. Thread-safe: each line is formatted by its caller and written in
// one write under the process-wide sink lock, which is held for nothing else.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// The process logger, without attributes.
const Logger& processLogger();

// Replaces where lines go (tests capture them); an empty function restores
// standard error. Each call receives one whole line with its newline.
void setLogSink(std::function<void(std::string_view)> sink);

// Formats one line; exposed for tests.
std::string formatLogLine(LogLevel level, std::string_view event, const std::vector<Attr>& attrs);

}  // namespace base
