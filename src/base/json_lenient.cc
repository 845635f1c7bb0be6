// parseJSONLenient: nlohmann's SAX parser with a depth-counting handler that
// builds the tree, and, only when a parse fails, a repair pass over the text
// followed by a second parse. Well-formed text thus costs one parse.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace base {
namespace {

// A string literal long enough to be decoded here rather than by
// nlohmann's lexer, which keeps two growing copies of every token (its
// buffer and the raw text kept for error messages): a 50 MB string would
// cost four times its size while it is read.
constexpr size_t kLongString = 64 * 1024;

struct LongString {
  size_t token;      // the index of its literal among all string literals
  size_t begin, end;  // the literal, quotes included, in the text
  std::string text;   // decoded
};

// Builds the tree like Json::parse, refusing nesting past `maxDepth`.
// Long strings are moved out of the lexer into the tree, not copied: a
// message of N bytes costs N once, not twice.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& root, size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v) != nullptr; }
  bool string(Json::string_t& v) {
    substitute(v);
    // A short string is copied, so that the lexer keeps reusing its buffer.
    if (v.size() < kLongString) return put(v) != nullptr;
    return put(std::move(v)) != nullptr;
  }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return enter() && open(put(Json::object())); }
  bool key(Json::string_t& v) {
    substitute(v);
    slot_ = &stack_.back()->get_ref<Json::object_t&>()[std::move(v)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return enter() && open(put(Json::array())); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

  // The strings decoded ahead, each for the string token (key or value) of
  // its index, in order: the text parsed has "" in their place.
  void setLongStrings(std::vector<LongString>* longs) { longs_ = longs; }

 private:
  void substitute(Json::string_t& v) {
    if (longs_ && next_ < longs_->size() && (*longs_)[next_].token == token_) v = std::move((*longs_)[next_++].text);
    ++token_;
  }
  bool enter() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }
  // Places a value where the parser stands: the root, the end of the open
  // array, or the member whose key came last.
  template <typename V>
  Json* put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }
  bool open(Json* container) {
    stack_.push_back(container);
    return true;
  }
  bool close() {
    --depth_;
    stack_.pop_back();
    return true;
  }

  std::vector<LongString>* longs_ = nullptr;
  size_t next_ = 0;   // the next of longs_ to place
  size_t token_ = 0;  // string tokens seen
  Json& root_;
  std::vector<Json*> stack_;  // the open arrays and objects, innermost last
  Json* slot_ = nullptr;      // the member of the innermost object to fill next
  size_t maxDepth_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
  std::string error_;
};

enum class Outcome { Ok, TooDeep, Invalid };

bool findLongStrings(std::string_view s, std::vector<LongString>& out);
std::string withoutLongStrings(std::string_view s, const std::vector<LongString>& longs);

Outcome parseInto(std::string_view text, size_t maxDepth, Json& out, std::string& error) {
  out = Json();
  DepthLimitedBuilder b(out, maxDepth);
  std::vector<LongString> longs;
  std::string shortened;
  if (text.size() >= kLongString && findLongStrings(text, longs) && !longs.empty()) {
    shortened = withoutLongStrings(text, longs);
    text = shortened;
    b.setLongStrings(&longs);
  }
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {  // allocation failures
    error = e.what();
    return Outcome::Invalid;
  }
  if (ok) return Outcome::Ok;
  if (b.tooDeep()) return Outcome::TooDeep;
  error = b.error().empty() ? "invalid JSON" : b.error();
  return Outcome::Invalid;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Copies `text` with every invalid UTF-8 byte replaced by U+FFFD, every
// surrogate escape that is not part of a pair by "\ufffd", and every number
// that overflows a double by null. Everything else stays byte for byte, so
// text that was not JSON stays not JSON.
std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = decodeRune(s, i).len;
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        int u = escapedUnit(s, i);
        if (u < 0) {  // a short escape: keep it; its second byte is handled as any byte
          out += '\\';
          ++i;
          if (i < n && static_cast<unsigned char>(s[i]) < 0x80) out += s[i++];
          continue;
        }
        if (isHigh(u) && isLow(escapedUnit(s, i + 6))) {
          out.append(s.substr(i, 12));
          i += 12;
        } else if (isHigh(u) || isLow(u)) {
          out += "\\ufffd";
          i += 6;
        } else {
          out.append(s.substr(i, 6));
          i += 6;
        }
        continue;
      }
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < n && std::string_view("0123456789+-.eE").find(s[end]) != std::string_view::npos) ++end;
      std::string token(s.substr(i, end - i));
      double v = std::strtod(token.c_str(), nullptr);
      out += std::isfinite(v) ? token : "null";
      i = end;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Decodes a JSON string literal (quotes included) the way a lenient parse
// reads it: invalid UTF-8 and lone surrogate escapes become U+FFFD. Nothing
// when it is not a valid literal (a raw control character, a bad escape).
std::optional<std::string> decodeLiteral(std::string_view lit) {
  std::string out;
  out.reserve(lit.size());
  size_t end = lit.size() - 1;
  for (size_t i = 1; i < end;) {
    auto c = static_cast<unsigned char>(lit[i]);
    if (c == '\\') {
      char e = lit[i + 1];
      static constexpr std::string_view kShort = "\"\\/bfnrt", kMeans = "\"\\/\b\f\n\r\t";
      if (size_t k = kShort.find(e); k != std::string_view::npos) {
        out += kMeans[k];
        i += 2;
        continue;
      }
      int u = escapedUnit(lit, i);
      if (u < 0) return std::nullopt;
      char32_t cp = static_cast<char32_t>(u);
      if (isHigh(u) && isLow(escapedUnit(lit, i + 6))) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(escapedUnit(lit, i + 6) - 0xDC00);
        i += 12;
      } else {
        if (isHigh(u) || isLow(u)) cp = 0xFFFD;
        i += 6;
      }
      appendUTF8(out, cp);
    } else if (c < 0x20) {
      return std::nullopt;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t len = decodeRune(lit.substr(0, end), i).len) {
      out.append(lit.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Finds the string literals of at least kLongString bytes and decodes them.
// False (and nothing found) when a literal does not close or does not decode:
// the text is then parsed as it stands, and fails as it would.
bool findLongStrings(std::string_view s, std::vector<LongString>& out) {
  size_t token = 0;
  for (size_t i = s.find('"'); i != std::string_view::npos; i = s.find('"', i)) {
    size_t j = i + 1;
    for (;;) {
      j = s.find_first_of("\"\\", j);
      if (j == std::string_view::npos) {
        out.clear();
        return false;
      }
      if (s[j] == '"') break;
      j += 2;  // an escape: the next byte cannot close the literal
    }
    if (j + 1 - i >= kLongString) {
      auto text = decodeLiteral(s.substr(i, j + 1 - i));
      if (!text) {
        out.clear();
        return false;
      }
      out.push_back({token, i, j + 1, std::move(*text)});
    }
    ++token;
    i = j + 1;
  }
  return true;
}

// The text with every long literal replaced by "".
std::string withoutLongStrings(std::string_view s, const std::vector<LongString>& longs) {
  std::string out;
  size_t from = 0;
  for (const auto& l : longs) {
    out.append(s.substr(from, l.begin - from));
    out += "\"\"";
    from = l.end;
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace

Result<Json> parseJSONLenient(std::string_view text, size_t maxDepth) {
  Json out;
  std::string error;
  Outcome first = parseInto(text, maxDepth, out, error);
  if (first == Outcome::Ok) return out;
  if (first == Outcome::Invalid) {
    std::string repaired = repair(text);
    if (repaired != text) {
      std::string again;
      first = parseInto(repaired, maxDepth, out, again);
      if (first == Outcome::Ok) return out;
      if (first == Outcome::Invalid) error = std::move(again);
    }
  }
  if (first == Outcome::TooDeep) return fail(fmt::format("json: nesting deeper than {}", maxDepth));
  return fail(Error(std::move(error)));
}

}  // namespace base
