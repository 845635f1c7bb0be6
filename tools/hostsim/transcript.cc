/*
 * Turns chat entries, keyboards and notes into terminal text and writes them to a stdio stream.
 * The public methods each assemble a complete string first, then hand it to write(), the one place
 * that takes the mutex and touches the stream. The two free functions share no state with the
 * class: they only prepare text, one by a single pass over HTML, the other by counting code
 * points.
 */
#include "transcript.h"

#include <chrono>
#include <ctime>
#include <map>

#include "base/utf8.h"

namespace hostsim {
namespace {

constexpr std::string_view kIndent = "     ";

// Escape sequences that open and close a tag's style.
struct Style {
  const char* on;
  const char* off;
};

// The transparent comparator lets find() take a string_view without building a string. Closing
// codes reset one attribute rather than everything, so ending bold inside italics leaves the
// italics on.
const std::map<std::string, Style, std::less<>>& styles() {
  static const std::map<std::string, Style, std::less<>> m = {
      {"b", {"\x1b[1m", "\x1b[22m"}},      {"strong", {"\x1b[1m", "\x1b[22m"}},
      {"i", {"\x1b[3m", "\x1b[23m"}},      {"em", {"\x1b[3m", "\x1b[23m"}},
      {"u", {"\x1b[4m", "\x1b[24m"}},      {"ins", {"\x1b[4m", "\x1b[24m"}},
      {"s", {"\x1b[9m", "\x1b[29m"}},      {"strike", {"\x1b[9m", "\x1b[29m"}},
      {"del", {"\x1b[9m", "\x1b[29m"}},    {"code", {"\x1b[36m", "\x1b[39m"}},
      {"pre", {"\x1b[36m", "\x1b[39m"}},   {"a", {"\x1b[4m", "\x1b[24m"}},
  };
  return m;
}

// Decodes the entity at the start of `s` ("&amp;", "&#39;", "&#x1F600;");
// returns its length, 0 when `s` starts with no entity.
size_t decodeEntity(std::string_view s, std::string& out) {
  // The caller must pass text starting with '&', since the first character is skipped unchecked.
  // The limit of 10 on the semicolon's index keeps a stray '&' from pairing with one far along in
  // the text; "&#x1F600;" has it at 8.
  size_t end = s.find(';');
  if (end == std::string_view::npos || end > 10) return 0;
  std::string_view name = s.substr(1, end - 1);
  static const std::map<std::string_view, std::string_view> named = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}};
  if (auto it = named.find(name); it != named.end()) {
    out += it->second;
    return end + 1;
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  bool hex = name[1] == 'x' || name[1] == 'X';
  std::string digits(name.substr(hex ? 2 : 1));
  if (digits.empty()) return 0;
  char* stop = nullptr;
  unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
  if (*stop != '\0') return 0;
  base::appendUTF8(out, static_cast<char32_t>(cp));
  return end + 1;
}

}  // namespace

// The stream is borrowed: nothing here closes it, so it must outlive the object.
Transcript::Transcript(std::FILE* out, bool ansi, bool clock) : out_(out), ansi_(ansi), clock_(clock) {}

std::string Transcript::stamp() const {
  if (!clock_) return {};
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // The reentrant form is needed because stamp() runs before write() takes the lock.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
  return buf;
}

void Transcript::write(const std::string& text) {
  // The mutex is not recursive, so no caller may already hold it.
  std::lock_guard lk(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Transcript::chat(std::string_view head, std::string_view body) {
  std::string out = stamp();
  out += head;
  size_t start = 0;
  bool first = true;
  // The test is <= so that an empty body still makes one pass, and "a\n" yields a second, empty
  // continuation line.
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view piece = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (first) {
      if (!piece.empty()) (out += ' ') += piece;
      first = false;
    } else {
      ((out += '\n') += kIndent) += piece;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  write(out);
}

void Transcript::buttons(const base::Json& replyMarkup, bool withData) {
  const base::Json& rows = base::member(replyMarkup, "inline_keyboard");
  if (!rows.is_array()) return;
  std::string out;
  for (const auto& row : rows) {
    if (!row.is_array()) continue;
    out += kIndent;
    for (const auto& b : row) {
      out += "[ " + base::toString(base::member(b, "text"));
      std::string data = base::toString(base::member(b, "callback_data"));
      if (withData && !data.empty()) out += " ‹" + data + "›";
      out += " ] ";
    }
    // Overwrites the trailing space of the last button, or of the indent when the row is empty, so
    // back() always has a character to replace.
    out.back() = '\n';
  }
  write(out);
}

void Transcript::host(std::string_view text) { write(stamp() + "   ⇢ " + std::string(text) + "\n"); }

void Transcript::line(std::string_view text) { write(stamp() + std::string(text) + "\n"); }

void Transcript::blank() { write("\n"); }

std::string telegramHTMLToText(std::string_view html, bool ansi) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '&') {
      size_t n = decodeEntity(html.substr(i), out);
      if (n == 0) {
        // An '&' that starts no entity is kept literally. Decoded text is never rescanned, so
        // "&lt;b&gt;" shows as "<b>" instead of becoming a tag.
        out += c;
        n = 1;
      }
      i += n;
      continue;
    }
    if (c != '<') {
      out += c;
      ++i;
      continue;
    }
    size_t close = html.find('>', i);
    if (close == std::string_view::npos) {
      // Without a closing '>' the rest is copied verbatim, entities included.
      out.append(html.substr(i));
      break;
    }
    std::string_view tag = html.substr(i + 1, close - i - 1);
    i = close + 1;
    bool closing = !tag.empty() && tag[0] == '/';
    if (closing) tag.remove_prefix(1);
    // Stopping at a space or slash reduces "a href=..." to "a" and "br/" to "br".
    std::string_view name = tag.substr(0, tag.find_first_of(" /\t\n"));
    if (name == "br") {
      out += '\n';
      continue;
    }
    if (!ansi) continue;
    if (auto it = styles().find(name); it != styles().end()) out += closing ? it->second.off : it->second.on;
  }
  return out;
}

std::string oneLine(std::string_view text, size_t max) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Testing before the append means the ellipsis appears only if text remains: with max 3, "abc"
    // stays whole and "abcd" becomes "abc…".
    if (count == max) {
      out += "…";
      break;
    }
    if (text[i] == '\n') {
      out += "⏎";
    } else {
      out.append(text.substr(i, len));
    }
    ++count;
    i += len;
  }
  return out;
}

}  // namespace hostsim
