/*
 * Trims by decoding one UTF-8 character at a time, forwards from the start and then backwards from
 * the end, with both directions relying on spaceAt for the decision. The result is a view into the
 * input, so nothing is copied.
 */
#include "telegram/text/text_space.h"

#include <cstddef>
#include <cstdint>

namespace telegram {
namespace {

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length in bytes of the white-space character starting at text[i], or 0.
size_t spaceAt(std::string_view text, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return isSpaceRune(c) ? 1 : 0;
  auto cont = [&](size_t k) { return k < text.size() && (b(k) & 0xC0) == 0x80; };
  if ((c & 0xE0) == 0xC0 && cont(i + 1)) {
    uint32_t r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    // The lower bound rejects overlong forms: the bytes C0 A0 decode to a plain space but are
    // invalid UTF-8.
    return r >= 0x80 && isSpaceRune(r) ? 2 : 0;
  }
  if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    return r >= 0x800 && isSpaceRune(r) ? 3 : 0;
  }
  // Four-byte characters end up here too, since no white space lies above U+FFFF.
  return 0;
}

// Start of the UTF-8 character that ends just before text[end].
size_t charStartBefore(std::string_view text, size_t end) {
  // Needs `end` > 0. It steps back at most three bytes, the longest white-space character.
  size_t i = end - 1;
  while (i > 0 && end - i < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    size_t n = spaceAt(text, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = text.size();
  while (e > b) {
    size_t start = charStartBefore(text, e);
    // The lengths must match exactly, so a space followed by a stray continuation byte is kept.
    // `start < b` stops the walk from re-entering the trimmed prefix.
    if (start < b || spaceAt(text, start) != e - start) break;
    e = start;
  }
  return text.substr(b, e - b);
}

}  // namespace telegram
