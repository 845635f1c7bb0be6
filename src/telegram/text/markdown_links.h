// Link addresses as the Markdown renderer writes them: the raw destination
// of reference-style links, and where a bare link detected in running text
// really ends.
//
// cmark resolves backslash escapes and character references in every link
// destination; our links keep the address as written, so the renderer
// looks the raw text up in the source and checks it against cmark's
// resolved form before using it.
//
// Pure functions and a per-render index; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace telegram {

// `raw` with the backslash escapes and character references that cmark
// resolves in a link destination resolved. nullopt when `raw` holds a
// named reference other than &amp; &lt; &gt; &quot; &apos; (the caller then
// can't tell whether `raw` is what cmark read).
[[nodiscard]] std::optional<std::string> resolveLinkDestination(std::string_view raw);

// A link label in the form labels are matched in: white space trimmed and
// collapsed to one blank, ASCII letters lower-cased.
[[nodiscard]] std::string normalizeLinkLabel(std::string_view label);

// The label a reference link written as `span` refers to: "[text][label]",
// "[label][]" or "[label]"; nullopt when `span` is none of these.
[[nodiscard]] std::optional<std::string_view> referenceLinkLabel(std::string_view span);

// Link reference definitions ("[label]: destination") found on single
// lines of a Markdown source, possibly inside block quotes; the first
// definition of a label wins, as in CommonMark. Definitions whose
// destination sits on the next line are not indexed.
class LinkReferenceIndex {
 public:
  explicit LinkReferenceIndex(std::string_view source);
  // The raw destination defined for a normalized label, or nullopt.
  [[nodiscard]] std::optional<std::string_view> find(const std::string& normalizedLabel) const;

 private:
  std::unordered_map<std::string, std::string_view> defs_;
};

// Where a bare link detected in running text ends, as a byte length of
// `text`: before the first CJK character or full-width form (U+2E80 to
// U+9FFF, U+FF00 to U+FFEF), and then before trailing punctuation as
// GitHub trims it (? ! . , : * _ ~ ' ", a ')' without its '(', an entity
// like "&amp;" at the very end).
[[nodiscard]] size_t bareLinkEnd(std::string_view text);

}  // namespace telegram
