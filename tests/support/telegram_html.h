// The fake Bot API's judge of HTML texts: parses a text with
// parse_mode "HTML" the way Telegram does and returns the visible text, or
// Telegram's refusal. What it accepts and refuses is checked against
// Telegram's own parser (TDLib's parseTextEntities) by
// telegram_html_test.cc.
//
// Accepted: the tags a, b, strong, i, em, u, ins, s, strike, del, span
// (class "tg-spoiler" only), tg-spoiler, tg-emoji (a nonzero integer
// emoji-id), code, pre, blockquote, in any letter case, properly nested;
// attributes quoted with ' or ", unquoted, or bare; the entities &lt; &gt;
// &amp; &quot; (";" optional) and numeric ones; any other '&' stays text.
// Tags such as <br>, comments and unbalanced tags are refused.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

struct ParsedHTML {
  std::string text;   // the visible text (UTF-8)
  std::string error;  // Telegram's description after "can't parse entities: ", empty when accepted
};

ParsedHTML parseTelegramHTML(std::string_view html);

// Length of `s` in UTF-16 code units, as Telegram counts message lengths
// (a byte of invalid UTF-8 counts one).
size_t utf16Length(std::string_view s);

}  // namespace testsupport
