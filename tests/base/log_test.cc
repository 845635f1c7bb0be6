#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/secrets.h"

namespace base {
namespace {

// The attributes part of a formatted line: everything after the event name.
std::string attrsOf(const std::vector<Attr>& attrs) {
  std::string line = formatLogLine(LogLevel::Info, "ev", attrs);
  return line.substr(line.find(" ev ") + 4);
}

TEST(Log, LongValuesAreCutOnACharacterBoundary) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  std::vector<Case> cases = {
      {"short", "abc", "k=abc\n"},
      {"exactly the limit", std::string(1024, 'a'), "k=" + std::string(1024, 'a') + "\n"},
      // The marker's blank makes the value quoted.
      {"one byte over", std::string(1025, 'a'), "k=\"" + std::string(1024, 'a') + "\xE2\x80\xA6(+1 bytes)\"\n"},
      {"a character across the limit", std::string(1023, 'a') + e,
       "k=\"" + std::string(1023, 'a') + "\xE2\x80\xA6(+2 bytes)\"\n"},
      {"a megabyte with blanks is cut, then quoted", std::string(1 << 20, ' '),
       "k=\"" + std::string(1024, ' ') + "\xE2\x80\xA6(+1047552 bytes)\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(attrsOf({Attr("k", c.value)}), c.want) << c.name;
}

TEST(Log, LinesReachTheSinkWhole) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  processLogger().with({{"component", "x"}}).warn("telegram.text", {{"text", std::string(5000, 'z')}, {"n", 3}});
  processLogger().debug("hidden");
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_NE(l.find(" WARN telegram.text component=x text=\"" + std::string(1024, 'z') + "\xE2\x80\xA6(+3976 bytes)\" n=3\n"),
            std::string::npos)
      << l;
}

// A pipe whose read end the test drains when it chooses.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest the kernel allows
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Everything written so far, once the writer has flushed.
  std::string drain(LogWriter& w) {
    std::string out;
    std::thread reader([&] {
      char buf[4096];
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
        } else if (w.flush(std::chrono::milliseconds(0))) {
          // The writer is idle: what is left in the pipe is the rest.
          while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
          return;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    EXPECT_TRUE(w.flush(std::chrono::seconds(30)));
    reader.join();
    return out;
  }
};

std::string numbered(int i) { return "line " + std::to_string(i) + std::string(90, '.') + "\n"; }

TEST(LogWriter, WritesEveryLineInOrderAndFlushWaitsForThem) {
  Pipe p;
  auto* w = new LogWriter(p.fds[1], 1 << 20);  // never freed: its thread lives on
  std::string want;
  // More than the pipe holds, so the writer is still busy when flush starts.
  for (int i = 0; i < 500; ++i) {
    want += numbered(i);
    w->push(LogLevel::Info, numbered(i));
  }
  EXPECT_EQ(p.drain(*w), want);
  EXPECT_EQ(w->dropped(), 0u);
}

TEST(LogWriter, AStuckOutputDropsOldInfoLinesNotWarningsAndNeverBlocks) {
  Pipe p;
  auto* w = new LogWriter(p.fds[1], 2000);  // room for about twenty lines
  // Nobody reads: the writer blocks on the full pipe while lines keep coming.
  for (int i = 0; i < 20000; ++i) w->push(i == 10000 ? LogLevel::Warn : LogLevel::Info, numbered(i));
  std::string out = p.drain(*w);
  EXPECT_GT(w->dropped(), 19000u);
  EXPECT_NE(out.find("WARN log.lines_dropped count="), std::string::npos);
  EXPECT_NE(out.find(numbered(10000)), std::string::npos) << "the warning was dropped";
  EXPECT_NE(out.find(numbered(19999)), std::string::npos) << "the newest line was dropped";
  EXPECT_LT(out.size(), 20000 * numbered(0).size() / 10);
}

TEST(LogWriter, ALineThatFindsRoomIsWrittenBeforePushReturns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // the default size: room for many lines
  auto* w = new LogWriter(fds[1], 1 << 20);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[256];
  for (int i = 0; i < 3; ++i) {
    w->push(LogLevel::Info, numbered(i));
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "line " << i << " not written by its caller";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), numbered(i));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Callers writing directly and the writer thread writing queued lines never
// interleave or reorder one thread's lines, whether the pipe has room or not.
TEST(LogWriter, ThreadsLinesStayWholeAndInOrderUnderASlowReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 16384);  // fills now and then: both paths run
  auto* w = new LogWriter(fds[1], 64 << 20);
  constexpr int kThreads = 4, kLines = 3000;
  std::string out;
  std::thread reader([&] {
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([w, t] {
      for (int i = 0; i < kLines; ++i) w->push(LogLevel::Info, "t" + std::to_string(t) + " " + numbered(i));
    });
  }
  for (auto& th : writers) th.join();
  ASSERT_TRUE(w->flush(std::chrono::seconds(30)));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(w->dropped(), 0u);
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line + "\n", "t" + std::to_string(t) + " " + numbered(next[t])) << "torn or out of order";
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(Log, RegisteredSecretsNeverReachALine) {
  const std::string token = "123456789:CANARYsecretForTheLogTest_abcdef";
  registerSecret(token);
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  processLogger().with({{"url", "https://api.telegram.org/bot" + token + "/getMe"}}).error("x.failed", {
      {"err", "echo 123456789%3ACANARYsecretForTheLogTest_abcdef"}, {"event_" + token, 1}});
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("CANARYsecret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("<redacted>"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace base
