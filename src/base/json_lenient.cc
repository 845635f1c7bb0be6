// parseJSONLenient: nlohmann's SAX parser with a depth-counting handler that
// builds the tree, and, only when a parse fails, a repair pass over the text
// followed by a second parse. Well-formed text thus costs one parse.
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace base {
namespace {

// Builds the tree like Json::parse, refusing nesting past `maxDepth`.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& root, size_t maxDepth) : dom_(root, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t maxDepth_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
  std::string error_;
};

enum class Outcome { Ok, TooDeep, Invalid };

Outcome parseInto(std::string_view text, size_t maxDepth, Json& out, std::string& error) {
  out = Json();
  DepthLimitedBuilder b(out, maxDepth);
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
