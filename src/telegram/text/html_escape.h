// Escaping of text placed inside Telegram HTML.
//
// Telegram's HTML parse mode needs exactly four characters escaped: & < > and
// the double quote. The single quote is left alone. Work is done on bytes, so
// multi-byte UTF-8 sequences pass through untouched.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace telegram {

// True when `text` holds a character that telegramHTMLEscape replaces.
[[nodiscard]] bool needsTelegramHTMLEscape(std::string_view text);

// Returns `text` with & < > " replaced by &amp; &lt; &gt; &quot;. When nothing
// needs escaping the argument itself is returned: pass an rvalue
// (`telegramHTMLEscape(std::move(s))`) and no byte is copied or allocated.
// Otherwise the result is built with exactly one allocation.
[[nodiscard]] std::string telegramHTMLEscape(std::string text);

// Appends the escaped form of `text` to `out`; the building block of the
// renderers, which write into one growing buffer.
void appendTelegramHTMLEscaped(std::string& out, std::string_view text);

}  // namespace telegram
