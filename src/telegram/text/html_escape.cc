#include "telegram/text/html_escape.h"

#include <array>
#include <cstddef>

namespace telegram {
namespace {

// Replacement of each byte that needs one; empty for all others.
constexpr std::array<std::string_view, 256> kReplacements = [] {
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&quot;";
  return t;
}();

inline bool special(char c) { return !kReplacements[static_cast<unsigned char>(c)].empty(); }

size_t firstSpecial(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !special(text[i])) ++i;
  return i;
}

// Appends text[from..] escaped; `from` is the position of a special byte or
// the end, and everything before it has been written already.
void appendEscapedFrom(std::string& out, std::string_view text, size_t from) {
  size_t run = from;
  for (size_t i = from; i < text.size(); ++i) {
    std::string_view rep = kReplacements[static_cast<unsigned char>(text[i])];
    if (rep.empty()) continue;
    out.append(text.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

bool needsTelegramHTMLEscape(std::string_view text) { return firstSpecial(text) < text.size(); }

std::string telegramHTMLEscape(std::string text) {
  size_t first = firstSpecial(text);
  if (first == text.size()) return text;
  size_t size = text.size();
  for (size_t i = first; i < text.size(); ++i) {
    std::string_view rep = kReplacements[static_cast<unsigned char>(text[i])];
    if (!rep.empty()) size += rep.size() - 1;
  }
  std::string out;
  out.reserve(size);
  out.append(text.data(), first);
  appendEscapedFrom(out, text, first);
  return out;
}

void appendTelegramHTMLEscaped(std::string& out, std::string_view text) {
  size_t first = firstSpecial(text);
  out.append(text.data(), first);
  if (first < text.size()) appendEscapedFrom(out, text, first);
}

}  // namespace telegram
