// Telegram HTML measured, cut to Telegram's length limits, and reduced to
// plain text.
//
// Telegram counts a message (at most 4096) or a caption (at most 1024) in
// UTF-16 code units of the visible text after entity parsing: tags count
// nothing, "&amp;" and the like count as the one character they stand for,
// a character outside the Basic Multilingual Plane (most emoji) counts 2.
//
// A text over the limit is cut into pieces, each within the limit. A piece
// ends, in this order of preference, at the last paragraph break ("\n\n"),
// line break or space that lies in the second half of the piece, or else
// right at the limit. The break itself is dropped. No cut falls inside a
// tag, an entity, a UTF-8 sequence or a surrogate pair. Tags open at a cut
// are closed at the end of the piece and opened again, with the same
// attributes, at the start of the next, so every piece is valid Telegram
// HTML on its own (a <pre> cut in two is two code blocks). Tags opened
// right before a cut with nothing inside them move to the next piece, and
// a piece with no visible text but white space is dropped. So between two
// pieces only white space is lost: the break cut at, and blank pieces.
//
// Pure functions, safe from any thread. The input is expected to be
// well-formed (what our renderers produce); stray closing tags are dropped
// and tags left open are closed at the end of each piece.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace telegram {

inline constexpr size_t kTelegramMessageLimit = 4096;
inline constexpr size_t kTelegramCaptionLimit = 1024;

// The length Telegram gives `html`: UTF-16 code units of its visible text.
[[nodiscard]] size_t telegramTextLength(std::string_view html);

// `html` cut into pieces of at most `limit` (raised to 2, the longest
// character). A text within the limit comes back as its one piece,
// unchanged; a blank text as no piece.
[[nodiscard]] std::vector<std::string> splitTelegramHTML(std::string_view html, size_t limit = kTelegramMessageLimit);

// A caption and what does not fit in it, for a media message whose text
// goes on in a message of its own. `rest` is empty when all fits.
struct CaptionSplit {
  std::string caption;
  std::string rest;
};
[[nodiscard]] CaptionSplit splitCaption(std::string_view html, size_t limit = kTelegramCaptionLimit);

// The visible text of `html`, for sending without a parse mode when
// Telegram refuses the markup: tags dropped, entities decoded, <br> as a
// line feed, and a link's address after its text as "text (url)" unless
// the text is the address.
[[nodiscard]] std::string htmlToPlainText(std::string_view html);

}  // namespace telegram
