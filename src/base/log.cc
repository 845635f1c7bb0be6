#include "base/log.h"

#include <ctime>
#include <mutex>
#include <unistd.h>

#include "base/json.h"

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

void writeAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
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

void Logger::log(LogLevel level, std::string_view event, std::initializer_list<Attr> attrs) const {
  if (level == LogLevel::Debug) return;
  std::vector<Attr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  std::string line = formatLogLine(level, event, all);  // outside the lock
  std::lock_guard lk(sinkMu());  // held only for the one write
  if (sink()) {
    sink()(line);
  } else {
    writeAll(line);
  }
}

const Logger& processLogger() {
  static const Logger* l = new Logger();
  return *l;
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(sinkMu());
  sink() = std::move(s);
}

}  // namespace base
