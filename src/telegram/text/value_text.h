// Plain-text views of generic values and of tool output, for the tool event
// messages: the short text of an argument value, first lines and content
// lines of printed output.
//
// Pure functions, safe from any thread. Results are plain text, not escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace telegram {

// A short text for one argument value: empty for null or an empty list, a
// text cut to 300 characters, "true"/"false", a number in its %v form, an
// object or a non-empty list as compact JSON (keys sorted, < > & written as
// \u003c \u003e \u0026) cut to 200 characters.
[[nodiscard]] std::string argValueToString(const nlohmann::json& value);

// The text before the first line feed, trimmed of white space.
[[nodiscard]] std::string firstLine(std::string_view text);

// The pieces of `text` between line feeds, each trimmed of white space,
// without empty pieces and, when `skipSeparators`, without pieces that begin
// with "===". Stops after `limit` pieces.
[[nodiscard]] std::vector<std::string> contentLines(std::string_view text, bool skipSeparators,
                                                    size_t limit = static_cast<size_t>(-1));

// The number of pieces of `text` split at line feeds, empty ones included.
[[nodiscard]] size_t totalLineCount(std::string_view text);

// `lines` joined with line feeds.
[[nodiscard]] std::string joinLines(const std::vector<std::string>& lines, size_t from = 0,
                                    size_t count = static_cast<size_t>(-1));

}  // namespace telegram
