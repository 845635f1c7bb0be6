// A strict checker of the Telegram HTML our converters produce, shared by
// the fuzz targets and the tests.
//
// Well-formed means: only the tags of telegramHTMLTags except "br" (which
// Telegram refuses), every tag closed in order; only the attribute each tag
// may carry ("a" href, "span" class="tg-spoiler", "tg-emoji" emoji-id),
// double-quoted, or the bare word expandable on "blockquote"; a span always
// with its class; and in text and attribute values no raw < > " and no &
// other than the four entities &amp; &lt; &gt; &quot;.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telegram/text/html_sanitize.h"

namespace telegram::check {

// Empty when `html` is well-formed; otherwise a description of the first
// fault with its byte offset.
inline std::string checkTelegramHTML(std::string_view html) {
  std::vector<std::string_view> open;
  size_t i = 0;
  auto fault = [&](std::string_view what) { return std::string(what) + " at byte " + std::to_string(i); };
  // Length of the entity at html[i] ('&'), or 0 when it is none of ours.
  auto entity = [&]() -> size_t {
    for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;"}) {
      if (html.substr(i, e.size()) == e) return e.size();
    }
    return 0;
  };
  // Checks the attribute text between the tag name and '>'.
  auto attributes = [&](std::string_view tag, std::string_view attrs) -> std::string {
    if (attrs.empty()) return {};
    if (tag == "blockquote" && attrs == " expandable") return {};
    std::string_view allowed = tag == "a" ? " href=\"" : tag == "span" ? " class=\"" : tag == "tg-emoji" ? " emoji-id=\"" : "";
    if (allowed.empty() || attrs.substr(0, allowed.size()) != allowed) return fault("unexpected attribute on <" + std::string(tag) + ">");
    std::string_view value = attrs.substr(allowed.size());
    if (value.empty() || value.back() != '"') return fault("unquoted attribute");
    value.remove_suffix(1);
    if (tag == "span" && value != "tg-spoiler") return fault("span class other than tg-spoiler");
    for (size_t k = 0; k < value.size(); ++k) {
      char c = value[k];
      if (c == '"' || c == '<' || c == '>') return fault("raw character in attribute value");
      if (c == '&') {
        bool ok = false;
        for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;"}) ok = ok || value.substr(k, e.size()) == e;
        if (!ok) return fault("bare & in attribute value");
      }
    }
    return {};
  };
  while (i < html.size()) {
    char c = html[i];
    if (c == '>' || c == '"') return fault("raw character in text");
    if (c == '&') {
      size_t n = entity();
      if (n == 0) return fault("bare &");
      i += n;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    size_t close = html.find('>', i);
    if (close == std::string_view::npos) return fault("unterminated tag");
    std::string_view tag = html.substr(i + 1, close - i - 1);
    bool closing = !tag.empty() && tag.front() == '/';
    if (closing) tag.remove_prefix(1);
    size_t nameEnd = tag.find(' ');
    std::string_view name = tag.substr(0, nameEnd);
    if (!isTelegramHTMLTag(name) || name == "br") return fault("tag <" + std::string(name) + "> not allowed");
    if (closing) {
      if (nameEnd != std::string_view::npos) return fault("attributes on a closing tag");
      if (open.empty() || open.back() != name) return fault("unbalanced </" + std::string(name) + ">");
      open.pop_back();
    } else {
      if (name == "span" && nameEnd == std::string_view::npos) return fault("span without the spoiler class");
      std::string err = attributes(name, nameEnd == std::string_view::npos ? std::string_view() : tag.substr(nameEnd));
      if (!err.empty()) return err;
      open.push_back(name);
    }
    i = close + 1;
  }
  if (!open.empty()) return "unclosed <" + std::string(open.back()) + "> at end";
  return {};
}

// True when `s` is valid UTF-8 (no overlongs, surrogates or values past
// U+10FFFF).
inline bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      r = (r << 6) | (d & 0x3Fu);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace telegram::check
