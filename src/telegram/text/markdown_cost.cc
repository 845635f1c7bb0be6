#include "telegram/text/markdown_cost.h"

#include <array>

namespace telegram {
namespace {

// Budgets, calibrated on the worst families measured (Release build):
// "![[]()" in paragraphs of 3 KiB costs up to 4e-7 ms per unit of
// `delimiters` on a busy machine, so 5e7 units stay near 20 ms; "a_www." repeated costs about 5e-6 ms per unit of
// "www." × run length and "<http://a" about 6e-7 ms per unit of ':' or '<'
// × run length, hence the weight of 8 for "www." and 3e7 units; a row of
// 32768 '|' costs about 2.6e-6 ms per unit of `tableCells`, hence 8e6
// (a table of 100 columns filling 64 KiB stays below 4e6).
constexpr uint64_t kDelimiterBudget = 50'000'000;
constexpr uint64_t kLinkScanBudget = 30'000'000;
constexpr uint64_t kTableCellBudget = 8'000'000;
constexpr uint64_t kWWWWeight = 8;

// Bytes at which cmark-gfm's inline parser (with the table, strikethrough,
// task-list and autolink extensions) stops to look for syntax.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("\n\\`&_*[]<!~:w")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// True when `line` cannot continue the paragraph before it: a blank line,
// an ATX heading or a bullet list item (both interrupt a paragraph).
// Anything else is counted with the paragraph before, which can only
// overestimate.
bool startsNewBlock(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  std::string_view rest = line.substr(i);
  bool blank = true;
  for (char c : rest) blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  if (blank) return true;
  if (rest[0] == '#') return true;
  return rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && (rest[1] == ' ' || rest[1] == '\t');
}

}  // namespace

MarkdownCost estimateMarkdownCost(std::string_view text) {
  MarkdownCost cost;
  // Delimiters per paragraph.
  uint64_t specials = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    if (startsNewBlock(text.substr(pos, end - pos))) {
      cost.delimiters += specials * specials;
      specials = 0;
    }
    uint64_t pipes = 0;
    for (size_t i = pos; i < end; ++i) {
      specials += kSpecial[static_cast<unsigned char>(text[i])];
      pipes += text[i] == '|';
    }
    cost.tableCells += pipes * pipes;
    pos = end;
  }
  cost.delimiters += specials * specials;
  // Link candidates per blank-free run.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiSpace(text[i])) ++i;
    size_t start = i;
    uint64_t candidates = 0;
    for (; i < text.size() && !isAsciiSpace(text[i]); ++i) {
      char c = text[i];
      if (c == ':' || c == '@' || c == '<') ++candidates;
      if (c == 'w' && text.substr(i, 4) == "www.") candidates += kWWWWeight;
    }
    cost.linkScans += candidates * (i - start);
  }
  return cost;
}

bool markdownLooksCostly(std::string_view text) {
  MarkdownCost cost = estimateMarkdownCost(text);
  return cost.delimiters > kDelimiterBudget || cost.linkScans > kLinkScanBudget || cost.tableCells > kTableCellBudget;
}

}  // namespace telegram
