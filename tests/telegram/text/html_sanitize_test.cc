/*
 * Runs sanitizeTelegramHTML over tables of input and wanted output, then checks the tag lookup on
 * its own. The table tests share expectSanitizes, which compares the result exactly and then
 * passes it to an independent markup checker, so a wrong expectation in a row cannot hide
 * malformed output. The rows pin three outcomes for markup: it is kept in a normal form, shown as
 * escaped text, or dropped. The deep-nesting test builds its strings in loops and compares them
 * directly.
 */
#include "telegram/text/html_sanitize.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../../fuzz/telegram_html_check.h"

namespace telegram {
namespace {

// The views point at string literals, which live for the whole program. A row built from a
// temporary std::string would dangle once the table is complete.
struct SanitizeCase {
  const char* name;
  std::string_view in;
  std::string_view want;
};

void expectSanitizes(const std::vector<SanitizeCase>& cases) {
  for (const SanitizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = sanitizeTelegramHTML(c.in);
    EXPECT_EQ(got, c.want);
    // An empty string is the checker's success value, so comparing with "" rather than testing a
    // flag prints the complaint itself when a row fails. It runs on the actual output, even when
    // the exact comparison has already failed.
    EXPECT_EQ(check::checkTelegramHTML(got), "");
  }
}

// Kept tags are written anew and not copied: names become lower case, extra attributes go, and
// values are decoded and then escaped once, so &amp; in an href comes out as &amp; and not
// &amp;amp;. Misnesting is repaired by the parser. In <u>a<i>b</u>c</i> the i is still open when u
// ends, so it is closed inside u and opened again around c.
TEST(SanitizeTelegramHTMLTest, AllowedMarkup) {
  expectSanitizes({
      {"allowed and disallowed", "<b>bold</b> <strong>x</strong>", "<b>bold</b> &lt;strong&gt;x&lt;/strong&gt;"},
      {"unclosed element closed", "<b>open", "<b>open</b>"},
      {"br becomes a line feed", "Hello<br>World", "Hello\nWorld"},
      {"self-closed br", "a<br/>b", "a\nb"},
      {"end-tag br", "a</br>b", "a\nb"},
      {"br inside allowed markup", "<b>a<BR>b</b>", "<b>a\nb</b>"},
      {"spoiler span unchanged", "<span class=\"tg-spoiler\">s</span>", "<span class=\"tg-spoiler\">s</span>"},
      {"span of another class keeps its content only", "<span class=\"x\">y</span>", "y"},
      {"bare span keeps its content only", "a<span><b>b</b></span>c", "a<b>b</b>c"},
      {"spoiler class is case-sensitive", "<span class=\"TG-Spoiler\">y</span>", "y"},
      {"first class attribute decides", "<span class=\"x\" class=\"tg-spoiler\">y</span>", "y"},
      {"bare span inside a spoiler", "<span class=\"tg-spoiler\">a<span>b</span></span>",
       "<span class=\"tg-spoiler\">ab</span>"},
      {"extra attributes dropped", "<a href=\"u\" target=\"_blank\">l</a>", "<a href=\"u\">l</a>"},
      {"attribute name any case", "<a HREF=\"u\">l</a>", "<a href=\"u\">l</a>"},
      {"attribute value decoded then escaped", "<a href=\"/?a=1&amp;b=&quot;\">l</a>", "<a href=\"/?a=1&amp;b=&quot;\">l</a>"},
      {"empty href dropped", "<a href=\"\">x</a>", "<a>x</a>"},
      {"custom emoji", "<tg-emoji emoji-id=\"5368324170671202286\">👍</tg-emoji>",
       "<tg-emoji emoji-id=\"5368324170671202286\">👍</tg-emoji>"},
      {"custom emoji upper case", "<TG-EMOJI EMOJI-ID=\"1\">x</TG-EMOJI>", "<tg-emoji emoji-id=\"1\">x</tg-emoji>"},
      {"code class dropped", "<pre><code class=\"language-go\">x</code></pre>", "<pre><code>x</code></pre>"},
      {"all simple tags", "<i>i</i><u>u</u><s>s</s><code>c</code><blockquote>q</blockquote>",
       "<i>i</i><u>u</u><s>s</s><code>c</code><blockquote>q</blockquote>"},
      {"misnested tags renested", "<u>a<i>b</u>c</i>", "<u>a<i>b</i></u><i>c</i>"},
  });
}

// A disallowed element turns everything inside it into text too: the <b> in <p>a <b>b</b></p> is
// escaped although b is allowed elsewhere. The text shows the parsed tree, not the input bytes,
// which is why <img> gains a closing tag, class=c gains quotes and a tbody appears in the table.
// References that name no valid character become U+FFFD.
TEST(SanitizeTelegramHTMLTest, OtherMarkupBecomesText) {
  expectSanitizes({
      {"entity stays escaped", "&amp;", "&amp;"},
      {"entities decoded then escaped", "&lt;x&gt; &copy; &#39;", "&lt;x&gt; © '"},
      {"bare specials escaped", "a < b & \"c\" > d", "a &lt; b &amp; &quot;c&quot; &gt; d"},
      {"allowed inside disallowed shown as text", "<p>a <b>b</b></p>", "&lt;p&gt;a &lt;b&gt;b&lt;/b&gt;&lt;/p&gt;"},
      {"void element gets a closing tag", "<img src=\"x\">", "&lt;img src=&quot;x&quot;&gt;&lt;/img&gt;"},
      {"attributes kept in source form", "<div id=\"a&amp;b\" class=c>t</div>",
       "&lt;div id=&quot;a&amp;b&quot; class=&quot;c&quot;&gt;t&lt;/div&gt;"},
      {"not allowed: em, ins, del, tg-spoiler", "<em>a</em><tg-spoiler>b</tg-spoiler>",
       "&lt;em&gt;a&lt;/em&gt;&lt;tg-spoiler&gt;b&lt;/tg-spoiler&gt;"},
      {"implied table elements shown", "<table><tr><td>a</td></tr></table>",
       "&lt;table&gt;&lt;tbody&gt;&lt;tr&gt;&lt;td&gt;a&lt;/td&gt;&lt;/tr&gt;&lt;/tbody&gt;&lt;/table&gt;"},
      {"head content vanishes", "<title>t</title><style>p{}</style>x", "x"},
      {"comment vanishes", "a<!-- c -->b", "ab"},
      {"doctype vanishes", "<!DOCTYPE html><b>x</b>", "<b>x</b>"},
      {"numeric reference past U+10FFFF", "a&#x9999999999999999999;b", "a\uFFFDb"},
      {"surrogate reference", "a&#xD800;b", "a\uFFFDb"},
      {"surrounding white space trimmed", " \n\u3000<b>x</b> \n", "<b>x</b>"},
  });
}

// When parsing leaves nothing to show, the escaped input is returned instead, so a message holding
// just a comment is not lost. Blank input still gives an empty string, which means the fallback is
// trimmed as well.
TEST(SanitizeTelegramHTMLTest, NothingVisibleFallsBackToEscapedInput) {
  expectSanitizes({
      {"lone comment", "<!-- c -->", "&lt;!-- c --&gt;"},
      {"only head content", "<title>t</title>", "&lt;title&gt;t&lt;/title&gt;"},
      {"empty input", "", ""},
      {"blank input", " \n\t", ""},
  });
}

// gumbo's own tree teardown recurses per nesting level; the sanitiser must
// cope with input nested far deeper than a thread's stack allows that.
TEST(SanitizeTelegramHTMLTest, DeepNesting) {
  constexpr int kDepth = 200000;
  std::string in;
  // The spans are left open on purpose: the output must supply all 200000 end tags itself.
  for (int i = 0; i < kDepth; ++i) in += "<span class=\"tg-spoiler\">";
  in += "x";
  std::string want;
  for (int i = 0; i < kDepth; ++i) want += "<span class=\"tg-spoiler\">";
  want += "x";
  for (int i = 0; i < kDepth; ++i) want += "</span>";
  EXPECT_EQ(sanitizeTelegramHTML(in), want);
  // Bare spans vanish, content kept, at any depth (fewer levels: gumbo is
  // slow on deep nesting in a debug build).
  std::string spans;
  // 20000 levels. No end tags are wanted here, because a bare span writes neither of its tags.
  for (int i = 0; i < kDepth / 10; ++i) spans += "<span>";
  EXPECT_EQ(sanitizeTelegramHTML(spans + "x"), "x");
}

TEST(TelegramHTMLTagsTest, Membership) {
  for (std::string_view tag : telegramHTMLTags) EXPECT_TRUE(isTelegramHTMLTag(tag)) << tag;
  // The lookup is exact: "B" is refused, although the sanitiser accepts upper-case markup such as
  // <TG-EMOJI>. Callers therefore need the lower-case name.
  for (std::string_view tag : {"strong", "em", "ins", "strike", "del", "tg-spoiler", "B", "", "p"}) {
    EXPECT_FALSE(isTelegramHTMLTag(tag)) << tag;
  }
}

}  // namespace
}  // namespace telegram
