// Renders Markdown, cuts the result with a small limit and checks every
// piece: valid Telegram HTML (as the checker defines it), within the limit
// by Telegram's count, valid UTF-8 when the input is. And nothing is lost:
// the pieces' visible texts, in order, make up the whole visible text,
// where between two pieces only white space may be missing (the break cut
// at, and pieces that would hold nothing but white space). The same holds
// for the caption cutter's two parts.
//
// Input: the first byte picks the limit (2 to 65), the rest is Markdown.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "telegram/text/html_split.h"
#include "telegram/text/markdown.h"
#include "telegram_html_check.h"

namespace {

[[noreturn]] void fail(const std::string& what, std::string_view html, const std::vector<std::string>& pieces) {
  std::fprintf(stderr, "%s\nhtml: %.*s\n", what.c_str(), static_cast<int>(html.size()), html.data());
  for (const std::string& p : pieces) std::fprintf(stderr, "piece: %s\n", p.c_str());
  std::abort();
}

// The visible text as written: the HTML without its tags (entities stay
// as they are; the splitter copies text bytes unchanged).
std::string visible(std::string_view html) {
  std::string out;
  bool inTag = false;
  for (char c : html) {
    if (c == '<') inTag = true;
    else if (c == '>' && inTag) inTag = false;
    else if (!inTag) out.push_back(c);
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// True when `whole` is the pieces in order with only white space between
// them, before the first and after the last.
bool madeOf(std::string_view whole, const std::vector<std::string>& pieces) {
  size_t pos = 0;
  for (const std::string& piece : pieces) {
    std::string v = visible(piece);
    size_t at = pos;
    while (whole.substr(at, v.size()) != v) {
      if (at >= whole.size() || !isSpace(whole[at])) return false;
      ++at;
    }
    pos = at + v.size();
  }
  for (; pos < whole.size(); ++pos) {
    if (!isSpace(whole[pos])) return false;
  }
  return true;
}

void checkPieces(std::string_view html, const std::vector<std::string>& pieces, size_t limit, bool utf8) {
  for (const std::string& p : pieces) {
    if (std::string fault = telegram::check::checkTelegramHTML(p); !fault.empty()) fail("bad piece: " + fault, html, pieces);
    if (telegram::telegramTextLength(p) > limit) fail("piece over the limit", html, pieces);
    if (utf8 && !telegram::check::isValidUTF8(p)) fail("invalid UTF-8 in a piece", html, pieces);
  }
  if (!madeOf(visible(html), pieces)) fail("pieces do not make up the text", html, pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t limit = 2 + data[0] % 64;
  std::string_view markdown(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string html = telegram::renderMarkdownToTelegramHTML(markdown);
  if (!telegram::check::checkTelegramHTML(html).empty()) return 0;  // markdown_fuzz's business
  bool utf8 = telegram::check::isValidUTF8(html);

  std::vector<std::string> pieces = telegram::splitTelegramHTML(html, limit);
  checkPieces(html, pieces, limit, utf8);
  if (telegram::telegramTextLength(html) <= limit && !pieces.empty() && pieces.front() != html) {
    fail("a text within the limit was changed", html, pieces);
  }

  telegram::CaptionSplit caption = telegram::splitCaption(html, limit);
  std::vector<std::string> parts{caption.caption, caption.rest};
  if (telegram::telegramTextLength(html) <= limit) {
    if (caption.caption != html || !caption.rest.empty()) fail("a caption within the limit was changed", html, parts);
  } else {
    if (telegram::telegramTextLength(caption.caption) > limit) fail("caption over the limit", html, parts);
    for (const std::string& p : parts) {
      if (std::string fault = telegram::check::checkTelegramHTML(p); !fault.empty()) fail("bad caption part: " + fault, html, parts);
    }
    if (!madeOf(visible(html), parts)) fail("caption and rest do not make up the text", html, parts);
  }

  (void)telegram::htmlToPlainText(html);
  return 0;
}
