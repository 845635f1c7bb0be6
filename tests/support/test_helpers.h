// Small helpers of the test programs: long texts for the tests of size
// limits, JSON parsed in place, the background context.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"

namespace testsupport {

// `s` written `n` times.
inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `n` copies of `c`, then `tail`.
inline std::string repeated(size_t n, char c, std::string_view tail = "") {
  std::string s(n, c);
  s.append(tail);
  return s;
}

// `text` parsed; a parse failure fails the test and gives null.
inline base::Json parse(std::string_view text) {
  auto v = base::parseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::Json();
}

// `text` parsed with its members in order; a parse failure fails the test.
inline base::OJson parseOrdered(std::string_view text) {
  auto v = base::parseOrderedJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::OJson();
}

// The context of calls that are never cancelled.
inline base::Ctx bg() { return base::Context::background(); }

}  // namespace testsupport
