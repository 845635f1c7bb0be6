#include "telegram/text/html_sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

#include "telegram/text/html_escape.h"
#include "telegram/text/text_space.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

// Bump allocator for one gumbo parse. Freeing is a no-op and the whole tree
// goes at once with the arena: gumbo_destroy_output recurses once per level
// of nesting and overflows the stack on deeply nested input.
class GumboArena {
 public:
  explicit GumboArena(size_t inputSize) : nextChunk_(std::max<size_t>(kMinChunk, inputSize * 4)) {}
  ~GumboArena() {
    while (chunks_ != nullptr) {
      Chunk* prev = chunks_->prev;
      std::free(chunks_);
      chunks_ = prev;
    }
  }
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;

  static void* allocate(void* self, size_t size) { return static_cast<GumboArena*>(self)->take(size); }
  static void deallocate(void*, void*) {}

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);
  static constexpr size_t kMinChunk = 16 * 1024;
  struct alignas(kAlign) Chunk {
    Chunk* prev;
  };

  void* take(size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size > left_ && !grow(size)) return nullptr;
    void* p = cur_;
    cur_ += size;
    left_ -= size;
    return p;
  }

  bool grow(size_t size) {
    size_t bytes = std::max(nextChunk_, size);
    auto* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + bytes));
    if (chunk == nullptr) return false;
    chunk->prev = chunks_;
    chunks_ = chunk;
    cur_ = reinterpret_cast<char*>(chunk + 1);
    left_ = bytes;
    nextChunk_ = bytes * 2;
    return true;
  }

  Chunk* chunks_ = nullptr;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t nextChunk_;
};

bool isTextNode(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

bool isElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (isElement(n)) return &n->v.element.children;
  return nullptr;
}

std::string_view view(const GumboStringPiece& p) { return {p.data, p.length}; }

// Lower-case name of an element. Known tags come from gumbo's table; unknown
// ones (tg-emoji) from the source text of the start tag, lower-cased into
// `scratch` when needed. The view lives until the next call with `scratch`.
std::string_view tagName(const GumboElement& e, std::string& scratch) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  // gumbo_tag_from_original_text expects "<...>"; anything else has no name.
  if (piece.data == nullptr || piece.length < 2 || piece.data[0] != '<' || piece.data[piece.length - 1] != '>') return {};
  gumbo_tag_from_original_text(&piece);
  std::string_view name = view(piece);
  if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return name;
  scratch.assign(name);
  for (char& c : scratch) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scratch;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Depth-first walk without recursion: HTML nests as deep as the input is
// long. `enter(node)` answers whether to visit the children; `leave(node)`
// runs after the children of nodes whose children were visited.
struct Frame {
  const GumboNode* node;
  unsigned next;
};

template <class Enter, class Leave>
void walkTree(const GumboNode* root, std::vector<Frame>& stack, Enter&& enter, Leave&& leave) {
  if (!enter(root)) return;
  size_t base = stack.size();
  stack.push_back({root, 0});
  while (stack.size() > base) {
    Frame& f = stack.back();
    const GumboVector* kids = childrenOf(f.node);
    if (kids != nullptr && f.next < kids->length) {
      auto* child = static_cast<const GumboNode*>(kids->data[f.next++]);
      if (enter(child)) stack.push_back({child, 0});
      continue;
    }
    leave(f.node);
    stack.pop_back();
  }
}

// The one attribute kept per tag: the first attribute named `attr` (any
// case), written when its value is not empty and, where `only` is set, equal
// to it.
struct AttrRule {
  std::string_view tag;
  std::string_view attr;
  std::string_view only;
};
constexpr AttrRule kAttrRules[] = {
    {"a", "href", {}},
    {"span", "class", "tg-spoiler"},
    {"tg-emoji", "emoji-id", {}},
};

// True when the first "class" attribute (any case) is exactly
// "tg-spoiler", the one span Telegram accepts.
bool isSpoilerSpan(const GumboVector& attributes) {
  for (unsigned i = 0; i < attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
    if (equalFoldASCII(a->name, "class")) return std::string_view(a->value) == "tg-spoiler";
  }
  return false;
}

void writeTelegramHTMLAttrs(std::string& out, std::string_view tag, const GumboVector& attributes) {
  const AttrRule* rule = std::find_if(std::begin(kAttrRules), std::end(kAttrRules), [&](const AttrRule& r) { return r.tag == tag; });
  if (rule == std::end(kAttrRules)) return;
  for (unsigned i = 0; i < attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
    if (!equalFoldASCII(a->name, rule->attr)) continue;
    std::string_view value = a->value;
    if (value.empty() || (!rule->only.empty() && value != rule->only)) return;
    out.append(" ").append(rule->attr).append("=\"");
    appendTelegramHTMLEscaped(out, value);
    out.append("\"");
    return;
  }
}

// Writes the source form of a node (tags with all attributes, a closing tag
// even for void elements, nothing for comments) as escaped text. Escaping
// piece by piece gives the same bytes as escaping the whole form.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void renderPlainHTMLNodeInto(const GumboNode* node) {
    walkTree(
        node, plainStack_,
        [&](const GumboNode* n) {
          if (isTextNode(n)) {
            appendTelegramHTMLEscaped(out_, n->v.text.text);
            return false;
          }
          if (isElement(n)) openPlain(n->v.element);
          return true;
        },
        [&](const GumboNode* n) {
          if (!isElement(n)) return;
          out_.append("&lt;/");
          appendTelegramHTMLEscaped(out_, tagName(n->v.element, scratch_));
          out_.append("&gt;");
        });
  }

  // Writes a node as Telegram HTML: allowed elements as markup, text
  // escaped, other elements in their escaped source form.
  void writeTelegramHTMLNode(const GumboNode* node) {
    walkTree(
        node, stack_, [&](const GumboNode* n) { return enter(n); },
        [&](const GumboNode* n) {
          if (!isElement(n)) return;
          std::string_view name = tagName(n->v.element, scratch_);
          if (writtenAsTag(name, n->v.element)) out_.append("</").append(name).append(">");
        });
  }

 private:
  bool enter(const GumboNode* n) {
    if (isTextNode(n)) {
      appendTelegramHTMLEscaped(out_, n->v.text.text);
      return false;
    }
    if (n->type == GUMBO_NODE_DOCUMENT) return true;
    if (!isElement(n)) {
      renderPlainHTMLNodeInto(n);
      return false;
    }
    std::string_view name = tagName(n->v.element, scratch_);
    if (name == "html" || name == "body") return true;
    if (name == "head") return false;
    if (!isTelegramHTMLTag(name)) {
      renderPlainHTMLNodeInto(n);
      return false;
    }
    // Telegram refuses <br> and a <span> that is no spoiler: a line feed
    // and the span's bare content say the same.
    if (name == "br") {
      out_.push_back('\n');
      return false;
    }
    if (!writtenAsTag(name, n->v.element)) return true;
    out_.append("<").append(name);
    writeTelegramHTMLAttrs(out_, name, n->v.element.attributes);
    out_.append(">");
    return true;
  }

  // Allowed elements are written as tags, except a span without the
  // spoiler class, of which only the content is written.
  static bool writtenAsTag(std::string_view name, const GumboElement& e) {
    if (!isTelegramHTMLTag(name)) return false;
    return name != "span" || isSpoilerSpan(e.attributes);
  }

  void openPlain(const GumboElement& e) {
    out_.append("&lt;");
    appendTelegramHTMLEscaped(out_, tagName(e, scratch_));
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      out_.append(" ");
      appendTelegramHTMLEscaped(out_, a->name);
      out_.append("=&quot;");
      appendTelegramHTMLEscaped(out_, a->value);
      out_.append("&quot;");
    }
    out_.append("&gt;");
  }

  std::string& out_;
  std::string scratch_;
  std::vector<Frame> stack_;
  std::vector<Frame> plainStack_;
};

}  // namespace

bool isTelegramHTMLTag(std::string_view name) {
  return std::binary_search(telegramHTMLTags.begin(), telegramHTMLTags.end(), name);
}

std::string sanitizeTelegramHTML(std::string_view text) {
  std::string out;
  {
    GumboArena arena(text.size());
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &GumboArena::allocate;
    options.deallocator = &GumboArena::deallocate;
    options.userdata = &arena;
    // Parse errors are of no use here, and gumbo keeps a copy of the open
    // element stack with each one: quadratic memory on deep nesting.
    options.max_errors = 0;
    GumboOutput* parsed = gumbo_parse_with_options(&options, text.data(), text.size());
    if (parsed == nullptr || parsed->document == nullptr) return telegramHTMLEscape(std::string(text));
    out.reserve(text.size() + text.size() / 8);
    Writer(out).writeTelegramHTMLNode(parsed->document);
  }
  // gumbo turns some numeric character references past U+10FFFF into a
  // stray byte instead of U+FFFD; Telegram rejects invalid UTF-8.
  out = toValidUTF8(std::move(out));
  std::string_view trimmed = trimUnicodeSpace(out);
  if (trimmed.empty() && !isBlankText(text)) return telegramHTMLEscape(std::string(text));
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

}  // namespace telegram
