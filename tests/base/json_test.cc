/*
 * Pins down the JSON helpers with tables that pair inputs with exact results, and prints the input
 * whose result differs. Values of the wrong type are listed too, since the helpers answer them
 * with a default or an empty result. The tests share no state.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace base {
namespace {

// Integers and doubles print alike: 123456 stays plain but 1000000 becomes 1e+06, and 0.0001 stays
// plain but 0.00001 becomes 1e-05.
TEST(Json, FormatV) {
  struct Case {
    Json v;
    std::string want;
  };
  std::vector<Case> cases = {
      {3, "3"},
      {2.5, "2.5"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456, "123456"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {-42.0, "-42"},
      {nullptr, "<nil>"},
      {true, "true"},
      {"x y", "x y"},
      {Json{{"b", "x"}, {"a", 1}}, "map[a:1 b:x]"},
      {Json::array({"a", "b"}), "[a b]"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatV(c.v), c.want) << c.v.dump();
}

TEST(Json, QuoteQ) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"\x01", "\"\\x01\""},
      {"中文", "\"中文\""},
      {"\xff", "\"\\xff\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteQ(c.in), c.want) << c.in;
}

TEST(Json, ToStringAndToInt) {
  struct Case {
    Json v;
    std::string str;
    int64_t asInt;  // toInt with default 30
  };
  // Leading spaces and a sign are accepted and reading stops at the first non-digit, yet a leading
  // newline gives the default. So does a number too large for int64_t, which is not clamped.
  // Fractions are cut toward zero.
  std::vector<Case> cases = {
      {nullptr, "", 30},
      {"  -7 apples", "  -7 apples", -7},
      {"45s", "45s", 45},
      {"abc", "abc", 30},
      {"\n7", "\n7", 30},
      {"+8", "+8", 8},
      {"99999999999999999999", "99999999999999999999", 30},
      {12.9, "12", 12},
      {-2.5, "-2", -2},
      {1.0e6, "1000000", 1000000},
      {-1001234567890.0, "-1001234567890", -1001234567890},
      {true, "true", 30},
      {Json::array({1}), "[1]", 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toString(c.v), c.str) << c.v.dump();
    EXPECT_EQ(toInt(c.v, 30), c.asInt) << c.v.dump();
  }
}

TEST(Json, StringSet) {
  using Set = std::set<std::string>;
  struct Case {
    Json v;
    bool lower;
    Set want;
  };
  // Text holding a JSON array yields its items; other text is split at commas, trimmed, and blank
  // pieces are dropped.
  std::vector<Case> cases = {
      {"[-42, 456]", false, {"-42", "456"}},
      {"-42, 456", false, {"-42", "456"}},
      {"[broken", false, {"[broken"}},
      {Json::array({"a", 12, 3.5}), false, {"a", "12", "3"}},
      {"Alice, @Bob", true, {"alice", "@bob"}},
      {" , ,", false, {}},
      {42, false, {}},
      {nullptr, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stringSet(c.v, c.lower), c.want) << c.v.dump();
}

// An unknown mode ends as MarkdownV2, not as plain text.
TEST(Json, NormalizeParseMode) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"  ", ""}, {"Text", ""}, {"plain", ""}, {" HTML ", "HTML"},
           {"md", "MarkdownV2"}, {"markdown", "MarkdownV2"}, {"whatever", "MarkdownV2"}}) {
    EXPECT_EQ(normalizeParseMode(in), want) << in;
  }
}

TEST(Json, ParseAndDumpNeverThrow) {
  EXPECT_FALSE(parseJSON("{").has_value());
  // nlohmann's default dump throws on invalid UTF-8; here the bad byte becomes U+FFFD.
  EXPECT_EQ(dumpJSON(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(escapeHTMLInJSON(R"({"t":"<b>&</b>"})"), R"({"t":"\u003cb\u003e\u0026\u003c/b\u003e"})");
  EXPECT_TRUE(member(Json(5), "x").is_null());
}

}  // namespace
}  // namespace base
