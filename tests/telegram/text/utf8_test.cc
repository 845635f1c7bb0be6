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
  std::string text(100, 'a');
  const char* data = text.data();
  EXPECT_EQ(toValidUTF8(std::move(text)).data(), data);
}

}  // namespace
}  // namespace telegram
