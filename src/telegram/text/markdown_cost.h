// A cheap look at a Markdown text, before parsing, for inputs that would
// make cmark-gfm work for a long time.
//
// cmark-gfm's inline parser is quadratic in some inputs: in the number of
// delimiters and brackets of one paragraph (`![[]()` repeated: every
// unmatched "![" is revisited for each later link), and in the length of a
// blank-free run for every bare-link candidate in it ("www.", ':', '@',
// '<'), which it scans to the run's end; and the table extension is
// quadratic in the cells of one row. These costs are estimated in one
// linear pass; the renderer shows a text whose estimate is over budget as
// escaped plain text instead of parsing it. Ordinary answers stay far below
// the budgets: it takes some ten thousand delimiters in one paragraph, or
// thousands of link candidates in one blank-free run, to reach them.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telegram {

// The largest Markdown text that is parsed at all; longer texts are sent as
// escaped plain text (they are split into many messages anyway).
inline constexpr size_t kMaxMarkdownBytes = 64 * 1024;

// Estimated parse costs of a text, in abstract units (see the .cc file for
// how they were calibrated against cmark-gfm 0.29).
struct MarkdownCost {
  uint64_t delimiters = 0;  // sum over paragraphs of (special bytes)^2
  uint64_t linkScans = 0;   // sum over blank-free runs of weighted candidates × run length
  uint64_t tableCells = 0;  // sum over lines of ('|' on the line)^2
};

[[nodiscard]] MarkdownCost estimateMarkdownCost(std::string_view text);

// True when parsing `text` could take much longer than its size suggests
// (more than some 20 ms within kMaxMarkdownBytes).
[[nodiscard]] bool markdownLooksCostly(std::string_view text);

}  // namespace telegram
