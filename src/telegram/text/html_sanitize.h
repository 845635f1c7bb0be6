// Rewriting of arbitrary HTML into the HTML subset that Telegram accepts.
//
// The input is parsed as an HTML5 fragment (gumbo). Elements named in
// telegramHTMLTags stay markup, with at most one attribute each (href of "a",
// the spoiler class of "span", emoji-id of "tg-emoji"); every other element is
// shown as escaped text in its source form; comments and doctypes vanish.
// Telegram refuses <br> and a <span> without the spoiler class, so "br" is
// written as a line feed and such a span as its content alone.
//
// Pure functions, safe to call from any number of threads at once.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace telegram {

// The element names that survive sanitising, sorted.
inline constexpr std::array<std::string_view, 11> telegramHTMLTags = {
    "a", "b", "blockquote", "br", "code", "i", "pre", "s", "span", "tg-emoji", "u"};

// True when `name` (lower case) is one of telegramHTMLTags.
[[nodiscard]] bool isTelegramHTMLTag(std::string_view name);

// `text` rewritten as Telegram HTML and trimmed of white space at both ends.
// An input that yields nothing visible (a lone comment, say) comes back as
// escaped text instead; a blank input gives an empty result.
[[nodiscard]] std::string sanitizeTelegramHTML(std::string_view text);

}  // namespace telegram
