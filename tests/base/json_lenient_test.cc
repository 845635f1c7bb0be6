#include <gtest/gtest.h>

#include <future>

#include "base/json.h"
#include "base/task.h"

namespace base {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(ParseJSONLenient, RepairsWhatOneBadValueWouldFail) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // dump of the result
  };
  std::vector<Case> cases = {
      {"well-formed text is untouched", R"({"a":[1,2.5,"x\u00e9",true,null],"b":{}})",
       "{\"a\":[1,2.5,\"x\xC3\xA9\",true,null],\"b\":{}}"},
      {"an invalid byte", "[\"a\xff" "b\"]", "[\"a" + kFFFD + "b\"]"},
      {"a cut-off sequence", "[\"\xe4\xb8\"]", "[\"" + kFFFD + kFFFD + "\"]"},
      {"invalid UTF-8 in a key", "{\"k\xc0\":1}", "{\"k" + kFFFD + "\":1}"},
      {"lone high surrogate", R"(["\ud83d"])", "[\"" + kFFFD + "\"]"},
      {"lone low surrogate", R"(["x\uDE00y"])", "[\"x" + kFFFD + "y\"]"},
      {"high surrogate before a letter", R"(["\ud83dA"])", "[\"" + kFFFD + "A\"]"},
      {"high surrogate before a pair", R"(["\ud83d\ud83d\ude00"])", "[\"" + kFFFD + "\xF0\x9F\x98\x80\"]"},
      {"an escaped backslash is no escape",
       R"(["\\ud83d","\ud83d"])", "[\"\\\\ud83d\",\"" + kFFFD + "\"]"},
      {"numbers out of range", R"([1e400,-1E+400,1e-400,5])", "[null,null,0.0,5]"},
      {"a number-like string stays", R"({"1e400":"1e400","n":1e999})", R"({"1e400":"1e400","n":null})"},
  };
  for (const auto& c : cases) {
    auto r = parseJSONLenient(c.text);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->dump(), c.want) << c.name;
  }
}

// Strings of 64 KiB and more are decoded outside nlohmann's lexer (which
// would hold each one three times over); they must read exactly as short
// ones do: a piece repeated past that size decodes to its short decoding
// repeated, as a value or as a key, beside bad short values.
TEST(ParseJSONLenient, LongStringsReadAsShortOnesDo) {
  struct Case {
    const char* name;
    std::string piece;  // JSON string content, decodable on its own
  };
  std::vector<Case> cases = {
      {"plain", "abcdefgh"},
      {"short escapes", R"(a\"b\\c\/d\b\f\n\r\t)"},
      {"unicode escapes and a pair", R"(\u00e9\u4e2d\ud83d\ude00\u0000)"},
      {"lone surrogates", R"(\ud83dA\uDE00)"},
      {"invalid UTF-8", "x\xff\xe4\xb8y\xc0"},
      {"valid UTF-8", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto shortOne = parseJSONLenient("\"" + c.piece + "\"");
    ASSERT_TRUE(shortOne.has_value()) << c.name;
    std::string unit = shortOne->get<std::string>(), piece, want;
    while (piece.size() < 70 * 1024) {
      piece += c.piece;
      want += unit;
    }
    auto asValue = parseJSONLenient("{\"k\":[1,\"" + piece + "\",\"bad\xff\",\"" + piece + "\"],\"z\":2}");
    ASSERT_TRUE(asValue.has_value()) << c.name << ": " << asValue.error().message();
    EXPECT_TRUE((*asValue)["k"][1] == want) << c.name;
    EXPECT_EQ((*asValue)["k"][2], "bad" + kFFFD) << c.name;
    EXPECT_TRUE((*asValue)["k"][3] == want) << c.name;
    EXPECT_EQ((*asValue)["z"], 2) << c.name;
    auto asKey = parseJSONLenient("{\"" + piece + "\":\"v\"}");
    ASSERT_TRUE(asKey.has_value()) << c.name;
    EXPECT_TRUE(asKey->contains(want)) << c.name;
  }
  // A long literal that is no JSON string fails as a short one does.
  for (std::string bad : {std::string("a\x01" "b"), std::string("a\\qb")}) {
    std::string longBad = std::string(70 * 1024, 'x') + bad;
    EXPECT_FALSE(parseJSONLenient("[\"" + bad + "\"]").has_value());
    EXPECT_FALSE(parseJSONLenient("[\"" + longBad + "\"]").has_value());
  }
  // An unclosed long literal is not JSON either.
  EXPECT_FALSE(parseJSONLenient("[\"" + std::string(70 * 1024, 'x')).has_value());
}

TEST(ParseJSONLenient, TextThatIsNotJSONFailsWithTheParsersMessage) {
  for (std::string text : {"", "{", "not json", "[1,]", "[\"a\xff\"", "{\"a\":1e400", "[1] x"}) {
    auto r = parseJSONLenient(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message().rfind("[json.exception.parse_error.", 0), 0u) << r.error().message();
  }
  // The same message as the strict parser's.
  EXPECT_EQ(parseJSONLenient("[1,]").error().message(), parseJSON("[1,]").error().message());
}

TEST(ParseJSONLenient, RefusesNestingPastTheLimit) {
  struct Case {
    std::string text;
    size_t maxDepth;
    bool ok;
  };
  std::vector<Case> cases = {
      {"[[[]]]", 3, true},
      {"[[[]]]", 2, false},
      {R"({"a":{"b":[1]}})", 3, true},
      {R"({"a":{"b":[1]}})", 2, false},
      {R"(["[[[[[[["])", 1, true},
      {"7", 0, true},
      // Refused before the repair pass would look at the bad byte.
      {"[[[\"\xff\"]]]", 2, false},
  };
  for (const auto& c : cases) {
    auto r = parseJSONLenient(c.text, c.maxDepth);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << " / " << c.maxDepth;
    if (!r) {
      EXPECT_EQ(r.error().message(), "json: nesting deeper than " + std::to_string(c.maxDepth));
    }
  }
}

// A tree at the limit is parsed, dumped, moved and freed on a worker thread
// (whose stack may be smaller than the main thread's) without overflowing.
// Freeing is iterative; dumping recurses once per level. (Copying recurses
// deeper still: under TSan a copy at this depth passes its 65536-frame stack
// trace limit, so the bus moves trees instead.)
TEST(ParseJSONLenient, TreeAtTheLimitIsSafeOnAWorkerThread) {
  std::string text = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  std::promise<size_t> dumped;
  ASSERT_FALSE(spawn([&] {
    auto r = parseJSONLenient(text);
    size_t n = 0;
    if (r) {
      Json moved = std::move(*r);
      n = dumpJSON(moved).size();
    }
    dumped.set_value(n);
  }));
  EXPECT_EQ(dumped.get_future().get(), text.size());
  EXPECT_FALSE(parseJSONLenient("[" + text + "]").has_value());
}

}  // namespace
}  // namespace base
