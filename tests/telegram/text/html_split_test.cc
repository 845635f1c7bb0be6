/*
 * Checks how Telegram HTML is measured, cut into pieces, divided into caption and rest, and
 * reduced to plain text. Lengths are UTF-16 units of the visible text, so tags are free and an
 * entity counts as the character it stands for. The split tests use that same measure to verify
 * the size of the pieces, which makes the length test the base for the others. Besides comparing
 * exact pieces, expectSplits checks properties that must hold for whatever the splitter returns.
 */
#include "telegram/text/html_split.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../../fuzz/telegram_html_check.h"

namespace telegram {
namespace {

// The numeric row shows the sum: &#x1F600; and &#128512; are both outside the BMP and give two
// units each, &#65; gives one, so the total is 5.
TEST(TelegramTextLengthTest, CountsUTF16UnitsOfVisibleText) {
  struct Case {
    std::string_view html;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"<b>a</b><a href=\"https://e.com/long?x=1&amp;y\">l</a>", 2},  // tags count nothing
      {"&amp;&lt;&gt;&quot;", 4},                                      // an entity is one character
      {"é中文", 3},                                                    // BMP: one unit each
      {"😀👍🏻", 6},                                                    // outside the BMP: two each
      {"&#x1F600;&#128512;&#65;", 5},
      {"a < b", 5},  // a '<' that opens no tag is text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(telegramTextLength(c.html), c.want);
  }
}

// The default on the last member lets a row leave it out; a row writes false only to skip the
// markup check.
struct SplitCase {
  const char* name;
  std::string_view html;
  size_t limit;
  std::vector<std::string> want;
  bool checkMarkup = true;  // pieces must pass the Telegram HTML checker
};

void expectSplits(const std::vector<SplitCase>& cases) {
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got = splitTelegramHTML(c.html, c.limit);
    EXPECT_EQ(got, c.want);
    for (const std::string& piece : got) {
      // A character outside the BMP needs two units and cannot be divided, so a limit of 1 is
      // treated as 2. Without the max, the row with limit 1 would fail on its correct pieces.
      EXPECT_LE(telegramTextLength(piece), std::max<size_t>(c.limit, 2)) << piece;
      if (c.checkMarkup) {
        EXPECT_EQ(check::checkTelegramHTML(piece), "") << piece;
      }
      // Limits count UTF-16 units while the string holds UTF-8 bytes, so a mistake in converting
      // one to the other could cut inside a byte sequence.
      EXPECT_TRUE(check::isValidUTF8(piece)) << piece;
    }
  }
}

// Breaks rank as paragraph, line, space, but a paragraph break must not lie in the first half of
// the limit. In "aa\n\nbbbbbb\ncc" with limit 10 it sits at 2, below 5, so the line feed at 10 is
// used. In "aaa bbb\n\ncc\ndd" with limit 12 it sits at 7 and beats the line feed at 11. The white
// space at the cut is dropped from both pieces.
TEST(SplitTelegramHTMLTest, WhereToCut) {
  expectSplits({
      {"fits: unchanged", "<b>a</b> b", 3, {"<b>a</b> b"}},
      {"blank: no piece", " \n ", 2, {}},
      {"paragraph break", "aaaa\n\nbbbb", 6, {"aaaa", "bbbb"}},
      {"paragraph break beats a later line break", "aaa bbb\n\ncc\ndd", 12, {"aaa bbb", "cc\ndd"}},
      {"paragraph break in the first half is passed over", "aa\n\nbbbbbb\ncc", 10, {"aa\n\nbbbbbb", "cc"}},
      {"line break beats a later space", "aaa\n\nbb\ncc dd", 10, {"aaa\n\nbb", "cc dd"}},
      {"space", "aaaa bbbb cc", 7, {"aaaa", "bbbb cc"}},
      {"break right at the limit", "aaaa bbbb", 4, {"aaaa", "bbbb"}},
      {"no break: at the limit", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"CJK without spaces", "中文中文中文", 4, {"中文中文", "中文"}},
      {"entities are never cut", "&amp;&lt;&gt;&quot;&amp;", 2, {"&amp;&lt;", "&gt;&quot;", "&amp;"}},
      {"surrogate pairs are never cut", "a😀b😀", 2, {"a", "😀", "b", "😀"}},
      {"limit below one character is raised", "😀😀", 1, {"😀", "😀"}},
  });
}

// Tags open at a cut are closed in reverse order and reopened with their attributes in the next
// piece. An element that would be empty on one side of the cut is left out there: "<b>aaaa</b>
// bbbb" does not start its second piece with <b></b>.
TEST(SplitTelegramHTMLTest, TagsAreClosedAndReopened) {
  expectSplits({
      {"bold across the cut", "<b>aaaa bbbb</b>", 5, {"<b>aaaa</b>", "<b>bbbb</b>"}},
      {"nested, attributes kept", "<a href=\"https://e.com/?a=1&amp;b\"><i>aa bb</i></a>", 3,
       {"<a href=\"https://e.com/?a=1&amp;b\"><i>aa</i></a>", "<a href=\"https://e.com/?a=1&amp;b\"><i>bb</i></a>"}},
      {"pre stays two code blocks", "<pre><code>l1\nl2\nl3</code></pre>", 5,
       {"<pre><code>l1\nl2</code></pre>", "<pre><code>l3</code></pre>"}},
      {"expandable quote keeps its attribute", "<blockquote expandable>aaaa bbbb</blockquote>", 5,
       {"<blockquote expandable>aaaa</blockquote>", "<blockquote expandable>bbbb</blockquote>"}, false},
      {"spoiler", "<span class=\"tg-spoiler\">aaaa bbbb</span>", 5,
       {"<span class=\"tg-spoiler\">aaaa</span>", "<span class=\"tg-spoiler\">bbbb</span>"}},
      {"closed right after the cut: not reopened", "<b>aaaa</b> bbbb", 5, {"<b>aaaa</b>", "bbbb"}},
      {"hard cut before a closing tag", "<b>abcd</b>efgh", 4, {"<b>abcd</b>", "efgh"}},
      {"opened right before the cut: moves on", "aaaa<b>\nbbbb</b>", 5, {"aaaa", "<b>bbbb</b>"}},
      {"tags inside the dropped break", "<i>aaaa\n</i>\nbbbb", 6, {"<i>aaaa</i>", "bbbb"}},
      {"last space within the limit", "x <b>y</b> <code>aaaa bbbb</code> z", 8,
       {"x <b>y</b> <code>aaaa</code>", "<code>bbbb</code> z"}},
      {"stray closing tag dropped", "aaaa</u> bbbb", 5, {"aaaa", "bbbb"}},
  });
}

// Just the caption obeys the limit. In the second row the rest holds 14 visible units against a
// limit of 5, so a caller has to split it further before sending.
TEST(SplitCaptionTest, CaptionAndRest) {
  struct Case {
    const char* name;
    std::string_view html;
    size_t limit;
    std::string caption, rest;
  };
  const Case cases[] = {
      {"fits", "<b>photo</b>", 10, "<b>photo</b>", ""},
      {"rest keeps the markup", "<b>aaaa bbbb</b> cccc dddd", 5, "<b>aaaa</b>", "<b>bbbb</b> cccc dddd"},
      {"emoji counted as two", "😀😀😀 x", 4, "😀😀", "😀 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptionSplit got = splitCaption(c.html, c.limit);
    EXPECT_EQ(got.caption, c.caption);
    EXPECT_EQ(got.rest, c.rest);
  }
}

// An address is added in brackets unless the link text already equals it, and it is decoded first,
// so &amp; in an href shows as &. A named reference outside the known set stays as written.
TEST(HtmlToPlainTextTest, Reductions) {
  struct Case {
    const char* name;
    std::string_view html;
    std::string_view want;
  };
  const Case cases[] = {
      {"tags dropped, entities decoded", "<b>a</b> &amp; &lt;i&gt; &quot;q&quot;", "a & <i> \"q\""},
      {"numeric references", "&#x1F600;&#65;", "😀A"},
      {"unknown named reference kept", "&copy; x", "&copy; x"},
      {"link text then address", "<a href=\"https://e.com/?a=1&amp;b=2\">docs</a>.", "docs (https://e.com/?a=1&b=2)."},
      {"link text equal to its address", "<a href=\"https://e.com\">https://e.com</a>", "https://e.com"},
      {"link with formatted text", "<a href=\"u\"><b>x</b></a>", "x (u)"},
      {"br as line feed", "a<br>b<br/>c", "a\nb\nc"},
      {"code and quotes keep text", "<pre><code>a &lt; b\n</code></pre><blockquote expandable>q</blockquote>",
       "a < b\nq"},
      {"custom emoji keeps its fallback", "<tg-emoji emoji-id=\"1\">👍</tg-emoji>", "👍"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(htmlToPlainText(c.html), c.want);
  }
}

}  // namespace
}  // namespace telegram
