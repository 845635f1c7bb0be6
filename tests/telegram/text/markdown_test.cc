/*
 * Covers the path from Markdown source to the text and parse mode that go out to Telegram. Most
 * tests are tables run through expectRenders, which demands the exact string and well-formed
 * markup. The cost tests check that expensive or oversized input is sent as escaped text instead,
 * and that the estimate behind this grows and shrinks with the structure of the text. The last two
 * tests cover rendering from several threads at once and the choice between Markdown, HTML and
 * plain text.
 */
#include "telegram/text/markdown.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../../fuzz/telegram_html_check.h"
#include "telegram/text/html_escape.h"
#include "telegram/text/markdown_cost.h"

namespace telegram {
namespace {

using nlohmann::json;

struct RenderCase {
  const char* name;
  std::string_view in;
  std::string_view want;
};

// Renders every case, compares exactly and checks that the result is
// well-formed Telegram HTML.
void expectRenders(const std::vector<RenderCase>& cases) {
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = renderMarkdownToTelegramHTML(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(check::checkTelegramHTML(got), "");
  }
}

// Telegram has no tags for headings, tables or rules, so these become bold text, cells followed by
// " | ", and a dash. Table rows get no line feed between them: the two rows of the first table
// come out as "a | b | 1 | 2 | ". An image shows its title and never its alternative text, so one
// without a title leaves just the two blanks around it, as in "see  here". Runs of line feeds
// shrink to two everywhere, code blocks included.
TEST(RenderMarkdownTest, BlocksAndInlines) {
  expectRenders({
      {"escaping", "A & B < C", "A &amp; B &lt; C"},
      {"quotes", "say \"hi\" 'x' > y", "say &quot;hi&quot; 'x' &gt; y"},
      {"paragraphs", "Hello\n\nWorld", "Hello\n\nWorld"},
      {"soft break", "Hello\nWorld", "Hello\nWorld"},
      {"hard break, spaces", "Hello  \nWorld", "Hello\nWorld"},
      {"hard break, backslash", "Hello\\\nWorld", "Hello\nWorld"},
      {"hard break in emphasis", "*a  \nb*", "<i>a\nb</i>"},
      {"atx heading", "# Title\nText", "<b>Title</b>\nText"},
      {"setext heading after a paragraph", "Intro\n\nSub\n---\nBody", "Intro\n\n<b>Sub</b>\nBody"},
      {"headings in a row", "# A\n## B\n\npara", "<b>A</b>\n\n<b>B</b>\npara"},
      {"emphasis and strikethrough", "**a** *b* ~~c~~", "<b>a</b> <i>b</i> <s>c</s>"},
      {"single tilde is text", "10~20 元", "10~20 元"},
      {"single tildes around a word", "~a~ and ~~b~~", "~a~ and <s>b</s>"},
      {"triple tilde inline is no strikethrough", "a ~~~b~~~ c", "a ~~~b~~~ c"},
      {"underscore emphasis", "__a__ _b_", "<b>a</b> <i>b</i>"},
      {"nested emphasis", "***x***", "<i><b>x</b></i>"},
      {"code span", "`d`", "<code>d</code>"},
      {"code span escapes", "`a<b> & \"c\"`", "<code>a&lt;b&gt; &amp; &quot;c&quot;</code>"},
      {"fenced code", "```sh\necho <x> & y\n```\n", "<pre><code>echo &lt;x&gt; &amp; y\n</code></pre>"},
      {"indented code", "    code\n    more\n\nafter", "<pre><code>code\nmore\n</code></pre>\nafter"},
      {"block quote", "> q\n> r\n\nz", "<blockquote>q\nr</blockquote>\nz"},
      {"thematic break", "A\n\n---\n\nB", "A\n\n—\nB"},
      {"image with title", "![cat](c.png \"A cat\")", "A cat"},
      {"image in text", "see ![cat](c.png) here", "see  here"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |", "a | b | 1 | 2 | "},
      {"table then text", "| a |\n|---|\n| `x` |\n\nnext", "a | <code>x</code> | \nnext"},
      {"table with escaped pipe", "| a \\| b |\n|---|", "a | b | "},
      {"five blank lines", "a\n\n\n\n\n\nb", "a\n\nb"},
      {"blank lines inside code collapse too", "```\na\n\n\n\nb\n```", "<pre><code>a\n\nb\n</code></pre>"},
  });
}

// Numbers start from the source's first number, and the delimiter is always written as a dot, so
// "3)" becomes "3.". Nested items are not indented. Each list keeps its own counter: in the nested
// ordered row the inner list runs 1, 2 and the outer one then goes on with 2. An inner list leaves
// a blank line before the next outer item.
TEST(RenderMarkdownTest, Lists) {
  expectRenders({
      {"ordered", "1. x\n2. y", "1. x\n2. y"},
      {"start and paren delimiter", "3) x\n4) y", "3. x\n4. y"},
      {"start at zero", "0. a\n1. b", "0. a\n1. b"},
      {"bullets", "- x\n- y", "• x\n• y"},
      {"task list", "- [x] done\n- [ ] todo", "• ☑ done\n• ☐ todo"},
      {"ordered task list, capital X", "1. [X] a\n2. [ ] b", "1. ☑ a\n2. ☐ b"},
      {"nested", "- a\n  - b\n- c", "• a\n• b\n\n• c"},
      {"nested ordered numbering", "1. a\n   1. b\n   2. c\n2. d", "1. a\n1. b\n2. c\n\n2. d"},
      {"loose list", "* a\n\n  b\n* c", "• a\n\nb\n• c"},
      {"list after a paragraph", "Items:\n\n- a", "Items:\n\n• a"},
      {"list in a quote", "> - a\n> - b", "<blockquote>\n• a\n• b\n\n</blockquote>"},
      {"code in an item", "- ```\n  a\n  ```", "• <pre><code>a\n</code></pre>"},
  });
}

TEST(RenderMarkdownTest, Links) {
  expectRenders({
      {"destination encoded", "[doc](<a/b c?x=1&y=ü>)", "<a href=\"a/b%20c?x=1&amp;y=%C3%BC\">doc</a>"},
      {"empty destination", "[a]()", "<a href=\"\">a</a>"},
      {"title dropped", "[a](http://x.y \"T\")", "<a href=\"http://x.y\">a</a>"},
      {"formatted link text", "[**b** `c`](u)", "<a href=\"u\"><b>b</b> <code>c</code></a>"},
      {"backslash escape kept", "[a](b\\_c)", "<a href=\"b%5C_c\">a</a>"},
      {"entity kept", "[e](f&amp;g)", "<a href=\"f&amp;amp;g\">e</a>"},
      {"existing percent escapes kept", "[h](i%20j%zz%4)", "<a href=\"i%20j%25zz%254\">h</a>"},
      {"encodeURI reserved set", "[r](a;,/?:@&=+$-_.!~*'()#b)", "<a href=\"a;,/?:@&amp;=+$-_.!~*'()#b\">r</a>"},
      {"quote and brackets encoded", "[q](<a\"b[c]>)", "<a href=\"a%22b%5Bc%5D\">q</a>"},
      {"link text holding ](", "[`](x)`](y)", "<a href=\"y\"><code>](x)</code></a>"},
      {"title holding ](", "[a](b \"](c)\")", "<a href=\"b\">a</a>"},
      {"link in a table cell", "| [l](u\\_v) |\n|---|", "<a href=\"u%5C_v\">l</a> | "},
      {"reference link", "[r]\n\n[r]: /u", "<a href=\"/u\">r</a>"},
      {"reference link keeps escapes", "[r]\n\n[r]: /u\\_v", "<a href=\"/u%5C_v\">r</a>"},
      {"full reference keeps entity", "[t][Lab  el]\n\n[lab el]: /a&amp;b", "<a href=\"/a&amp;amp;b\">t</a>"},
      {"collapsed reference, angle destination", "[x][]\n\n[x]: <b\\*c d>", "<a href=\"b%5C*c%20d\">x</a>"},
      {"first definition wins", "[x]\n\n[x]: /one\\_\n[x]: /two\\_", "<a href=\"/one%5C_\">x</a>"},
      {"definition in a quote", "[q]\n\n> [q]: /q\\!", "<a href=\"/q%5C!\">q</a>\n\n<blockquote></blockquote>"},
      {"title on the definition", "[t]\n\n[t]: /p\\_ \"T\"", "<a href=\"/p%5C_\">t</a>"},
      {"angle autolink", "<https://e.com/a?b=1>", "<a href=\"https://e.com/a?b=1\">https://e.com/a?b=1</a>"},
      {"angle autolink as written", "<http://q/&amp;>", "<a href=\"http://q/&amp;amp;\">http://q/&amp;amp;</a>"},
      {"angle e-mail", "<m@n.op>", "<a href=\"m@n.op\">m@n.op</a>"},
      {"angle mailto", "<mailto:m@n.op>", "<a href=\"mailto:m@n.op\">mailto:m@n.op</a>"},
      {"bare url", "go https://e.com/a b", "go <a href=\"https://e.com/a\">https://e.com/a</a> b"},
      {"bare www", "see www.x.com.", "see <a href=\"http://www.x.com\">www.x.com</a>."},
      {"bare e-mail", "mail a@b.co now", "mail <a href=\"a@b.co\">a@b.co</a> now"},
      {"bare url ends before CJK punctuation", "请访问 https://example.com/docs。谢谢",
       "请访问 <a href=\"https://example.com/docs\">https://example.com/docs</a>。谢谢"},
      {"bare url ends before CJK text", "见https://e.com/a?b=1中文",
       "见<a href=\"https://e.com/a?b=1\">https://e.com/a?b=1</a>中文"},
      {"bare url ends before full-width punctuation", "https://e.com/x（注）",
       "<a href=\"https://e.com/x\">https://e.com/x</a>（注）"},
      {"ascii punctuation before CJK trimmed", "https://e.com/a).,中",
       "<a href=\"https://e.com/a\">https://e.com/a</a>).,中"},
      {"balanced parenthesis kept before CJK", "https://e.com/f(x)中",
       "<a href=\"https://e.com/f(x)\">https://e.com/f(x)</a>中"},
      {"bare www ends before CJK", "www.e.com/路径", "<a href=\"http://www.e.com/\">www.e.com/</a>路径"},
      {"nothing left of the address is text", "https://中文.com", "https://中文.com"},
      {"angle autolink keeps CJK", "<https://e.com/中>", "<a href=\"https://e.com/%E4%B8%AD\">https://e.com/中</a>"},
      {"bare url with entity", "http://z.y/?a=1&amp;b", "<a href=\"http://z.y/?a=1&amp;amp;b\">http://z.y/?a=1&amp;amp;b</a>"},
      {"link text equal to its address", "[http://a](http://a)", "<a href=\"http://a\">http://a</a>"},
  });
}

// Raw HTML is never passed through, not even <b>, which Telegram would accept. For comments,
// scripts, pre and processing instructions the line holding the end marker is left out whole,
// including text before the marker: "z</PRE>" loses its z. A comment that opens and closes on its
// first line is kept, since that line is also the opening one.
TEST(RenderMarkdownTest, RawHTMLIsText) {
  expectRenders({
      {"inline", "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"inline in text", "a<span>b</span>c", "a&lt;span&gt;b&lt;/span&gt;c"},
      {"block", "<div>\nx\n</div>\n\ny", "&lt;div&gt;\nx\n&lt;/div&gt;\n\ny"},
      {"one-line comment", "<!--x-->\nq", "&lt;!--x--&gt;\n\nq"},
      {"comment closing line dropped", "<!--\nq\n-->\nB", "&lt;!--\nq\n\nB"},
      {"script closing line dropped", "<script>\nvar a = 1 < 2;\n</script>\nafter",
       "&lt;script&gt;\nvar a = 1 &lt; 2;\n\nafter"},
      {"pre closing line dropped whole", "  <pre>\nz</PRE>\n", "  &lt;pre&gt;"},
      {"processing instruction", "<?php\nx\n?>", "&lt;?php\nx"},
      {"block in a quote, no final newline", "> <div>\n> x", "<blockquote>&lt;div&gt;\nx\n</blockquote>"},
  });
}

// Lines inside code and HTML blocks keep their own endings, while separators between blocks are a
// plain \n. So the CRLF div block ends in "x\r\n" and is followed by a single "\n" before y. A
// last code line without a line ending gets none added, as the unclosed fence shows.
TEST(RenderMarkdownTest, BlockLinesKeepSourceLineEndings) {
  expectRenders({
      {"crlf code", "```\r\na\r\n\r\nb\r\n```\r\n", "<pre><code>a\r\n\r\nb\r\n</code></pre>"},
      {"crlf html block", "<div>\r\nx\r\n\r\ny", "&lt;div&gt;\r\nx\r\n\ny"},
      {"unclosed fence at the end", "```\ncode", "<pre><code>code</code></pre>"},
      {"closed fence without final newline", "```\ncode\n```", "<pre><code>code\n</code></pre>"},
      {"indented code at the end", "    a\n    b", "<pre><code>a\nb</code></pre>"},
  });
}

// Two different cases give back the input: blank text is returned untouched, not even trimmed, and
// text that renders to nothing is returned escaped. The lone image without a title is of the
// second kind, so its source is shown instead of sending an empty message.
TEST(RenderMarkdownTest, BlankAndFallbacks) {
  expectRenders({
      {"empty", "", ""},
      {"spaces stay as they are", "  \n\t ", "  \n\t "},
      {"unicode blanks", "\u3000\u00a0 ", "\u3000\u00a0 "},
      {"nothing rendered falls back to the escaped input", "![cat](c.png)", "![cat](c.png)"},
      {"fallback is escaped", "![a&b](<c>)", "![a&amp;b](&lt;c&gt;)"},
      {"trailing newlines trimmed, spaces kept", "a\n\n", "a"},
  });
}

// Repeats whole units up to at most the given number of bytes, so the result may fall short by
// less than one unit: repeated("- *a_\n", 6000) is exactly 1000 lines. The unit must not be empty,
// or the loop would never end.
std::string repeated(std::string_view unit, size_t bytes) {
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

// Texts on which cmark-gfm would work for a long time, and texts over the
// size limit, go out as escaped plain text; ordinary long answers, and
// many smaller pieces of the same syntax, are still rendered.
TEST(RenderMarkdownTest, CostlyOrLongTextsAreEscapedText) {
  const size_t limit = kMaxMarkdownBytes;
  // Ends at or just below the limit. The row that goes one byte over pads it with limit + 1 - size
  // characters, which is at least 1 and so cannot wrap around.
  const std::string answer = repeated(
      "## Step\n\nThe **agent** calls `tool()` with [docs](https://e.com/a?b=1) and www.e.com, "
      "then ~~drops~~ it:\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n",
      limit);
  struct CostCase {
    const char* name;
    // Owns its text, unlike the views in RenderCase, because these inputs are temporaries built at
    // run time.
    std::string in;
    bool escaped;
  };
  const std::vector<CostCase> cases = {
      {"unclosed images and links", repeated("![[]()", limit), true},
      {"bare-link domain scans", repeated("a_www.", limit), true},
      {"angle autolink scans", repeated("<http://a", limit), true},
      {"e-mail scans", repeated("a@b.", limit), true},
      {"mixed delimiters", repeated("*a_", limit), true},
      {"one very wide table row", repeated("|", 8192) + "\n" + repeated("|-", 8192), true},
      {"ordinary answer at the limit", answer, false},
      {"one byte over the limit", answer + std::string(limit + 1 - answer.size(), 'x'), true},
      {"brackets in small paragraphs", repeated("![[]() x ![[]() y\n\n", limit), false},
      {"www in short runs", repeated("www.a_ x www.b_ y\n\n", limit), false},
  };
  for (const CostCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra byte is for the row that exceeds the limit on purpose. Rows made with
    // repeated(..., limit) cannot be longer than the limit, so when they are escaped the reason is
    // their cost and not their length.
    ASSERT_LE(c.in.size(), limit + 1);
    if (!c.escaped) {
      // Guards against a row that passes just because its text is short: to show that large cheap
      // input is still rendered, it must fill more than a quarter of the limit.
      ASSERT_GT(c.in.size(), limit / 4);
    }
    std::string got = renderMarkdownToTelegramHTML(c.in);
    // One comparison serves both kinds of row. For a rendered row it shows only that the output
    // differs from the escaped input, not what the output is; the tables above cover that.
    EXPECT_EQ(got == telegramHTMLEscape(c.in), c.escaped);
    EXPECT_EQ(check::checkTelegramHTML(got), "");
  }
}

TEST(MarkdownCostTest, ParagraphsAndRunsBoundTheEstimate) {
  // The same delimiters cost less split over paragraphs, the same link
  // candidates less split over blank-separated runs.
  std::string joined = repeated("*a_", 3000), split = repeated("*a_", 1500) + "\n\n" + repeated("*a_", 1500);
  // Both texts hold 1000 copies of the unit; only the blank line in the middle differs. A lower
  // figure for the split text shows that delimiters are weighed per paragraph and not over the
  // whole text.
  EXPECT_GT(estimateMarkdownCost(joined).delimiters, estimateMarkdownCost(split).delimiters);
  std::string bullets = repeated("- *a_\n", 6000);
  // Each list marker starts a new block, so the 1000 bullet lines count as small separate
  // paragraphs, while the 1500 plain lines join into a single one.
  EXPECT_LT(estimateMarkdownCost(bullets).delimiters, estimateMarkdownCost(repeated("*a_\n", 6000)).delimiters);
  // The byte counts are chosen so that both texts hold 100 copies: 600 / 6 and 700 / 7. The blank
  // after each copy is the only difference, and it must lower the estimate.
  EXPECT_GT(estimateMarkdownCost(repeated("a_www.", 600)).linkScans, estimateMarkdownCost(repeated("a_www. ", 700)).linkScans);
  // The only exact figure in this test, so a change in how cells are counted shows up here even if
  // the comparisons above still hold.
  EXPECT_EQ(estimateMarkdownCost("|a|b|\n|-|-|").tableCells, 18u);
}

// Rendering must not depend on state shared between calls. The document mixes a table,
// strikethrough, a task list, a bare link, raw HTML and code, so that many parts of the renderer
// run at the same time, and the single-threaded result serves as the reference.
TEST(RenderMarkdownTest, ConcurrentRendersAgree) {
  const std::string doc =
      "# T\n\n| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] www.x.com\n- <b>y</b>\n\n```\ncode\n```\n";
  const std::string want = renderMarkdownToTelegramHTML(doc);
  std::vector<std::thread> threads;
  // Sized before any thread starts, so no element moves while threads write. Each thread touches
  // just its own int, which needs no lock; packed bits as in std::vector<bool> would not allow
  // that.
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // The index is captured by value because the loop changes t while earlier threads are still
    // running. The other captures are references to locals that outlive the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) mismatches[t] += renderMarkdownToTelegramHTML(doc) != want;
    });
  }
  // The counters may be read only after every thread has been joined; reading them earlier would
  // be a data race.
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// The first non-empty source decides: the format argument, then telegram_text_format in the
// metadata, then format in the metadata, then the mode. Emptiness is tested before trimming, so a
// format of two spaces wins and means plain, even with "html" in the metadata. A word other than
// the html and plain ones selects Markdown; the number 1 becomes text first and ends up there too.
TEST(OutboundTextTest, FormatSelection) {
  struct FormatCase {
    const char* name;
    std::string text;
    std::string format;
    json metadata;
    std::string mode;
    std::string wantText;
    std::string wantParseMode;
  };
  const std::string md = "**a** <i>";
  const std::string mdHTML = "<b>a</b> &lt;i&gt;";
  const std::string html = "<b>a</b> <em>x</em>";
  const std::string htmlOut = "<b>a</b> &lt;em&gt;x&lt;/em&gt;";
  // The json library reads a braced list of pairs that start with a string as an object, so
  // json{{"format", "html"}} has a key. The row that needs metadata of another type therefore asks
  // for json::array explicitly.
  const std::vector<FormatCase> cases = {
      {"default mode markdown", md, "", nullptr, "markdown", mdHTML, "HTML"},
      {"md and mdv2 mean markdown", md, "md", nullptr, "", mdHTML, "HTML"},
      {"any other word means markdown", md, "MarkdownV2", nullptr, "text", mdHTML, "HTML"},
      {"explicit html", html, "HTML", nullptr, "markdown", htmlOut, "HTML"},
      {"explicit plain", md, "plain", json{{"format", "html"}}, "markdown", md, ""},
      {"text means plain", md, " Text ", nullptr, "markdown", md, ""},
      {"format beats metadata", md, "markdown", json{{"telegram_text_format", "html"}}, "text", mdHTML, "HTML"},
      {"telegram_text_format beats format", html, "", json{{"telegram_text_format", "html"}, {"format", "text"}}, "text",
       htmlOut, "HTML"},
      {"metadata format", html, "", json{{"format", "html"}}, "markdown", htmlOut, "HTML"},
      {"empty metadata value falls through", html, "", json{{"telegram_text_format", ""}, {"format", "html"}}, "markdown",
       htmlOut, "HTML"},
      {"non-text metadata value is converted", md, "", json{{"format", 1}}, "text", mdHTML, "HTML"},
      {"metadata that is no object is ignored", html, "", json::array({"html"}), "html", htmlOut, "HTML"},
      {"spaces-only format is plain, no fall-through", md, "  ", json{{"format", "html"}}, "markdown", md, ""},
      {"all empty is plain", md, "", nullptr, "", md, ""},
      {"blank markdown unchanged", " \n", "", nullptr, "markdown", " \n", "HTML"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundText got = outboundText(c.text, c.format, c.metadata, c.mode);
    EXPECT_EQ(got.text, c.wantText);
    // An empty parse mode goes with text that is passed on unchanged. Both Markdown and HTML input
    // yield "HTML", since Markdown has been converted by then, and the blank Markdown row keeps
    // that mode although its text is untouched.
    EXPECT_EQ(got.parseMode, c.wantParseMode);
  }
}

}  // namespace
}  // namespace telegram
