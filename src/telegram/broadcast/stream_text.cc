/*
 * Rebuilds the whole stream message from the raw reasoning and answer on each call. Both texts are
 * trimmed, cut by bytes and repaired into a tail, then measured together in UTF-16 units and
 * shortened if they do not fit. Escaping comes last, because only visible text counts towards the
 * limit.
 */
#include "telegram/broadcast/stream_text.h"

#include "telegram/text/html_escape.h"
#include "telegram/text/text_space.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

constexpr std::string_view kHeader = "🧠 <b>thinking…</b>\n";
constexpr size_t kHeaderUnits = 13;  // visible "🧠 thinking…\n"
constexpr std::string_view kEllipsis = "…";

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One shown tail: its text and whether it lost its beginning ("…" in front).
struct tail {
  std::string text;
  bool cut = false;
  bool present = false;

  // Visible units of the tail's part apart from its text: "…" and the line
  // break that goes with it.
  size_t markupUnits() const { return present ? (cut ? 1 : 0) + 1 : 0; }
  size_t units() const { return present ? markupUnits() + utf16Length(text) : 0; }

  // Keeps at most `room` units of visible text (markup included).
  void shortenTo(size_t room) {
    if (!present || units() <= room) return;
    // Set before markupUnits() is read, so that the new "…" is paid for out of `room`.
    cut = true;
    size_t fixed = markupUnits();
    text = std::string(tailUTF16(text, room > fixed ? room - fixed : 0));
  }
};

tail tailOf(std::string_view raw) {
  std::string_view t = trimUnicodeSpace(raw);
  tail out;
  out.present = !t.empty();
  out.cut = t.size() > kStreamTailBytes;
  if (out.cut) t = tailBytes(t, kStreamTailBytes);
  out.text = toValidUTF8(std::string(t));
  return out;
}

void appendTail(std::string& out, const tail& t) {
  if (t.cut) out += kEllipsis;
  appendTelegramHTMLEscaped(out, t.text);
}

}  // namespace

std::string_view tailBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  // The start then moves forward off continuation bytes, so the result may be a few bytes shorter
  // than `n`.
  size_t start = text.size() - n;
  while (start < text.size() && isContinuation(text[start])) ++start;
  return text.substr(start);
}

std::string_view tailUTF16(std::string_view text, size_t units) {
  size_t start = text.size();
  size_t used = 0;
  while (start > 0) {
    size_t j = start - 1;
    while (j > 0 && isContinuation(text[j])) --j;
    // A four-byte sequence is a surrogate pair in UTF-16, hence two units; shorter ones take one.
    size_t u = (start - j) == 4 ? 2 : 1;
    if (used + u > units) break;
    used += u;
    start = j;
  }
  return text.substr(start);
}

std::string renderStreamText(std::string_view reasoning, std::string_view content) {
  tail r = tailOf(reasoning);
  tail a = tailOf(content);
  size_t room = kTelegramTextUnits - kHeaderUnits;
  // Two cut ASCII tails of 3500 bytes measure 3502 units each against a room of 4083: the
  // reasoning gets 581 units, 579 of them text, and the answer stays whole.
  if (r.units() + a.units() > room) {
    size_t forAnswer = a.units();
    r.shortenTo(room > forAnswer ? room - forAnswer : 0);
    a.shortenTo(room - r.units());
  }

  std::string out;
  out.reserve(kHeader.size() + r.text.size() + a.text.size() + 64);
  out += kHeader;
  if (r.present) {
    out += "<blockquote expandable>";
    appendTail(out, r);
    out += "</blockquote>\n";
  }
  if (a.present) {
    out += '\n';
    appendTail(out, a);
  }
  return out;
}

}  // namespace telegram
