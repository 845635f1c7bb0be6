/*
 * Tests the helpers that find where a bare link ends, decode a link destination, and extract and
 * normalise a reference label. They work on pieces of Markdown source and not on rendered output,
 * so backslashes and entities are still present in their input.
 */
#include "telegram/text/markdown_links.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace telegram {
namespace {

TEST(BareLinkEndTest, CutsBeforeWideTextThenTrimsPunctuation) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"https://e.com/a", "https://e.com/a"},                // nothing wide: the parser's end stands
      {"https://e.com/a.", "https://e.com/a."},              // ... even with punctuation
      {"https://e.com/docs。谢谢", "https://e.com/docs"},
      {"https://e.com/⺀x", "https://e.com/"},               // U+2E80, first of the range
      {"https://e.com/鿿x", "https://e.com/"},               // U+9FFF, last of the range
      {"https://e.com/ｚ", "https://e.com/"},                // U+FF5A full-width letter
      {"https://e.com/￯", "https://e.com/"},                // U+FFEF, last of the range
      {"https://e.com/ÿ€中", "https://e.com/ÿ€"},            // other non-ASCII stays
      {"https://e.com/a?!.,:*_~'\"中", "https://e.com/a"},
      {"https://e.com/(a))中", "https://e.com/(a)"},
      {"https://e.com/a&amp;中", "https://e.com/a"},
      {"https://e.com/a;中", "https://e.com/a;"},            // no entity before ';'
      {"中", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The result is a byte count from the start of the text, and 0 means no link is left.
    EXPECT_EQ(c.text.substr(0, bareLinkEnd(c.text)), c.want);
  }
}

// nullopt means the destination holds a named reference the helper does not decode. That differs
// from a stray &, which is literal text.
TEST(ResolveLinkDestinationTest, EscapesAndReferences) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a\\_b\\\\c\\d", "a_b\\c\\d"},  // only punctuation is escaped
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#0;", "\uFFFD"},
      {"a&b c&;", "a&b c&;"},  // no reference: literal
      {"&copy;", std::nullopt},
      {"trailing\\", "trailing\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(resolveLinkDestination(c.raw), c.want);
  }
}

// The label is a view of the source with its escapes intact; matching it to a definition takes
// normalizeLinkLabel, which trims, joins white space and folds case.
TEST(ReferenceLinkLabelTest, Forms) {
  struct Case {
    std::string_view span;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"[text][label]", "label"}, {"[label][]", "label"}, {"[label]", "label"},
      {"[a [b] c][d]", "d"},      {"[x][a\\]b]", "a\\]b"}, {"[]", std::nullopt},
      {"(x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    EXPECT_EQ(referenceLinkLabel(c.span), c.want);
  }
  EXPECT_EQ(normalizeLinkLabel("  Foo \t\n BAR  "), "foo bar");
}

}  // namespace
}  // namespace telegram
