#include "telegram/text/html_split.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/utf8.h"
#include "telegram/text/ascii.h"

namespace telegram {
namespace {

// One unit of the input: a visible character (a UTF-8 sequence, an entity,
// or a stray byte) or a tag.
struct Token {
  enum Kind : uint8_t { Char, Open, Close, Void };
  Kind kind;
  uint8_t weight;  // UTF-16 code units, for Char
  uint32_t begin, end;
  char32_t ch;  // the character, for Char
};

struct NamedEntity {
  std::string_view name;
  char32_t cp;
};
constexpr NamedEntity kNamedEntities[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
                                          {"nbsp", 0xA0}};

// The character of the entity starting at html[i] ('&') and its length,
// or length 0 when there is no entity. Unknown named entities stand for
// one character of their own (U+FFFD as a stand-in).
std::pair<char32_t, size_t> entityAt(std::string_view html, size_t i) {
  size_t j = i + 1;
  while (j < html.size() && j - i <= 33 && (isAsciiAlnum(html[j]) || (j == i + 1 && html[j] == '#'))) ++j;
  if (j >= html.size() || html[j] != ';' || j == i + 1) return {0, 0};
  std::string_view body = html.substr(i + 1, j - i - 1);
  size_t len = j - i + 1;
  if (body[0] == '#') {
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return {0, 0};
    uint64_t cp = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return {0, 0};
      cp = std::min<uint64_t>(cp * (hex ? 16 : 10) + d, 0x110000);
    }
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    return {static_cast<char32_t>(cp), len};
  }
  for (const NamedEntity& e : kNamedEntities) {
    if (e.name == body) return {e.cp, len};
  }
  return {0xFFFD, len};
}

std::string_view nameOf(std::string_view tag) {
  size_t start = tag.size() > 1 && tag[1] == '/' ? 2 : 1;
  size_t end = start;
  while (end < tag.size() && tag[end] != ' ' && tag[end] != '>' && tag[end] != '/' && tag[end] != '\t' && tag[end] != '\n') ++end;
  return tag.substr(start, end - start);
}

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::vector<Token> tokenize(std::string_view html) {
  std::vector<Token> out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    auto at = static_cast<uint32_t>(i);
    if (c == '<') {
      size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        std::string_view tag = html.substr(i, close - i + 1);
        Token::Kind kind = Token::Open;
        if (tag.size() > 1 && tag[1] == '/') {
          kind = Token::Close;
        } else if (tag.size() > 1 && (tag[1] == '!' || tag[1] == '?')) {
          kind = Token::Void;
        } else if (tag[tag.size() - 2] == '/' || equalFold(nameOf(tag), "br")) {
          kind = Token::Void;
        }
        out.push_back({kind, 0, at, static_cast<uint32_t>(close + 1), 0});
        i = close + 1;
        continue;
      }
    }
    if (c == '&') {
      auto [cp, len] = entityAt(html, i);
      if (len > 0) {
        out.push_back({Token::Char, static_cast<uint8_t>(cp >= 0x10000 ? 2 : 1), at, static_cast<uint32_t>(i + len), cp});
        i += len;
        continue;
      }
    }
    base::Rune r = base::decodeRune(html, i);
    size_t len = r.len == 0 ? 1 : r.len;
    char32_t cp = r.len == 0 ? 0xFFFD : r.cp;
    out.push_back({Token::Char, static_cast<uint8_t>(cp >= 0x10000 ? 2 : 1), at, static_cast<uint32_t>(i + len), cp});
    i += len;
  }
  return out;
}

bool isBlankChar(char32_t c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Cuts a token list into pieces, keeping the stack of open tags across
// cuts. Tags reopened at the start of a piece are written lazily, when the
// first character or tag inside them comes, so that a closing tag right
// after a cut costs nothing.
class Splitter {
 public:
  explicit Splitter(std::string_view html) : html_(html), toks_(tokenize(html)) {
    for (const Token& t : toks_) {
      remaining_ += t.weight;
      anyVisible_ = anyVisible_ || (t.kind == Token::Char && !isBlankChar(t.ch));
    }
  }

  size_t remaining() const { return remaining_; }
  // False when the whole text is white space, or nothing.
  bool anyVisible() const { return anyVisible_; }

  // The next piece of at most `limit` (>= 2), cut as the header says.
  std::string nextPiece(size_t limit) {
    Cut cut = findCut(limit);
    for (size_t k = pos_; k < cut.end; ++k) add(toks_[k]);
    std::string piece = finishPiece();
    // Tags among the dropped break belong to the next piece.
    for (size_t k = cut.end; k < cut.next; ++k) {
      if (toks_[k].kind != Token::Char) add(toks_[k]);
    }
    for (size_t k = pos_; k < cut.next; ++k) remaining_ -= toks_[k].weight;
    pos_ = cut.next;
    return piece;
  }

  // Everything left, as one piece.
  std::string rest() {
    for (size_t k = pos_; k < toks_.size(); ++k) add(toks_[k]);
    pos_ = toks_.size();
    remaining_ = 0;
    return finishPiece();
  }

 private:
  struct Cut {
    size_t end;   // first token not in the piece
    size_t next;  // first token of the next piece
  };
  struct OpenTag {
    std::string_view tag;   // the opening tag as written
    std::string_view name;
    bool written;           // written in the current piece
    size_t offset;          // where it was written
  };

  Cut findCut(size_t limit) {
    const size_t half = std::max<size_t>(1, limit / 2);
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    size_t para = kNone, paraNext = 0, line = kNone, space = kNone, hard = toks_.size();
    size_t w = 0, prev = kNone, prevW = 0;
    for (size_t k = pos_; k < toks_.size(); ++k) {
      const Token& t = toks_[k];
      if (t.kind != Token::Char) continue;
      if (t.ch == '\n' && prev != kNone && toks_[prev].ch == '\n' && prevW >= half && prevW <= limit) {
        para = prev;
        paraNext = k + 1;
      }
      if (w > limit) break;
      if (t.ch == '\n' && w >= half) line = k;
      if (t.ch == ' ' && w >= half) space = k;
      if (hard == toks_.size() && w + t.weight > limit) hard = k;
      prev = k;
      prevW = w;
      w += t.weight;
    }
    if (para != kNone) return {para, paraNext};
    if (line != kNone) return {line, line + 1};
    if (space != kNone) return {space, space + 1};
    return {hard, hard};
  }

  void flushPending() {
    for (OpenTag& o : stack_) {
      if (o.written) continue;
      o.written = true;
      o.offset = out_.size();
      out_.append(o.tag);
    }
  }

  void add(const Token& t) {
    std::string_view raw = html_.substr(t.begin, t.end - t.begin);
    switch (t.kind) {
      case Token::Char:
        flushPending();
        out_.append(raw);
        lastContent_ = out_.size();
        visible_ = visible_ || !isBlankChar(t.ch);
        break;
      case Token::Void:
        flushPending();
        out_.append(raw);
        lastContent_ = out_.size();
        break;
      case Token::Open:
        flushPending();
        stack_.push_back({raw, nameOf(raw), true, out_.size()});
        out_.append(raw);
        break;
      case Token::Close: {
        std::string_view name = nameOf(raw);
        auto it = std::find_if(stack_.rbegin(), stack_.rend(), [&](const OpenTag& o) { return equalFold(o.name, name); });
        if (it == stack_.rend()) break;  // stray: dropped
        size_t keep = stack_.size() - 1 - (it - stack_.rbegin());
        while (stack_.size() > keep) closeTop();
        break;
      }
    }
  }

  void closeTop() {
    const OpenTag& o = stack_.back();
    if (o.written) out_.append("</").append(o.name).append(">");
    stack_.pop_back();
  }

  std::string finishPiece() {
    // Tags opened with nothing after them move to the next piece.
    for (size_t k = stack_.size(); k-- > 0 && stack_[k].written && stack_[k].offset >= lastContent_;) {
      out_.resize(stack_[k].offset);
      stack_[k].written = false;
    }
    for (size_t k = stack_.size(); k-- > 0;) {
      OpenTag& o = stack_[k];
      if (o.written) out_.append("</").append(o.name).append(">");
      o.written = false;
    }
    std::string piece = std::move(out_);
    out_.clear();
    lastContent_ = 0;
    wasVisible_ = visible_;
    visible_ = false;
    return piece;
  }

 public:
  bool lastWasVisible() const { return wasVisible_; }

 private:
  std::string_view html_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  size_t remaining_ = 0;
  std::vector<OpenTag> stack_;
  std::string out_;
  size_t lastContent_ = 0;
  bool visible_ = false;     // the current piece has a character other than white space
  bool wasVisible_ = false;  // the same of the piece finished last
  bool anyVisible_ = false;
};

}  // namespace

size_t telegramTextLength(std::string_view html) {
  size_t n = 0;
  for (const Token& t : tokenize(html)) n += t.weight;
  return n;
}

std::vector<std::string> splitTelegramHTML(std::string_view html, size_t limit) {
  limit = std::max<size_t>(limit, 2);
  Splitter s(html);
  std::vector<std::string> pieces;
  if (s.remaining() <= limit) {
    if (s.anyVisible()) pieces.emplace_back(html);
    return pieces;
  }
  while (s.remaining() > limit) {
    std::string piece = s.nextPiece(limit);
    if (s.lastWasVisible()) pieces.push_back(std::move(piece));
  }
  std::string last = s.rest();
  if (s.lastWasVisible()) pieces.push_back(std::move(last));
  return pieces;
}

CaptionSplit splitCaption(std::string_view html, size_t limit) {
  limit = std::max<size_t>(limit, 2);
  Splitter s(html);
  if (s.remaining() <= limit) return {std::string(html), {}};
  CaptionSplit out;
  out.caption = s.nextPiece(limit);
  out.rest = s.rest();
  if (!s.lastWasVisible()) out.rest.clear();
  return out;
}

std::string htmlToPlainText(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  struct Link {
    std::string href;
    size_t textStart;
  };
  std::vector<Link> links;
  for (const Token& t : tokenize(html)) {
    std::string_view raw = html.substr(t.begin, t.end - t.begin);
    switch (t.kind) {
      case Token::Char:
        // Entities are decoded, except unknown named ones, kept as written.
        if (raw[0] == '&' && raw.size() > 1 && (raw[1] == '#' || t.ch != 0xFFFD)) {
          base::appendUTF8(out, t.ch);
        } else {
          out.append(raw);
        }
        break;
      case Token::Void:
        if (equalFold(nameOf(raw), "br")) out.push_back('\n');
        break;
      case Token::Open:
        if (equalFold(nameOf(raw), "a")) {
          std::string href;
          size_t at = raw.find("href=\"");
          if (at != std::string_view::npos) {
            size_t end = raw.find('"', at + 6);
            href = htmlToPlainText(raw.substr(at + 6, end == std::string_view::npos ? std::string_view::npos : end - at - 6));
          }
          links.push_back({std::move(href), out.size()});
        }
        break;
      case Token::Close:
        if (equalFold(nameOf(raw), "a") && !links.empty()) {
          Link link = std::move(links.back());
          links.pop_back();
          if (!link.href.empty() && std::string_view(out).substr(link.textStart) != link.href) {
            out.append(" (").append(link.href).append(")");
          }
        }
        break;
    }
  }
  return out;
}

}  // namespace telegram
