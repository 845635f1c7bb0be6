#include "telegram/text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace telegram {
namespace {

// Length of the valid sequence starting at text[i], or 0.
size_t sequenceAt(std::string_view text, size_t i) { return base::decodeRune(text, i).len; }

// Index of the first byte that does not start a valid sequence, or size.
size_t firstInvalid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII runs go eight bytes at a time.
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    size_t n = sequenceAt(text, i);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

bool isValidUTF8(std::string_view text) { return firstInvalid(text) == text.size(); }

std::string toValidUTF8(std::string text) {
  size_t bad = firstInvalid(text);
  if (bad == text.size()) return text;
  std::string out(text, 0, bad);
  out.reserve(text.size() + 8);
  for (size_t i = bad; i < text.size();) {
    size_t n = sequenceAt(text, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string truncateRunes(std::string_view text, size_t n) {
  size_t pos = 0, runes = 0;
  while (pos < text.size() && runes < n) {
    size_t len = sequenceAt(text, pos);
    pos += len == 0 ? 1 : len;
    ++runes;
  }
  if (pos >= text.size()) return std::string(text);
  return toValidUTF8(std::string(text.substr(0, pos))) + "…";
}

std::string_view prefixBytes(std::string_view text, size_t n) {
  if (n >= text.size()) return text;
  // Step back over at most three continuation bytes to the start of the
  // character that the cut would split.
  size_t cut = n;
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = n;  // no character there to keep whole
  return text.substr(0, cut);
}

size_t utf16Length(std::string_view text) {
  size_t units = 0;
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) != 0x80) ++units;   // a lead byte starts a character
    if ((b & 0xF8) == 0xF0) ++units;   // four-byte form: a surrogate pair
  }
  return units;
}

std::string_view prefixUTF16(std::string_view text, size_t units) {
  size_t pos = 0, used = 0;
  while (pos < text.size()) {
    size_t len = sequenceAt(text, pos);
    if (len == 0) len = 1;
    size_t need = len == 4 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    pos += len;
  }
  return text.substr(0, pos);
}

}  // namespace telegram
