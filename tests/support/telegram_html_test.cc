// The fake Bot API's HTML judge against Telegram's own parser (TDLib), and
// the fuzz targets' checker of our output against both.
#include "support/telegram_html.h"

#include <set>

#include <gtest/gtest.h>

#include "fuzz/telegram_html_check.h"
#include "support/tdlib_reference.h"

namespace testsupport {
namespace {

struct Sample {
  const char* html;
  bool accepted;
  const char* text;   // visible text when accepted
  const char* error;  // Telegram's words when refused
};

// Samples of what Telegram accepts and refuses, with its verdicts.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = {
      {"plain", true, "plain", ""},
      {"a<br>b", false, "", "Unsupported start tag \"br\" at byte offset 1"},
      {"a<br/>b", false, "", "Unsupported start tag \"br/\" at byte offset 1"},
      {"<span>x</span>", false, "", "Tag \"span\" must have class \"tg-spoiler\" at byte offset 0"},
      {"<span class=\"x\">x</span>", false, "", "Tag \"span\" must have class \"tg-spoiler\" at byte offset 0"},
      {"<span class=\"tg-spoiler\">x</span>", true, "x", ""},
      {"<span class=tg-spoiler>x</span>", true, "x", ""},
      {"<tg-spoiler>s</tg-spoiler>", true, "s", ""},
      {"<b>x", false, "", "Can't find end tag corresponding to start tag \"b\""},
      {"<b><i>x", false, "", "Can't find end tag corresponding to start tag \"i\""},
      {"<b>x</i>", false, "", "Unmatched end tag at byte offset 4, expected \"</b>\", found \"</i>\""},
      {"<i>x<b>y</i></b>", false, "", "Unmatched end tag at byte offset 8, expected \"</b>\", found \"</i>\""},
      {"x</b>", false, "", "Unexpected end tag at byte offset 1"},
      {"<b>x</b>y</b>", false, "", "Unexpected end tag at byte offset 9"},
      {"x<b>y</ b>", false, "", "Unclosed end tag at byte offset 5"},
      {"a<b", false, "", "Unclosed start tag at byte offset 1"},
      {"<a href=\"x>y</a>", false, "", "Unclosed start tag at byte offset 0"},
      {"<b =x>y</b>", false, "", "Empty attribute name in the tag \"b\" at byte offset 0"},
      {"<!-- c -->", false, "", "Unsupported start tag \"!--\" at byte offset 0"},
      {"a<>b", false, "", "Unsupported start tag \"\" at byte offset 1"},
      {"<B>x</b >", true, "x", ""},
      {"<b x=\"1\" y>z</b>", true, "z", ""},
      {"a & b > c \"q\"", true, "a & b > c \"q\"", ""},
      {"&lt;b&gt; &amp; &quot; &apos; &foo; &AMP;", true, "<b> & \" &apos; &foo; &AMP;", ""},
      {"&amp &lt &ampx", true, "& < &ampx", ""},
      {"&#128512; &#x41; &#65 &#0; &#1114112;", true, "😀 A A &#0; &#1114112;", ""},
      {"&#xD800;", false, "",
       "Text contains invalid Unicode characters after decoding HTML entities, check for unmatched surrogate code "
       "units"},
      {"<a href=\"http://x\"><a href=\"http://y\">z</a></a>", true, "z", ""},
      {"<a href=\"https://t.me/x?a=1&amp;b=2\">y</a>", true, "y", ""},
      {"<tg-emoji emoji-id=\"5368324170671202286\">👍</tg-emoji>", true, "👍", ""},
      {"<tg-emoji>x</tg-emoji>", false, "", "Invalid custom emoji identifier specified"},
      {"<tg-emoji emoji-id=\"abc\">x</tg-emoji>", false, "", "Invalid custom emoji identifier specified"},
      {"<blockquote expandable>x</blockquote>", true, "x", ""},
      {"<blockquote>a<blockquote>b</blockquote></blockquote>", true, "ab", ""},
      {"<pre><code class=\"language-python\">x = 1</code></pre>", true, "x = 1", ""},
      {"<pre language=\"c\">x</pre>", true, "x", ""},
      {"<code>a<b>b</b></code>", true, "ab", ""},
      {"<strong><em><ins><del><strike><s><u>x</u></s></strike></del></ins></em></strong>", true, "x", ""},
      {"<b></b>", true, "", ""},
  };
  return s;
}

TEST(TelegramHTMLTest, JudgeGivesTelegramsVerdicts) {
  for (const auto& c : samples()) {
    SCOPED_TRACE(c.html);
    ParsedHTML got = parseTelegramHTML(c.html);
    EXPECT_EQ(got.error, c.accepted ? "" : c.error);
    if (c.accepted) {
      EXPECT_EQ(got.text, c.text);
    }
  }
}

TEST(TelegramHTMLTest, JudgeAgreesWithTDLib) {
  auto td = TDLibReference::load();
  if (!td) GTEST_SKIP() << "TDLib (npm prebuilt-tdlib) is not installed; scripts/bootstrap installs it";
  for (const auto& c : samples()) {
    SCOPED_TRACE(c.html);
    ParsedHTML want = td->parseHTML(c.html);
    ParsedHTML got = parseTelegramHTML(c.html);
    EXPECT_EQ(got.error, want.error);
    if (want.error.empty()) {
      EXPECT_EQ(got.text, want.text);
    }
    // The table itself holds Telegram's verdicts.
    EXPECT_EQ(want.error.empty(), c.accepted);
  }
}

// The fuzz targets' checker is stricter than Telegram on purpose (it wants
// our output escaped everywhere), but whatever it passes Telegram must take,
// except for its known gaps below (reported; the checker lives with the fuzz
// targets).
TEST(TelegramHTMLTest, FuzzCheckerPassesNothingTelegramRefuses) {
  const std::set<std::string> knownGaps = {"a<br>b", "<span>x</span>", "<tg-emoji>x</tg-emoji>",
                                           "<tg-emoji emoji-id=\"abc\">x</tg-emoji>"};
  std::vector<std::string> ours = {"<b>x</b>", "<a href=\"https://e.com/?a=1&amp;b=2\">l</a>",
                                   "<span class=\"tg-spoiler\">s</span>", "<pre><code>x &lt; y</code></pre>",
                                   "<blockquote>q</blockquote>", "<tg-emoji emoji-id=\"5368324170671202286\">👍</tg-emoji>",
                                   "<i>a</i><u>b</u><s>c</s>"};
  for (const auto& c : samples()) ours.push_back(c.html);
  auto td = TDLibReference::load();
  for (const auto& html : ours) {
    SCOPED_TRACE(html);
    if (!telegram::check::checkTelegramHTML(html).empty()) continue;
    ParsedHTML verdict = td ? td->parseHTML(html) : parseTelegramHTML(html);
    if (knownGaps.contains(html)) {
      EXPECT_NE(verdict.error, "") << "no longer a gap: take it off the list";
      continue;
    }
    EXPECT_EQ(verdict.error, "") << "the fuzz checker passed HTML that Telegram refuses";
  }
}

TEST(TelegramHTMLTest, UTF16Length) {
  struct Case {
    const char* text;
    size_t want;
  } cases[] = {{"", 0}, {"abc", 3}, {"中文", 2}, {"😀", 2}, {"a😀b", 4}, {"\xff", 1}};
  for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace testsupport
