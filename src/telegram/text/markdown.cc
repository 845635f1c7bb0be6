#include "telegram/text/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "telegram/text/html_escape.h"
#include "telegram/text/html_sanitize.h"
#include "telegram/text/markdown_cost.h"
#include "telegram/text/markdown_links.h"
#include "telegram/text/text_space.h"

namespace telegram {
namespace {

// The Markdown syntax of the process: CommonMark plus four GitHub
// extensions, looked up once (`tgMarkdownOnce`) and read-only afterwards.
struct MarkdownSyntax {
  std::array<cmark_syntax_extension*, 4> extensions{};
};
MarkdownSyntax tgMarkdown;
std::once_flag tgMarkdownOnce;

void ensureMarkdown() {
  std::call_once(tgMarkdownOnce, [] {
    cmark_gfm_core_extensions_ensure_registered();
    const char* names[] = {"table", "strikethrough", "tasklist", "autolink"};
    for (size_t i = 0; i < tgMarkdown.extensions.size(); ++i) tgMarkdown.extensions[i] = cmark_find_syntax_extension(names[i]);
  });
}

// cmark_parser_finish runs the inline parser, which switches the special
// characters of the attached extensions ('~', 'w', ':' …) on in a
// process-wide table before and off after: two finishes at once make each
// other miss strikethrough and bare links (and race on the table). So
// finishes run one at a time. Feeding (block structure) touches no shared
// state and runs outside the lock, as do tree walks.
std::mutex& finishMutex() {
  static std::mutex mu;
  return mu;
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using ParserPtr = std::unique_ptr<cmark_parser, ParserFree>;
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;

// One parse: the parser owns the extension state the tree refers to, so it
// lives as long as the tree.
struct ParsedMarkdown {
  ParserPtr parser;
  NodePtr document;
};

std::optional<ParsedMarkdown> parseMarkdown(std::string_view text) {
  ensureMarkdown();
  ParsedMarkdown out;
  // Only "~~" strikes through; a single "~" is text ("10~20").
  out.parser.reset(cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE));
  if (!out.parser) return std::nullopt;
  for (cmark_syntax_extension* ext : tgMarkdown.extensions) {
    if (ext == nullptr || !cmark_parser_attach_syntax_extension(out.parser.get(), ext)) return std::nullopt;
  }
  cmark_parser_feed(out.parser.get(), text.data(), text.size());
  {
    std::lock_guard<std::mutex> lock(finishMutex());
    out.document.reset(cmark_parser_finish(out.parser.get()));
  }
  if (!out.document) return std::nullopt;
  return out;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that encodeURI leaves alone.
constexpr std::array<bool, 256> kURIUnescaped = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view(";,/?:@&=+$-_.!~*'()#")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Appends `url` percent-encoded like encodeURI (an existing %XX kept as it
// is) and then HTML-escaped. Of the bytes that pass unencoded only '&'
// needs HTML escaping.
void appendEncodedURL(std::string& out, std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c == '&') {
      out.append("&amp;");
    } else if (kURIUnescaped[c] || (c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]))) {
      out.push_back(static_cast<char>(c));
    } else {
      const char enc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(enc, 3);
    }
  }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerASCII(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool containsFold(std::string_view s, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (startsWithFold(s.substr(i), needle)) return true;
  }
  return false;
}

// HTML blocks of CommonMark kinds 1 to 5 end at the first line holding an
// end marker. cmark keeps that line in the block's text; a block that spans
// several lines is written without it.
struct HTMLBlockKind {
  std::string_view start;  // lower case
  std::string_view end;    // lower case
  bool tagName;            // start must be followed by blank, '>' or end of line
};
constexpr HTMLBlockKind kClosedHTMLBlocks[] = {
    {"<script", "</script>", true}, {"<pre", "</pre>", true}, {"<style", "</style>", true},
    {"<!--", "-->", false},         {"<?", "?>", false},      {"<![cdata[", "]]>", false},
};

// The end marker of a block whose first line is `first`, or empty when the
// block ends only at a blank line.
std::string_view htmlBlockEndMarker(std::string_view first) {
  size_t indent = 0;
  while (indent < 3 && indent < first.size() && first[indent] == ' ') ++indent;
  first.remove_prefix(indent);
  for (const HTMLBlockKind& k : kClosedHTMLBlocks) {
    if (!startsWithFold(first, k.start)) continue;
    if (!k.tagName) return k.end;
    char next = first.size() > k.start.size() ? first[k.start.size()] : '\n';
    if (next == ' ' || next == '\t' || next == '>' || next == '\n') return k.end;
  }
  if (first.size() > 2 && first[0] == '<' && first[1] == '!' && first[2] >= 'A' && first[2] <= 'Z') return ">";
  return {};
}

// The destination of an inline link written as "(dest)", "(<dest>)" or
// "(dest title)" that makes up all of `tail`; nullopt when `tail` is not
// such a text.
std::optional<std::string_view> parseLinkTail(std::string_view tail) {
  size_t n = tail.size(), p = 1;
  if (n < 2 || tail[0] != '(' || tail[n - 1] != ')') return std::nullopt;
  auto skipBlanks = [&] {
    while (p < n && (tail[p] == ' ' || tail[p] == '\t')) ++p;
  };
  skipBlanks();
  std::string_view dest;
  if (p < n && tail[p] == '<') {
    size_t q = p + 1;
    while (q < n && tail[q] != '>') {
      if (tail[q] == '<') return std::nullopt;
      q += (tail[q] == '\\' && q + 1 < n) ? 2 : 1;
    }
    if (q >= n) return std::nullopt;
    dest = tail.substr(p + 1, q - p - 1);
    p = q + 1;
  } else {
    size_t q = p;
    int depth = 0;
    while (q < n) {
      auto c = static_cast<unsigned char>(tail[q]);
      if (c == '\\' && q + 1 < n) {
        q += 2;
        continue;
      }
      if (c <= ' ' || (c == ')' && depth == 0)) break;
      if (c == '(') ++depth;
      if (c == ')') --depth;
      ++q;
    }
    dest = tail.substr(p, q - p);
    p = q;
  }
  skipBlanks();
  if (p < n - 1 && (tail[p] == '"' || tail[p] == '\'' || tail[p] == '(')) {
    char close = tail[p] == '(' ? ')' : tail[p];
    size_t q = p + 1;
    while (q < n - 1 && tail[q] != close) q += (tail[q] == '\\') ? 2 : 1;
    if (q >= n - 1) return std::nullopt;
    p = q + 1;
    skipBlanks();
  }
  if (p != n - 1) return std::nullopt;
  return dest;
}

bool hasEscapesOrEntities(std::string_view s) { return s.find_first_of("\\&") != std::string_view::npos; }

std::string_view literalOf(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s != nullptr ? std::string_view(s) : std::string_view();
}

bool isFenced(cmark_node* code) {
  int length = 0, offset = 0;
  char fence = 0;
  return cmark_node_get_fenced(code, &length, &offset, &fence) != 0;
}

std::string_view typeString(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s != nullptr ? std::string_view(s) : std::string_view();
}

}  // namespace

// The state of one Markdown render: the source text (cmark's source
// positions index into it) and the output. Created per call, never shared.
class tgHTMLRenderer {
 public:
  enum class WalkStatus { Continue, SkipChildren };

  explicit tgHTMLRenderer(std::string_view source) : src(source) {
    b.reserve(src.size() + src.size() / 4 + 64);
    // cmark ends every line of a block's text with "\n". Unless the source
    // holds other line endings or lacks a final one, that is what it says.
    lineEndingsAsParsed_ = src.find('\r') == std::string_view::npos && !src.empty() && src.back() == '\n';
  }

  // Walks the tree depth-first, calling walk on entering and on leaving
  // each node; children of a node whose entering call answers SkipChildren
  // are not visited.
  void render(cmark_node* root) {
    cmark_node* cur = root;
    for (;;) {
      cmark_node* child = walk(cur, true) == WalkStatus::Continue ? cmark_node_first_child(cur) : nullptr;
      if (child != nullptr) {
        cur = child;
        continue;
      }
      for (;;) {
        walk(cur, false);
        if (cur == root) return;
        if (cmark_node* next = cmark_node_next(cur)) {
          cur = next;
          break;
        }
        cur = cmark_node_parent(cur);
      }
    }
  }

  WalkStatus walk(cmark_node* node, bool entering);
  void writeEscaped(std::string_view text) { appendTelegramHTMLEscaped(b, text); }

  std::string_view src;
  std::string b;

 private:
  void newlineUnlessAtLineStart() {
    if (!b.empty() && b.back() != '\n') b.push_back('\n');
  }
  void enterItem(cmark_node* item);
  void writeBlockLines(std::string_view literal, int firstLine);
  void writeHTMLBlock(cmark_node* node);
  WalkStatus enterLink(cmark_node* link);
  WalkStatus enterBareLink(std::string_view href, std::string_view text, std::string_view prefix);
  std::optional<std::string_view> rawReferenceDestination(std::string_view span, std::string_view url);
  void writeAutolink(std::string_view href, std::string_view text);
  WalkStatus walkExtension(cmark_node* node, bool entering);

  // Source lines, indexed lazily when a render needs raw source text.
  std::string_view sourceLine(int line);
  std::string_view sourceLineEnding(int line);
  void indexLines();
  // The source text a one-line inline node spans, or empty.
  std::string_view sourceSpan(cmark_node* node);

  std::vector<int64_t> counters_;  // next item number of each open list
  std::vector<size_t> lineStarts_;
  bool lineEndingsAsParsed_ = true;
  std::optional<LinkReferenceIndex> references_;  // built on the first reference link
  std::string_view linkTail_;    // text written after the open link's "</a>"
  bool linkSuppressed_ = false;  // the open link was written as text alone
};

tgHTMLRenderer::WalkStatus tgHTMLRenderer::walk(cmark_node* node, bool entering) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_DOCUMENT:
      break;
    case CMARK_NODE_PARAGRAPH: {
      if (entering || cmark_node_next(node) == nullptr) break;
      // A paragraph right inside an item of a tight list is plain text of
      // the item and writes no separator.
      cmark_node* parent = cmark_node_parent(node);
      bool textBlock = cmark_node_get_type(parent) == CMARK_NODE_ITEM && cmark_node_get_list_tight(cmark_node_parent(parent));
      if (!textBlock) b.append("\n\n");
      break;
    }
    case CMARK_NODE_HEADING:
      if (entering) {
        if (!b.empty()) b.push_back('\n');
        b.append("<b>");
      } else {
        b.append("</b>\n");
      }
      break;
    case CMARK_NODE_BLOCK_QUOTE:
      b.append(entering ? "<blockquote>" : "</blockquote>\n");
      break;
    case CMARK_NODE_CODE_BLOCK:
      if (entering) {
        b.append("<pre><code>");
        writeBlockLines(literalOf(node), cmark_node_get_start_line(node) + (isFenced(node) ? 1 : 0));
        b.append("</code></pre>\n");
      }
      return WalkStatus::SkipChildren;
    case CMARK_NODE_LIST:
      if (entering) {
        newlineUnlessAtLineStart();
        counters_.push_back(cmark_node_get_list_start(node));
      } else {
        b.push_back('\n');
        if (!counters_.empty()) counters_.pop_back();
      }
      break;
    case CMARK_NODE_ITEM:
      if (entering) {
        enterItem(node);
      } else {
        b.push_back('\n');
      }
      break;
    case CMARK_NODE_THEMATIC_BREAK:
      if (entering) b.append("—\n");
      break;
    case CMARK_NODE_HTML_BLOCK:
      if (entering) writeHTMLBlock(node);
      return WalkStatus::SkipChildren;
    case CMARK_NODE_TEXT:
    case CMARK_NODE_HTML_INLINE:
      if (entering) writeEscaped(literalOf(node));
      return WalkStatus::SkipChildren;
    case CMARK_NODE_SOFTBREAK:
      if (entering) b.push_back('\n');
      break;
    case CMARK_NODE_LINEBREAK:
      // Telegram knows no <br>: a hard break is a plain line feed.
      if (entering) b.push_back('\n');
      break;
    case CMARK_NODE_CODE:
      if (entering) {
        b.append("<code>");
        writeEscaped(literalOf(node));
        b.append("</code>");
      }
      return WalkStatus::SkipChildren;
    case CMARK_NODE_EMPH:
      b.append(entering ? "<i>" : "</i>");
      break;
    case CMARK_NODE_STRONG:
      b.append(entering ? "<b>" : "</b>");
      break;
    case CMARK_NODE_LINK:
      if (entering) return enterLink(node);
      if (!linkSuppressed_) b.append("</a>");
      writeEscaped(linkTail_);
      linkTail_ = {};
      linkSuppressed_ = false;
      break;
    case CMARK_NODE_IMAGE:
      if (entering) {
        const char* title = cmark_node_get_title(node);
        if (title != nullptr) writeEscaped(title);
      }
      return WalkStatus::SkipChildren;
    default:
      return walkExtension(node, entering);
  }
  return WalkStatus::Continue;
}

// Table cells of a whole table run on one line, each followed by " | ".
tgHTMLRenderer::WalkStatus tgHTMLRenderer::walkExtension(cmark_node* node, bool entering) {
  std::string_view type = typeString(node);
  if (type == "strikethrough") {
    b.append(entering ? "<s>" : "</s>");
  } else if (type == "table_cell") {
    if (!entering) b.append(" | ");
  } else if (type == "table") {
    if (!entering) b.push_back('\n');
  }
  return WalkStatus::Continue;
}

void tgHTMLRenderer::enterItem(cmark_node* item) {
  newlineUnlessAtLineStart();
  cmark_node* list = cmark_node_parent(item);
  if (cmark_node_get_list_type(list) == CMARK_ORDERED_LIST && !counters_.empty()) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, counters_.back()++);
    b.append(digits, r.ptr).append(". ");
  } else {
    b.append("• ");
  }
  if (typeString(item) == "tasklist") b.append(cmark_gfm_extensions_get_tasklist_item_checked(item) ? "☑ " : "☐ ");
}

// Writes the lines of a code or HTML block, escaped, each with the line
// ending it has in the source. `firstLine` is the source line of the first
// line of `literal`.
void tgHTMLRenderer::writeBlockLines(std::string_view literal, int firstLine) {
  if (lineEndingsAsParsed_) {
    writeEscaped(literal);
    return;
  }
  int line = firstLine;
  while (!literal.empty()) {
    size_t nl = literal.find('\n');
    writeEscaped(literal.substr(0, nl));
    if (nl == std::string_view::npos) break;
    b.append(sourceLineEnding(line++));
    literal.remove_prefix(nl + 1);
  }
}

void tgHTMLRenderer::writeHTMLBlock(cmark_node* node) {
  std::string_view literal = literalOf(node);
  size_t firstEnd = literal.find('\n');
  std::string_view marker = htmlBlockEndMarker(literal.substr(0, firstEnd));
  if (!marker.empty() && firstEnd != std::string_view::npos && firstEnd + 1 < literal.size()) {
    std::string_view body = literal.substr(0, literal.size() - 1);  // without the final "\n"
    size_t lastStart = body.rfind('\n') + 1;
    if (containsFold(body.substr(lastStart), marker)) literal = literal.substr(0, lastStart);
  }
  writeBlockLines(literal, cmark_node_get_start_line(node));
  b.push_back('\n');
}

void tgHTMLRenderer::writeAutolink(std::string_view href, std::string_view text) {
  b.append("<a href=\"");
  appendEncodedURL(b, href);
  b.append("\">");
  writeEscaped(text);
}

// Links written "[text](dest)" keep their destination as written: escapes
// and entities in it stay unresolved. Autolinks ("<url>" or a bare link the
// parser detected) write their visible text here and skip their children.
// Leaving any link closes the tag.
tgHTMLRenderer::WalkStatus tgHTMLRenderer::enterLink(cmark_node* link) {
  const char* urlC = cmark_node_get_url(link);
  std::string_view url = urlC != nullptr ? std::string_view(urlC) : std::string_view();
  std::string_view span = sourceSpan(link);
  std::optional<std::string_view> dest;
  if (span.size() >= 2 && span.front() == '<' && span.back() == '>') {
    std::string_view raw = span.substr(1, span.size() - 2);
    cmark_node* child = cmark_node_first_child(link);
    bool sound = raw.find_first_of(" \t<>") == std::string_view::npos && child != nullptr &&
                 (hasEscapesOrEntities(raw) || raw == literalOf(child));
    if (sound) {
      writeAutolink(raw, raw);
      return WalkStatus::SkipChildren;
    }
  }
  if (span.size() >= 2 && span.front() == '[') {
    // The destination follows the "](" that starts a well-formed tail
    // reaching the end of the span; link text may hold "](" itself. Each
    // try reads the rest of the span, so only the first few are tried;
    // past them the resolved address is used.
    constexpr int kTailTries = 8;
    int tries = 0;
    for (size_t i = span.find("]("); i != std::string_view::npos && !dest && tries++ < kTailTries;
         i = span.find("](", i + 1)) {
      dest = parseLinkTail(span.substr(i + 1));
      if (dest && !hasEscapesOrEntities(*dest) && *dest != url) dest.reset();
    }
    if (!dest) dest = rawReferenceDestination(span, url);
  } else {
    cmark_node* child = cmark_node_first_child(link);
    if (child != nullptr && cmark_node_next(child) == nullptr && cmark_node_get_type(child) == CMARK_NODE_TEXT) {
      std::string_view text = literalOf(child);
      bool mail = startsWith(url, "mailto:") && url.substr(7) == text;
      bool www = startsWith(text, "www.") && startsWith(url, "http://") && url.substr(7) == text;
      if ((mail || www || url == text) && !startsWith(span, "<")) {
        return enterBareLink(mail ? text : url, text, www ? "http://" : "");
      }
      if (mail || www || url == text) {
        writeAutolink(mail ? text : url, text);
        return WalkStatus::SkipChildren;
      }
    }
  }
  b.append("<a href=\"");
  appendEncodedURL(b, dest.value_or(url));
  b.append("\">");
  return WalkStatus::Continue;
}

// A bare link ends before CJK text or full-width punctuation that follows
// it without a blank ("https://e.com/docs。谢谢"); what the parser took
// beyond that end is written as text after the link. `prefix` is the
// scheme a "www." link gets.
tgHTMLRenderer::WalkStatus tgHTMLRenderer::enterBareLink(std::string_view href, std::string_view text,
                                                         std::string_view prefix) {
  size_t end = bareLinkEnd(text);
  if (end == text.size()) {
    writeAutolink(href, text);
    return WalkStatus::SkipChildren;
  }
  std::string_view shown = text.substr(0, end);
  // What is left must still be an address: a host after "www." or after
  // the scheme, a domain after the '@' of an e-mail address.
  size_t scheme = shown.find("://");
  bool address = startsWith(shown, "www.") ? shown.size() > 4
                 : scheme != std::string_view::npos ? shown.size() > scheme + 3
                                                     : shown.find('@') + 1 < shown.size();
  if (!address) {
    // No address is left: the whole text is plain.
    writeEscaped(text);
    linkSuppressed_ = true;
    return WalkStatus::SkipChildren;
  }
  std::string fullHref = std::string(prefix).append(shown);
  writeAutolink(fullHref, shown);
  linkTail_ = text.substr(end);
  return WalkStatus::SkipChildren;
}

// The destination of a reference link ("[text][label]", "[label][]",
// "[label]") as written in its definition, when the definition is found on
// one line and resolves to what cmark read.
std::optional<std::string_view> tgHTMLRenderer::rawReferenceDestination(std::string_view span, std::string_view url) {
  std::optional<std::string_view> label = referenceLinkLabel(span);
  if (!label) return std::nullopt;
  if (!references_) references_.emplace(src);
  std::optional<std::string_view> raw = references_->find(normalizeLinkLabel(*label));
  if (!raw || !hasEscapesOrEntities(*raw)) return std::nullopt;
  std::optional<std::string> resolved = resolveLinkDestination(*raw);
  if (!resolved || *resolved != url) return std::nullopt;
  return raw;
}

void tgHTMLRenderer::indexLines() {
  if (!lineStarts_.empty()) return;
  lineStarts_.push_back(0);
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n') ++i;
    if (src[i] == '\n' || src[i] == '\r') lineStarts_.push_back(i + 1);
  }
}

// Line `line` (1-based) with its ending; empty when out of range.
std::string_view tgHTMLRenderer::sourceLine(int line) {
  indexLines();
  if (line < 1 || static_cast<size_t>(line) > lineStarts_.size()) return {};
  size_t start = lineStarts_[line - 1];
  size_t end = static_cast<size_t>(line) < lineStarts_.size() ? lineStarts_[line] : src.size();
  return src.substr(start, end - start);
}

std::string_view tgHTMLRenderer::sourceLineEnding(int line) {
  std::string_view s = sourceLine(line);
  if (line < 1 || static_cast<size_t>(line) > lineStarts_.size()) return "\n";
  size_t content = s.size();
  while (content > 0 && (s[content - 1] == '\n' || s[content - 1] == '\r')) --content;
  return s.substr(content);
}

std::string_view tgHTMLRenderer::sourceSpan(cmark_node* node) {
  int line = cmark_node_get_start_line(node);
  int from = cmark_node_get_start_column(node), to = cmark_node_get_end_column(node);
  if (line < 1 || line != cmark_node_get_end_line(node) || from < 1 || to < from) return {};
  std::string_view text = sourceLine(line);
  if (static_cast<size_t>(to) > text.size()) return {};
  return text.substr(from - 1, to - from + 1);
}

namespace {

// Drops trailing newlines and shortens every run of three or more newlines
// to two.
void tidyNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  size_t from = s.find("\n\n\n");
  if (from == std::string::npos) return;
  size_t w = from, run = 0;
  for (size_t r = from; r < s.size(); ++r) {
    run = s[r] == '\n' ? run + 1 : 0;
    if (run <= 2) s[w++] = s[r];
  }
  s.resize(w);
}

}  // namespace

std::string renderMarkdownToTelegramHTML(std::string_view text) {
  try {
    if (isBlankText(text)) return std::string(text);
    // Long texts and texts that would keep the parser busy for long are
    // shown as they are.
    if (text.size() > kMaxMarkdownBytes || markdownLooksCostly(text)) return telegramHTMLEscape(std::string(text));
    std::optional<ParsedMarkdown> parsed = parseMarkdown(text);
    if (!parsed) return telegramHTMLEscape(std::string(text));
    tgHTMLRenderer r(text);
    r.render(parsed->document.get());
    tidyNewlines(r.b);
    if (r.b.empty()) return telegramHTMLEscape(std::string(text));
    return std::move(r.b);
  } catch (...) {
    // Only allocation can fail here; the caller gets nothing to send.
    return {};
  }
}

OutboundText outboundText(std::string text, std::string_view format, const nlohmann::json& metadata,
                          std::string_view outboundMode) {
  std::string fromMetadata;
  std::string_view chosen = format;
  if (chosen.empty()) {
    for (const char* key : {"telegram_text_format", "format"}) {
      fromMetadata = base::toString(base::member(metadata, key));
      if (!fromMetadata.empty()) break;
    }
    chosen = fromMetadata.empty() ? outboundMode : std::string_view(fromMetadata);
  }
  std::string mode = base::normalizeParseMode(chosen);
  if (mode == "HTML") return {sanitizeTelegramHTML(text), "HTML"};
  if (mode == "MarkdownV2") return {renderMarkdownToTelegramHTML(text), "HTML"};
  return {std::move(text), ""};
}

}  // namespace telegram
