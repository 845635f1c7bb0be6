// The texts of system notices and context-compression summaries.
#include <string>

#include <gtest/gtest.h>

#include "../../../fuzz/telegram_html_check.h"
#include "base/json.h"
#include "telegram/broadcast/system_broadcast.h"
#include "telegram/text/html_split.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;

using testsupport::repeat;

// An empty result means that there is nothing to show. It has three causes in this table: the
// command_complete event, a text that is absent, empty or not a string, and a text that mentions a
// sensitive word. An event of the wrong type does not hide the notice.
TEST(SystemTextTest, ShownOrDropped) {
  struct Case {
    const char* name;
    Json content;
    std::string want;
  } cases[] = {
      {"plain notice", {{"text", "Chain resumed"}}, "⚙️ <b>System</b>\nChain resumed"},
      {"escaped", {{"text", "a<b> & \"c\" 'd'"}}, "⚙️ <b>System</b>\na&lt;b&gt; &amp; &quot;c&quot; 'd'"},
      {"other event kinds shown", {{"text", "x"}, {"event", "chain_started"}}, "⚙️ <b>System</b>\nx"},
      {"command_complete hidden", {{"text", "done"}, {"event", "command_complete"}}, ""},
      {"no content", Json(), ""},
      {"content not an object", Json::array({"text"}), ""},
      {"text missing", {{"event", "x"}}, ""},
      {"text empty", {{"text", ""}}, ""},
      {"text not a text", {{"text", 42}}, ""},
      {"mentions an API token", {{"text", "Loaded the API Token for bark"}}, ""},
      {"password any case", {{"text", "PassWord reset"}}, ""},
      {"secret", {{"text", "client_secret=1"}}, ""},
      {"api_key", {{"text", "set OPENAI_API_KEY"}}, ""},
      {"event not a text is no event", {{"text", "y"}, {"event", 1}}, "⚙️ <b>System</b>\ny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatSystemText(c.content), c.want);
  }
}

// The limit counts characters, not bytes: 800 three-byte characters take 2400 bytes and still pass
// uncut.
TEST(SystemTextTest, LongNoticeCutAt800CharactersBeforeEscaping) {
  // 800 characters exactly stay whole; 801 are cut to 800 and "…".
  std::string exact = repeat("漢", 800);
  EXPECT_EQ(formatSystemText({{"text", exact}}), "⚙️ <b>System</b>\n" + exact);
  std::string text = repeat("<", 801);
  // Each "<" grows to four bytes only after the cut, so 800 of them survive. Escaping first would
  // let the markup use up the limit and could split an entity in the middle.
  EXPECT_EQ(formatSystemText({{"text", text}}), "⚙️ <b>System</b>\n" + repeat("&lt;", 800) + "…");
}

// The 5000 emoji are cut to 800, which makes 1600 UTF-16 units; the short header and the "…" add
// only a few more.
TEST(SystemTextTest, WorstCaseFitsOneTelegramMessage) {
  // Characters outside the BMP count two UTF-16 units each.
  std::string html = formatSystemText({{"text", repeat("😀", 5000)}});
  EXPECT_EQ(check::checkTelegramHTML(html), "");
  EXPECT_LE(telegramTextLength(html), kTelegramMessageLimit);
}

// The expected text has a header, with the node count when that is positive, and a quote holding
// the preview. For the preview, lines are trimmed, blank ones are skipped, the rest are joined
// with single blanks, and the result is escaped. A sensitive summary is replaced by a fixed phrase
// while its header and count remain, whereas a system notice with such a word is dropped whole.
// Without a usable summary the result is empty, even if other data is present.
TEST(SummaryTextTest, HeaderAndPreview) {
  const std::string head = "📦 <b>上下文压缩</b>";
  struct Case {
    const char* name;
    Json data;
    std::string want;
  } cases[] = {
      {"with node count",
       {{"content", {{"summary", "  first line\n\n  second <line>  \n"}, {"span_node_count", 12}}}},
       head + "：12 节点 → 摘要\n<blockquote expandable>first line second &lt;line&gt;</blockquote>"},
      {"Unicode indentation and blanks trimmed",
       {{"content", {{"summary", "\u3000\u3000first\u00a0\n\u3000\n\u2003second\u3000"}}}},
       head + "\n<blockquote expandable>first second</blockquote>"},
      {"node count as decimal text", {{"content", {{"summary", "s"}, {"span_node_count", "7"}}}},
       head + "：7 节点 → 摘要\n<blockquote expandable>s</blockquote>"},
      {"fractional count printed whole", {{"content", {{"summary", "s"}, {"span_node_count", 3.0}}}},
       head + "：3 节点 → 摘要\n<blockquote expandable>s</blockquote>"},
      {"zero count: no count", {{"content", {{"summary", "s"}, {"span_node_count", 0}}}},
       head + "\n<blockquote expandable>s</blockquote>"},
      {"negative count: no count", {{"content", {{"summary", "s"}, {"span_node_count", -3}}}},
       head + "\n<blockquote expandable>s</blockquote>"},
      {"count absent", {{"content", {{"summary", "s"}}}}, head + "\n<blockquote expandable>s</blockquote>"},
      {"sensitive folded", {{"content", {{"summary", "the user's Password is hunter2"}, {"span_node_count", 4}}}},
       head + "：4 节点 → 摘要\n<blockquote expandable>(已折叠敏感摘要)</blockquote>"},
      {"no content", {{"chain_id", "c"}}, ""},
      {"content not an object", {{"content", "summary"}}, ""},
      {"summary empty", {{"content", {{"summary", ""}}}}, ""},
      {"summary not a text", {{"content", {{"summary", Json::array({"a"})}}}}, ""},
      {"data not an object", Json::array({1, 2}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatSummaryText(c.data), c.want);
  }
}

TEST(SummaryTextTest, LongSummaryIsOneLineOfItsFirst200Characters) {
  // 500 characters on ten lines of 49 "字" and a line feed.
  std::string summary;
  // Without its line feed each line is 49 × 3 = 147 bytes. One line is below 200 bytes, so a
  // second is added, giving 147 + 1 + 147 = 295, and the collecting stops there with eight lines
  // unread.
  for (int i = 0; i < 10; ++i) summary += repeat("字", 49) + "\n";
  std::string html = formatSummaryText({{"content", {{"summary", summary}, {"span_node_count", 30}}}});
  // Lines are joined with blanks; the preview stops growing past 200 bytes
  // (after the second line) and is then cut to 200 characters.
  std::string line = repeat("字", 49);
  std::string preview = line + " " + line;  // 99 characters: under 200, no "…"
  EXPECT_EQ(html, "📦 <b>上下文压缩</b>：30 节点 → 摘要\n<blockquote expandable>" + preview + "</blockquote>");

  std::string ascii;
  // With one byte per character, four lines joined by three blanks make 4 × 49 + 3 = 199 bytes,
  // which is not yet past 200, so a fifth line is taken and the total becomes 249.
  for (int i = 0; i < 10; ++i) ascii += repeat("a", 49) + "\n";
  html = formatSummaryText({{"content", {{"summary", ascii}}}});
  std::string a = repeat("a", 49);
  std::string joined = a + " " + a + " " + a + " " + a + " " + a;  // 249 > 200
  // Character 200 is the blank after the fourth line. The cut keeps it, so the expected text has a
  // blank right before the "…".
  EXPECT_EQ(html, "📦 <b>上下文压缩</b>\n<blockquote expandable>" + joined.substr(0, 200) + "…</blockquote>");
  EXPECT_EQ(check::checkTelegramHTML(html), "");
}

// The words match as substrings in any case, even inside a longer word such as "xSecRetx". The
// spelling must otherwise be exact: a space inside a word, or a hyphen or nothing in place of the
// underscore in "api_key", prevents the match.
TEST(SensitiveWordsTest, AnyCaseAnywhere) {
  for (const char* s : {"password", "TOKEN", "xSecRetx", "my_api_key", "Api_Key"}) EXPECT_TRUE(mentionsSecret(s)) << s;
  for (const char* s : {"", "pass word", "tok en", "apikey", "api-key"}) EXPECT_FALSE(mentionsSecret(s)) << s;
}

}  // namespace
}  // namespace telegram
