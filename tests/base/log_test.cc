#include <gtest/gtest.h>

#include "base/log.h"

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

}  // namespace
}  // namespace base
