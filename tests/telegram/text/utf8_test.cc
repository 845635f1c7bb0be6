/*
 * Exercises the UTF-8 helpers at their edges: validity and repair, cuts by code point, and
 * prefixes and lengths in bytes or UTF-16 units. The tables run one text through one or two
 * helpers, so a new edge case is a new row. Bad bytes are hex escapes, and a literal is split
 * where the next letter would read as another hex digit.
 */
#include "telegram/text/utf8.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace telegram {
namespace {

TEST(UTF8Test, ValidateAndRepair) {
  struct Case {
    const char* name;
    std::string in;
    std::string repaired;  // equal to `in` when valid
  };
  // Repair gives one U+FFFD per bad byte, not per bad sequence: the three bytes of the surrogate
  // become three.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii longer than a word", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"},
      {"two to four bytes", "ü 你 😀", "ü 你 😀"},
      {"stray continuation", "a\x99" "b", "a\uFFFD" "b"},
      {"truncated at the end", "abcdefgh\xe4\xbd", "abcdefgh\uFFFD\uFFFD"},
      {"overlong", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUTF8(c.in), c.in == c.repaired);
    EXPECT_EQ(toValidUTF8(c.in), c.repaired);
  }
}

TEST(UTF8Test, ValidTextKeepsItsBuffer) {
  // 100 characters exceed the usual small-string buffer, so the text lives on the heap and its
  // address can survive a move.
  std::string text(100, 'a');
  const char* data = text.data();
  EXPECT_EQ(toValidUTF8(std::move(text)).data(), data);
}

TEST(UTF8Test, TruncateRunesCountsCodePoints) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // The ellipsis comes on top of n: "hello!" cut to 5 gives six characters. Text that fits is
  // returned as is, stray byte included.
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello!", 5, "hello…"},
      {"", 3, ""},
      {"思维链列表", 3, "思维链…"},
      {"思维链", 3, "思维链"},
      {"a😀b", 2, "a😀…"},
      // A stray byte counts as one character and is not cut in half.
      {"ab\xff" "cd", 3, "ab\xEF\xBF\xBD…"},
      {"ab\xff", 3, "ab\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateRunes(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(UTF8Test, PrefixesEndOnCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    size_t n;
    std::string bytes;  // prefixBytes(text, n)
    std::string units;  // prefixUTF16(text, n)
  };
  // Both columns share n but count differently: with n = 4, "a😀b" has 1 + 2 + 1 units and fits
  // whole, while the emoji's fourth byte is byte 5.
  const Case cases[] = {
      {"ascii", "abcdef", 3, "abc", "abc"},
      {"longer than the text", "ab", 10, "ab", "ab"},
      {"zero", "abc", 0, "", ""},
      // 你 is 3 bytes and 1 unit; 😀 is 4 bytes and 2 units.
      {"inside a three-byte character", "a你b", 2, "a", "a你"},
      {"after a three-byte character", "a你b", 4, "a你", "a你b"},
      {"inside a pair", "a😀b", 2, "a", "a"},
      {"last byte of a pair", "a😀b", 4, "a", "a😀b"},
      {"units stop before a pair", "😀😀", 3, "", "😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefixBytes(c.text, c.n), c.bytes);
    EXPECT_EQ(prefixUTF16(c.text, c.n), c.units);
  }
}

TEST(UTF8Test, UTF16LengthCountsPairsTwice) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("ü你"), 2u);
  EXPECT_EQ(utf16Length("😀x"), 3u);
  EXPECT_EQ(utf16Length("✏️"), 2u);  // U+270F and the variation selector
}

}  // namespace
}  // namespace telegram
