// UTF-8 validation and repair. Telegram refuses a message whose text is not
// valid UTF-8, so texts built from parser output are checked before sending.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace telegram {

// True when `text` is valid UTF-8: no stray or missing continuation bytes,
// no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool isValidUTF8(std::string_view text);

// `text` with every byte that does not start a valid sequence replaced by
// U+FFFD. Valid text comes back unchanged, as the same buffer.
[[nodiscard]] std::string toValidUTF8(std::string text);

// `text` cut to `n` characters followed by "…" when it has more; otherwise
// unchanged. A byte that starts no valid sequence counts as one character
// and becomes U+FFFD in a cut text.
[[nodiscard]] std::string truncateRunes(std::string_view text, size_t n);

// At most the first `n` bytes of `text`, ending on a character boundary.
[[nodiscard]] std::string_view prefixBytes(std::string_view text, size_t n);

// Length of valid UTF-8 `text` in UTF-16 code units, the unit in which
// Telegram measures texts (a character above U+FFFF counts 2).
[[nodiscard]] size_t utf16Length(std::string_view text);

// The longest prefix of valid UTF-8 `text` of at most `units` UTF-16 code
// units, ending on a character boundary.
[[nodiscard]] std::string_view prefixUTF16(std::string_view text, size_t units);

}  // namespace telegram
