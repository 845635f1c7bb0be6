/*
 * Recovers link addresses as the Markdown source spells them and finds where a bare link stops.
 * LinkReferenceIndex scans the source once, line by line, and maps normalized labels to raw
 * destinations. A lookup takes the label from referenceLinkLabel, passes it through
 * normalizeLinkLabel and hands the result to find; resolveLinkDestination then gives the resolved
 * form to compare with the parser's. Extracted labels and indexed destinations are views into the
 * caller's text, which must outlive them. bareLinkEnd is independent of the index.
 */
#include "telegram/text/markdown_links.h"

#include <charconv>
#include <cstdint>

#include "base/utf8.h"
#include "telegram/text/ascii.h"

namespace telegram {
namespace {

// CommonMark lets a backslash escape ASCII punctuation only, so "\a" keeps its backslash while
// "\(" loses it.
bool isASCIIPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Zero, surrogates and values above U+10FFFF are not usable characters, so "&#0;" becomes U+FFFD
// instead of a NUL byte or invalid UTF-8.
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  base::appendUTF8(out, cp);
}

struct NamedReference {
  std::string_view name;
  char value;
};
constexpr NamedReference kNamedReferences[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string> resolveLinkDestination(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size() && isASCIIPunct(raw[i + 1])) {
      out.push_back(raw[++i]);
      continue;
    }
    if (c != '&') {
      out.push_back(c);
      continue;
    }
    size_t semi = raw.find(';', i + 1);
    // Without a ';' the body stays empty and the '&' is copied literally, so "?a=1&b=2" comes back
    // unchanged.
    std::string_view body = semi == std::string_view::npos ? std::string_view() : raw.substr(i + 1, semi - i - 1);
    if (body.size() >= 2 && body[0] == '#') {
      bool hex = body[1] == 'x' || body[1] == 'X';
      std::string_view digits = body.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The digit limits keep the value well inside 32 bits, and the end check demands that every
      // digit was consumed. "&#38;" yields '&', while "&#3x;" fails here and falls through to the
      // literal '&' below.
      if (!digits.empty() && digits.size() <= (hex ? 6u : 7u) && ec == std::errc() && end == digits.data() + digits.size()) {
        appendCodePoint(out, cp);
        i = semi;
        continue;
      }
    }
    // Only a purely alphanumeric body can be a named reference: "&b=c;" stays literal because of
    // the '=', whereas "&copy;" passes this test and ends the call with nullopt.
    bool alnum = !body.empty();
    for (char b : body) alnum = alnum && isAsciiAlnum(b);
    if (!alnum) {
      out.push_back(c);  // not a reference at all: a literal '&'
      continue;
    }
    const NamedReference* known = nullptr;
    for (const NamedReference& r : kNamedReferences) {
      if (r.name == body) known = &r;
    }
    if (known == nullptr) return std::nullopt;
    out.push_back(known->value);
    i = semi;
  }
  return out;
}

std::string normalizeLinkLabel(std::string_view label) {
  std::string out;
  bool pendingBlank = false;
  for (char c : label) {
    if (isBlank(c)) {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // are dropped because the output is still empty, trailing ones because nothing follows: "
      // Foo \n Bar " becomes "foo bar".
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::optional<std::string_view> referenceLinkLabel(std::string_view span) {
  if (span.size() < 3 || span.front() != '[' || span.back() != ']') return std::nullopt;
  if (span.ends_with("[]")) span.remove_suffix(2);  // collapsed: the text is the label
  // Tested again because the span may just have been shortened: "[][]" is now "[]", which has no
  // label.
  if (span.size() < 3 || span.back() != ']') return std::nullopt;
  // The label is what follows the last unescaped '['; a label holds no
  // unescaped brackets.
  size_t open = std::string_view::npos;
  // The closing ']' is left out of the scan. For "[a][b]" the last '[' is at index 3, so the label
  // is the one byte at index 4, "b".
  for (size_t i = 0; i + 1 < span.size(); ++i) {
    if (span[i] == '\\') {
      ++i;
    } else if (span[i] == '[') {
      open = i;
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view label = span.substr(open + 1, span.size() - open - 2);
  // Rejects nested brackets: in "[[a] b]" the last '[' gives "a] b", whose unescaped ']' shows
  // that it is not one label.
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '\\') ++i;
    else if (label[i] == ']') return std::nullopt;
  }
  return label;
}

// Stores views of `source` as destinations, so the source must stay alive and unchanged for as
// long as the index is used. The keys are owned copies.
LinkReferenceIndex::LinkReferenceIndex(std::string_view source) {
  size_t pos = 0;
  while (pos < source.size()) {
    // Either byte ends a line, so "\r\n" produces an extra empty line, which the '[' test below
    // skips.
    size_t eol = source.find_first_of("\r\n", pos);
    std::string_view line = source.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? source.size() : eol + 1;
    // Container prefixes: up to three blanks, then block quote markers.
    size_t i = 0;
    // Each round takes up to three blanks and one '>', so nested quotes such as "> > [a]: /x" are
    // reached. A fourth blank is left in place and fails the '[' test.
    for (;;) {
      size_t blanks = 0;
      while (i < line.size() && line[i] == ' ' && blanks < 3) ++i, ++blanks;
      if (i < line.size() && line[i] == '>') {
        ++i;
        continue;
      }
      break;
    }
    if (i >= line.size() || line[i] != '[') continue;
    size_t close = i + 1;
    while (close < line.size() && line[close] != ']' && line[close] != '[') close += line[close] == '\\' ? 2 : 1;
    // An escape advances two bytes and can carry `close` past the end of the line, so the bounds
    // are checked before the bytes are read.
    if (close >= line.size() || line[close] != ']' || close + 1 >= line.size() || line[close + 1] != ':') continue;
    std::string label = normalizeLinkLabel(line.substr(i + 1, close - i - 1));
    if (label.empty() || label.size() > 999) continue;
    size_t d = close + 2;
    while (d < line.size() && (line[d] == ' ' || line[d] == '\t')) ++d;
    std::string_view dest;
    if (d < line.size() && line[d] == '<') {
      size_t end = d + 1;
      while (end < line.size() && line[end] != '>' && line[end] != '<') end += line[end] == '\\' ? 2 : 1;
      if (end >= line.size() || line[end] != '>') continue;
      dest = line.substr(d + 1, end - d - 1);
    } else {
      size_t end = d;
      while (end < line.size() && !isBlank(line[end])) ++end;
      // A bare destination needs at least one byte, while the bracketed form accepts "<>" as an
      // empty address. Whatever follows the destination, such as a title, is ignored.
      if (end == d) continue;
      dest = line.substr(d, end - d);
    }
    // try_emplace leaves an existing entry untouched, which is what makes the first definition
    // win.
    defs_.try_emplace(std::move(label), dest);
  }
}

std::optional<std::string_view> LinkReferenceIndex::find(const std::string& normalizedLabel) const {
  auto it = defs_.find(normalizedLabel);
  if (it == defs_.end()) return std::nullopt;
  return it->second;
}

namespace {

// True for the code points a bare link never runs into: CJK scripts and
// symbols (U+2E80 to U+9FFF, which holds the CJK punctuation of U+3000 to
// U+303F) and full-width forms (U+FF00 to U+FFEF). All are three-byte
// UTF-8 sequences starting at `p`.
bool isWideAt(std::string_view s, size_t p) {
  if (p + 2 >= s.size()) return false;
  auto b0 = static_cast<unsigned char>(s[p]), b1 = static_cast<unsigned char>(s[p + 1]),
       b2 = static_cast<unsigned char>(s[p + 2]);
  if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
  uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF);
}

}  // namespace

size_t bareLinkEnd(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && !isWideAt(text, end)) ++end;
  if (end == text.size()) return end;  // the parser has trimmed this end already
  for (;;) {
    if (end == 0) return 0;
    char c = text[end - 1];
    if (std::string_view("?!.,:*_~'\"").find(c) != std::string_view::npos) {
      --end;
    } else if (c == ')') {
      size_t opens = 0, closes = 0;
      for (size_t i = 0; i < end; ++i) {
        opens += text[i] == '(';
        closes += text[i] == ')';
      }
      if (closes <= opens) return end;
      --end;
    } else if (c == ';') {
      // Walks back over the name to its '&'. In "x&amp;中", `end` is 6 and `amp` stops at 2, so the
      // link ends at 1, before the '&'. A ';' without such a name stays in the link.
      size_t amp = end - 1;
      while (amp > 0 && isAsciiAlnum(text[amp - 1])) --amp;
      if (amp == 0 || amp == end - 1 || text[amp - 1] != '&') return end;
      end = amp - 1;
    } else {
      return end;
    }
  }
}

}  // namespace telegram
