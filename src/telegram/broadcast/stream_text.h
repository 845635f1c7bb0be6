// The text of the live LLM stream message: a fixed header, the tail of the
// model's reasoning in an expandable quotation and the tail of its answer,
// as Telegram HTML.
//
// Each tail keeps the last kStreamTailBytes bytes of its (trimmed) text,
// starting on a character boundary, behind "…". The whole message stays
// within Telegram's limit of kTelegramTextUnits UTF-16 code units of visible
// text: when the two tails and the markup would exceed it, the reasoning
// tail is shortened first, then the answer's, always on character
// boundaries.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telegram {

inline constexpr size_t kStreamTailBytes = 3500;
// Telegram's limit on a message text, in UTF-16 code units after entity
// parsing.
inline constexpr size_t kTelegramTextUnits = 4096;

// The longest suffix of `text` of at most `n` bytes that starts on a
// character boundary.
[[nodiscard]] std::string_view tailBytes(std::string_view text, size_t n);

// The longest suffix of valid UTF-8 `text` of at most `units` UTF-16 code
// units, starting on a character boundary.
[[nodiscard]] std::string_view tailUTF16(std::string_view text, size_t units);

// The stream message for everything received so far: reasoning `reasoning`
// and answer `content` (each trimmed of white space at both ends).
[[nodiscard]] std::string renderStreamText(std::string_view reasoning, std::string_view content);

}  // namespace telegram
