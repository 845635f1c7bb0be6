/*
 * Turns JSON values into short display text and splits printed output into trimmed lines, which
 * callers pick from and put together again with joinLines.
 */
#include "telegram/text/value_text.h"

#include <algorithm>

#include "base/json.h"
#include "telegram/text/text_space.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

constexpr size_t kTextMaxRunes = 300;
constexpr size_t kStructMaxRunes = 200;

std::string compactJSON(const nlohmann::json& value) {
  return base::escapeHTMLInJSON(base::dumpJSON(value));
}

}  // namespace

std::string argValueToString(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return {};
    case T::string:
      return truncateRunes(value.get_ref<const std::string&>(), kTextMaxRunes);
    case T::boolean:
      return value.get<bool>() ? "true" : "false";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      // Every number counts as a double, as decoded JSON gives it.
      return base::formatV(value);
    case T::object:
      return truncateRunes(compactJSON(value), kStructMaxRunes);
    // An empty list gives no text, while an empty object still goes through compactJSON.
    case T::array:
      if (value.empty()) return {};
      return truncateRunes(compactJSON(value), kStructMaxRunes);
    default:
      return truncateRunes(base::formatV(value), kStructMaxRunes);
  }
}

std::string firstLine(std::string_view text) {
  return std::string(trimUnicodeSpace(text.substr(0, text.find('\n'))));
}

std::vector<std::string> contentLines(std::string_view text, bool skipSeparators, size_t limit) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // The limit counts kept lines, not skipped ones. Setting pos to end + 1 passes text.size() after
  // the last piece, which ends the loop.
  while (lines.size() < limit && pos <= text.size()) {
    size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view piece = trimUnicodeSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty() || (skipSeparators && piece.starts_with("==="))) continue;
    lines.emplace_back(piece);
  }
  return lines;
}

// A final line feed adds an empty piece: "a\nb\n" counts 3, and empty text counts 1.
size_t totalLineCount(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t count) {
  std::string out;
  // Testing count first keeps the default, the largest size_t, from wrapping in from + count. A
  // from past the end gives an empty text.
  size_t end = count > lines.size() ? lines.size() : std::min(lines.size(), from + count);
  for (size_t i = from; i < end; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace telegram
