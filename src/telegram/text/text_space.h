// White space as Unicode defines it, for trimming texts that may carry
// non-ASCII blanks (U+00A0, U+3000 and the like).
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace telegram {

// `text` without leading and trailing Unicode white space: the ASCII blanks
// \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. Invalid UTF-8 counts as non-space.
[[nodiscard]] std::string_view trimUnicodeSpace(std::string_view text);

// True when `text` is empty or holds only white space.
[[nodiscard]] inline bool isBlankText(std::string_view text) { return trimUnicodeSpace(text).empty(); }

}  // namespace telegram
