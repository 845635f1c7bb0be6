// The length by which Telegram limits a message: the visible text after
// HTML parsing (tags dropped, entities decoded) in UTF-16 code units.
// Shared by the fuzz targets and the tests; expects the well-formed HTML
// that checkTelegramHTML accepts.
#pragma once

#include <cstddef>
#include <string_view>

namespace telegram::check {

inline size_t visibleUTF16Length(std::string_view html) {
  size_t units = 0;
  for (size_t i = 0; i < html.size();) {
    char c = html[i];
    if (c == '<') {
      size_t close = html.find('>', i);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (c == '&') {  // one of &amp; &lt; &gt; &quot;: one character
      size_t semi = html.find(';', i);
      i = semi == std::string_view::npos ? html.size() : semi + 1;
      ++units;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++units;  // a character starts here
    if ((b & 0xF8) == 0xF0) ++units;  // beyond U+FFFF: a surrogate pair
    ++i;
  }
  return units;
}

}  // namespace telegram::check
