// Character classes of ASCII bytes, independent of the C locale.
//
// Pure functions, safe from any thread.
#pragma once

namespace telegram {

// A digit or an ASCII letter; every other byte (UTF-8 included) is not.
[[nodiscard]] inline bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace telegram
