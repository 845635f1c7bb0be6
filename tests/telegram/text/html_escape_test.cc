#include "telegram/text/html_escape.h"

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "telegram/text/text_space.h"

namespace telegram {
namespace {

TEST(TelegramHTMLEscapeTest, Replacements) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text ü 你好 'single'", "plain text ü 你好 'single'"},
      {"a&b<c>d\"e", "a&amp;b&lt;c&gt;d&quot;e"},
      {"&amp;", "&amp;amp;"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {std::string("nul\0<", 5), std::string("nul\0&lt;", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(telegramHTMLEscape(c.in), c.want) << c.in;
    EXPECT_EQ(needsTelegramHTMLEscape(c.in), c.in != c.want) << c.in;
    std::string appended = "x";
    appendTelegramHTMLEscaped(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want) << c.in;
  }
}

// Text that needs no escaping comes back as the very same buffer.
TEST(TelegramHTMLEscapeTest, UnchangedTextKeepsItsBuffer) {
  std::string text(200, 'a');
  const char* data = text.data();
  std::string out = telegramHTMLEscape(std::move(text));
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out, std::string(200, 'a'));
}

TEST(TrimUnicodeSpaceTest, Trims) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000\u00a0x y\u2003\u0085", "x y"},
      {"\u200bx", "\u200bx"},  // zero-width space is no white space
      {"\xe3\x80", "\xe3\x80"},  // truncated U+3000 stays
      {"x\xa0", "x\xa0"},        // a lone continuation byte is no space
  };
  for (const Case& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace telegram
