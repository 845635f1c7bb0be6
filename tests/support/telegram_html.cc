#include "support/telegram_html.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "base/utf8.h"

namespace testsupport {
namespace {

constexpr std::array<std::string_view, 16> kTags = {"a",   "b",      "strong",     "i",        "em",   "u",
                                                    "ins", "s",      "strike",     "del",      "span", "tg-spoiler",
                                                    "tg-emoji", "code", "pre", "blockquote"};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes the entity at s[i] ('&') into `out`: its length, or 0 when it is
// none (the '&' is then text). A decoded surrogate sets `surrogate`.
size_t entity(std::string_view s, size_t i, std::string& out, bool& surrogate) {
  size_t j = i + 1;
  uint32_t cp = 0;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t start = j;
    while (j < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[j])) : std::isdigit(static_cast<unsigned char>(s[j])))) ++j;
    if (j == start || j - start > 8) return 0;
    uint64_t v = 0;
    std::from_chars(s.data() + start, s.data() + j, v, hex ? 16 : 10);
    if (v == 0 || v > 0x10FFFF) return 0;
    cp = static_cast<uint32_t>(v);
  } else {
    size_t start = j;
    while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
    static const std::map<std::string_view, uint32_t> kNamed = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}};
    auto it = kNamed.find(s.substr(start, j - start));
    if (it == kNamed.end()) return 0;
    cp = it->second;
  }
  if (j < s.size() && s[j] == ';') ++j;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    surrogate = true;
    base::appendUTF8(out, 0xFFFD);
  } else {
    base::appendUTF8(out, cp);
  }
  return j - i;
}

std::string at(size_t offset) { return " at byte offset " + std::to_string(offset); }

// A nonzero decimal 64-bit integer.
bool validEmojiID(const std::string& v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && p == v.data() + v.size() && n != 0;
}

}  // namespace

ParsedHTML parseTelegramHTML(std::string_view s) {
  ParsedHTML r;
  std::vector<std::string> open;
  bool surrogate = false;
  auto refuse = [&](std::string e) {
    r.error = std::move(e);
    return r;
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '&') {
      size_t n = entity(s, i, r.text, surrogate);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    if (c != '<') {
      r.text += c;
      ++i;
      continue;
    }
    const size_t begin = i;
    if (i + 1 < s.size() && s[i + 1] == '/') {
      if (open.empty()) return refuse("Unexpected end tag" + at(begin));
      i += 2;
      size_t nameStart = i;
      while (i < s.size() && !space(s[i]) && s[i] != '>') ++i;
      std::string_view name = s.substr(nameStart, i - nameStart);
      while (i < s.size() && space(s[i])) ++i;
      if (i >= s.size() || s[i] != '>') return refuse("Unclosed end tag" + at(begin));
      if (lower(name) != open.back()) {
        return refuse("Unmatched end tag" + at(begin) + ", expected \"</" + open.back() + ">\", found \"</" +
                      std::string(name) + ">\"");
      }
      open.pop_back();
      ++i;
      continue;
    }
    ++i;
    size_t nameStart = i;
    while (i < s.size() && !space(s[i]) && s[i] != '>') ++i;
    if (i >= s.size()) return refuse("Unclosed start tag" + at(begin));
    std::string name = lower(s.substr(nameStart, i - nameStart));
    if (std::find(kTags.begin(), kTags.end(), name) == kTags.end()) {
      return refuse("Unsupported start tag \"" + name + "\"" + at(begin));
    }
    std::map<std::string, std::string> attrs;
    for (;;) {
      while (i < s.size() && space(s[i])) ++i;
      if (i >= s.size()) return refuse("Unclosed start tag" + at(begin));
      if (s[i] == '>') break;
      size_t attrStart = i;
      while (i < s.size() && !space(s[i]) && s[i] != '=' && s[i] != '>') ++i;
      std::string attr(s.substr(attrStart, i - attrStart));
      if (attr.empty()) return refuse("Empty attribute name in the tag \"" + name + "\"" + at(begin));
      while (i < s.size() && space(s[i])) ++i;
      if (i >= s.size()) return refuse("Unclosed start tag" + at(begin));
      std::string value;
      if (s[i] == '=') {
        ++i;
        while (i < s.size() && space(s[i])) ++i;
        if (i >= s.size()) return refuse("Unclosed start tag" + at(begin));
        std::string_view raw;
        if (s[i] == '"' || s[i] == '\'') {
          size_t close = s.find(s[i], i + 1);
          if (close == std::string_view::npos) return refuse("Unclosed start tag" + at(begin));
          raw = s.substr(i + 1, close - i - 1);
          i = close + 1;
        } else {
          size_t start = i;
          while (i < s.size() && !space(s[i]) && s[i] != '>') ++i;
          raw = s.substr(start, i - start);
        }
        for (size_t k = 0; k < raw.size();) {
          size_t n = raw[k] == '&' ? entity(raw, k, value, surrogate) : 0;
          if (n == 0) value += raw[k++];
          k += n;
        }
      }
      attrs.try_emplace(attr, value);
    }
    ++i;  // '>'
    if (name == "span" && attrs["class"] != "tg-spoiler") {
      return refuse("Tag \"span\" must have class \"tg-spoiler\"" + at(begin));
    }
    if (name == "tg-emoji" && !validEmojiID(attrs["emoji-id"])) return refuse("Invalid custom emoji identifier specified");
    open.push_back(name);
  }
  if (!open.empty()) return refuse("Can't find end tag corresponding to start tag \"" + open.back() + "\"");
  if (surrogate) {
    return refuse(
        "Text contains invalid Unicode characters after decoding HTML entities, check for unmatched surrogate code "
        "units");
  }
  return r;
}

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

}  // namespace testsupport
