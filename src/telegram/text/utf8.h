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

}  // namespace telegram
