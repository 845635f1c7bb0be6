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

}  // namespace telegram
