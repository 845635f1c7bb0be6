/*
 * Checks how a JSON value becomes short display text, and how text is split into trimmed lines,
 * counted and joined again. The two halves are independent. contentLines and totalLineCount run on
 * the same text in each row, which sets the lines kept against the lines there are.
 */
#include "telegram/text/value_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

// `n` copies of `c`, then `tail`. Built with append: GCC 12 warns falsely
// (-Warray-bounds) on `std::string(n, c) + tail` at -O2.
using testsupport::repeated;

using base::Json;

using testsupport::parse;

TEST(ArgValueToStringTest, EachKindOfValue) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  // Strings are cut after 300 characters and the ellipsis is added to those. Null and an empty
  // list give no text at all, whereas an empty object prints as {} and a null inside a list is
  // still written out.
  const Case cases[] = {
      {"null", Json(), ""},
      {"text", "hello", "hello"},
      {"text of 300 characters stays", std::string(300, 'x'), std::string(300, 'x')},
      {"text of 301 characters is cut", std::string(301, 'x'), repeated(300, 'x', "…")},
      {"text counts characters, not bytes", repeated(300, 'x', "你"), repeated(300, 'x', "…")},
      {"true", true, "true"},
      {"false", false, "false"},
      // Numbers count as doubles and print in their shortest %v form.
      {"whole number", parse("3"), "3"},
      {"fraction", parse("2.5"), "2.5"},
      {"negative", parse("-0.5"), "-0.5"},
      {"six digits", parse("123456"), "123456"},
      {"million", parse("1000000"), "1e+06"},
      {"seven digits", parse("1234567"), "1.234567e+06"},
      {"small", parse("0.00001"), "1e-05"},
      {"object: compact, keys sorted, HTML characters escaped", parse(R"({"b":1,"a":"x<y>&z"})"),
       R"({"a":"x\u003cy\u003e\u0026z","b":1})"},
      {"empty object", parse("{}"), "{}"},
      {"empty list", parse("[]"), ""},
      {"list", parse(R"([1,"a",null])"), R"([1,"a",null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argValueToString(c.value), c.want);
  }
}

TEST(ArgValueToStringTest, LongObjectsAndListsAreCutTo200Characters) {
  Json obj = {{"k", std::string(300, 'v')}};
  // The limit covers the JSON punctuation too: {"k":" takes 6 characters and leaves 194 for the
  // value, and [" takes 2 and leaves 198. The closing quote and bracket are lost, so a cut result
  // no longer parses as JSON.
  EXPECT_EQ(argValueToString(obj), R"({"k":")" + std::string(194, 'v') + "…");
  Json list = Json::array({std::string(300, 'v')});
  EXPECT_EQ(argValueToString(list), R"([")" + std::string(198, 'v') + "…");
}

TEST(ValueTextTest, FirstLine) {
  struct Case {
    std::string text, want;
  };
  // The line is chosen before it is trimmed, so a leading line feed gives an empty result and not
  // the next line with text.
  const Case cases[] = {
      {"", ""},
      {"one line", "one line"},
      {"  first  \nsecond", "first"},
      {"\nsecond", ""},
      {"\u3000全角\u3000\r\nx", "全角"},  // Unicode blanks and a CR are trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(firstLine(c.text), c.want) << c.text;
}

TEST(ValueTextTest, ContentLinesAndLineCount) {
  struct Case {
    const char* name;
    std::string text;
    bool skip;
    size_t limit;
    std::vector<std::string> lines;
    size_t total;
  };
  // The total counts line feeds plus one, whatever was dropped or limited: " a \n\n\t\nb\n" has
  // four, hence 5, and empty text counts as 1. A separator needs more than "==", which is kept
  // even when skipping is on.
  const Case cases[] = {
      {"empty", "", false, 10, {}, 1},
      {"trims and drops blank pieces", " a \n\n\t\nb\n", false, 10, {"a", "b"}, 5},
      {"keeps separators unless asked", "=== x ===\na", false, 10, {"=== x ===", "a"}, 2},
      {"skips separators after trimming", "  ===\na\n==\n", true, 10, {"a", "=="}, 4},
      {"stops at the limit", "1\n2\n3\n4", false, 2, {"1", "2"}, 4},
      {"a last line without a line feed", "a\nb", false, 10, {"a", "b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentLines(c.text, c.skip, c.limit), c.lines);
    EXPECT_EQ(totalLineCount(c.text), c.total);
  }
}

TEST(ValueTextTest, JoinLines) {
  std::vector<std::string> lines = {"a", "b", "c", "d"};
  EXPECT_EQ(joinLines(lines), "a\nb\nc\nd");
  // The last argument is a count, not an end index: two lines from index 2. A count past the end,
  // as in the next check, takes what is left.
  EXPECT_EQ(joinLines(lines, 2, 2), "c\nd");
  EXPECT_EQ(joinLines(lines, 3, 5), "d");
  EXPECT_EQ(joinLines({}), "");
}

}  // namespace
}  // namespace telegram
