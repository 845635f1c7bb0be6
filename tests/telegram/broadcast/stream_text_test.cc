#include "telegram/broadcast/stream_text.h"

#include <string>

#include <gtest/gtest.h>

#include "support/telegram_html.h"
#include "telegram/text/utf8.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

const std::string kHead = "🧠 <b>thinking…</b>\n";

using testsupport::repeat;

// 0123456789 repeated: a tail shows where it was cut.
std::string digits(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += char('0' + i % 10);
  return out;
}

TEST(RenderStreamTextTest, Layout) {
  const std::string r4000 = digits(4000);
  // "a" then 1333 three-byte characters: the 3500-byte cut falls inside one.
  const std::string cjk = "a" + repeat("你", 1333);
  struct Case {
    const char* name;
    std::string reasoning, content, want;
  };
  const Case cases[] = {
      {"nothing yet", "", "", kHead},
      {"white space only", " \n\t", "\u3000 ", kHead},
      {"answer only: header, empty line, answer", "", "Hello", kHead + "\nHello"},
      {"reasoning only", "hmm", "", kHead + "<blockquote expandable>hmm</blockquote>\n"},
      {"both, trimmed and escaped", "  a<b & \"c\" 'd'\n", "\n x>y \n",
       kHead + "<blockquote expandable>a&lt;b &amp; &quot;c&quot; 'd'</blockquote>\n\nx&gt;y"},
      {"3500 bytes stay whole", digits(3500), "", kHead + "<blockquote expandable>" + digits(3500) + "</blockquote>\n"},
      {"4000 bytes of reasoning: ellipsis and the last 3500", r4000, "ok",
       kHead + "<blockquote expandable>…" + r4000.substr(500) + "</blockquote>\n\nok"},
      {"long answer cut the same way", "", "x" + digits(3500), kHead + "\n…" + digits(3500)},
      {"cut inside a character moves to the next one", cjk, "",
       kHead + "<blockquote expandable>…" + repeat("你", 1166) + "</blockquote>\n"},
      {"trim happens before the cut", "  " + digits(3500) + "   ", "", kHead + "<blockquote expandable>" + digits(3500) + "</blockquote>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderStreamText(c.reasoning, c.content), c.want);
  }
}

// Whatever the pieces, the text is valid HTML for Telegram, valid UTF-8 and
// within 4096 UTF-16 units of visible text; the answer's tail is kept whole
// and the reasoning loses its beginning, never its end.
TEST(RenderStreamTextTest, StaysWithinTelegramsLimit) {
  struct Case {
    const char* name;
    std::string reasoning, content;
    bool reasoningShortened;  // beyond the byte tail
  };
  const Case cases[] = {
      {"two full ASCII tails", digits(5000), digits(5000), true},
      {"ASCII tails that need escaping", repeat("<&>\"", 1500), repeat("a&b", 1500), true},
      {"emoji reasoning, ASCII answer", repeat("😀", 1000) + "END", digits(3600), true},
      {"CJK both", repeat("你", 2000), repeat("好", 2000), false},
      {"emoji both", repeat("😀", 2000), repeat("🎉", 2000), false},
      {"short reasoning, long answer", "brief", digits(9000), false},
      {"mixed widths", repeat("a你😀ü", 600), digits(4000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = renderStreamText(c.reasoning, c.content);
    ASSERT_TRUE(isValidUTF8(out));
    testsupport::ParsedHTML parsed = testsupport::parseTelegramHTML(out);
    ASSERT_EQ(parsed.error, "");
    EXPECT_LE(testsupport::utf16Length(parsed.text), kTelegramTextUnits);

    // The answer part is the byte tail exactly as it would be alone.
    std::string answerOnly = renderStreamText("", c.content);
    std::string answerPart = answerOnly.substr(kHead.size());
    ASSERT_GE(out.size(), answerPart.size());
    EXPECT_EQ(out.substr(out.size() - answerPart.size()), answerPart);

    // The reasoning keeps its last characters.
    std::string reasoningAlone = renderStreamText(c.reasoning, "");
    std::string quoteEnd = reasoningAlone.substr(reasoningAlone.size() - 40);
    EXPECT_NE(out.find(quoteEnd), std::string::npos);
    EXPECT_EQ(out != reasoningAlone + answerPart, c.reasoningShortened);
    if (c.reasoningShortened) {
      EXPECT_NE(out.find("<blockquote expandable>…"), std::string::npos);
    }
  }
}

TEST(RenderStreamTextTest, TailsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t n;
    std::string bytesTail, unitsTail;
  };
  const Case cases[] = {
      {"abc", 5, "abc", "abc"},
      {"abc", 0, "", ""},
      {"a你b", 2, "b", "你b"},       // 2 bytes start inside 你; 2 units take it
      {"x😀y", 3, "y", "😀y"},       // the emoji is 4 bytes and 2 units
      {"x😀y", 2, "y", "y"},         // 1 unit left is not enough for the emoji
      {"😀😀", 8, "😀😀", "😀😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
    EXPECT_EQ(tailBytes(c.text, c.n), c.bytesTail);
    EXPECT_EQ(tailUTF16(c.text, c.n), c.unitsTail);
  }
}

}  // namespace
}  // namespace telegram
