/*
 * Turns loosely typed JSON into the strings, integers and sets that callers need, mostly by
 * falling back to a default instead of throwing. Member access yields a shared null for anything
 * absent, which the coercions then map to their empty or default result. toString handles scalars
 * itself and hands booleans, arrays and objects to formatV, which prints every number through
 * formatFloatV.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace base {
namespace {

template <class J>
const J& memberOf(const J& obj, std::string_view key) {
  // Static, so the returned reference stays valid; a missing key and an explicit null look the
  // same to the caller. Otherwise the result points into obj, which must outlive it.
  static const J null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

template <class J>
Result<J> parseAs(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, so valid text is parsed only
  // once.
  J out = J::parse(text, nullptr, false);
  if (!out.is_discarded()) return out;
  // Parse again with exceptions only to recover the parser's message.
  try {
    J ignored = J::parse(text);
    (void)ignored;
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return fail(Error("invalid JSON"));
}

// Pads the exponent to at least two digits: 6 gives e+06, -5 gives e-05, 100 gives e+100.
void appendExp(std::string& out, int exp) {
  out += exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
}

}  // namespace

const Json& member(const Json& obj, std::string_view key) { return memberOf(obj, key); }
const OJson& member(const OJson& obj, std::string_view key) { return memberOf(obj, key); }

Result<Json> parseJSON(std::string_view text) { return parseAs<Json>(text); }
Result<OJson> parseOrderedJSON(std::string_view text) { return parseAs<OJson>(text); }

std::string dumpJSON(const Json& value) {
  // The library's default handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dumpJSON(const OJson& value) {
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string escapeHTMLInJSON(std::string text) {
  if (text.find_first_of("<>&") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<double> asNumber(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  // Must come before the integer test, which is also true for unsigned values and would turn those
  // above INT64_MAX negative.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return std::nullopt;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string stringValue(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string stringMember(const Json& obj, std::string_view key) { return stringValue(member(obj, key)); }

// Null becomes "", unlike formatV's "<nil>". Floats are cut toward zero, so 2.9 gives "2".
std::string toString(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN fails every comparison, so the range test below would let it through to a cast that is
      // undefined for it.
      if (std::isnan(d)) return "-9223372036854775808";
      if (d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return "-9223372036854775808";
      return std::to_string(static_cast<int64_t>(d));
    }
    default:
      return formatV(v);
  }
}

// def stands for values that hold no number, and for strings with no leading digits or too large a
// value. A JSON number out of range gives INT64_MIN instead. Text after the digits is ignored: "
// -12abc" gives -12.
int64_t toInt(const Json& v, int64_t def) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      size_t i = 0;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      bool neg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == start) return def;
      // Accumulate as negative so that INT64_MIN is representable.
      int64_t acc = 0;
      for (size_t k = start; k < i; ++k) {
        int d = s[k] - '0';
        // Checks before multiplying, as signed overflow is undefined. With acc at
        // -922337203685477580, a digit 8 just reaches INT64_MIN, while for 9 the bound is
        // -922337203685477579 and def is returned.
        if (acc < (INT64_MIN + d) / 10) return def;
        acc = acc * 10 - d;
      }
      if (!neg) {
        // 9223372036854775808 without a minus sign has no int64_t form, and negating acc would
        // overflow.
        if (acc == INT64_MIN) return def;
        acc = -acc;
      }
      return acc;
    }
    default:
      return def;
  }
}

std::string trimSpace(std::string_view s) {
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Changes ASCII letters only, so multi-byte UTF-8 stays intact.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes an array, a string holding a JSON array, or comma-separated text; other kinds give an
// empty set. Items are trimmed and empty ones dropped, so " A, b,,a" in lowercase gives {a, b}.
std::set<std::string> stringSet(const Json& v, bool lowercase) {
  std::set<std::string> out;
  auto add = [&](const std::string& raw) {
    std::string t = trimSpace(raw);
    if (t.empty()) return;
    out.insert(lowercase ? toLower(t) : t);
  };
  auto addList = [&](const Json& list) {
    for (const auto& el : list) add(toString(el));
  };
  if (v.is_string()) {
    std::string t = trimSpace(v.get_ref<const std::string&>());
    if (t.empty()) return out;
    // Bracketed text that does not parse as an array falls through to the comma split, brackets
    // included.
    if (t.front() == '[' && t.back() == ']') {
      auto parsed = parseJSON(t);
      if (parsed && parsed->is_array()) {
        addList(*parsed);
        return out;
      }
    }
    size_t pos = 0;
    for (;;) {
      size_t comma = t.find(',', pos);
      add(t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  } else if (v.is_array()) {
    addList(v);
  }
  return out;
}

// An empty result means no parse mode. Any word not listed here, even a misspelt one, selects
// MarkdownV2.
std::string normalizeParseMode(std::string_view word) {
  std::string w = toLower(trimSpace(word));
  if (w.empty() || w == "text" || w == "plain") return {};
  if (w == "html") return "HTML";
  return "MarkdownV2";
}

std::string formatFloatV(double d) {
  // NaN and infinities have no exponent part, and std::stoi below would throw on them.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // code then splits them into bare digits and an exponent and places the point itself.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // 100000 has exponent 5 and is written out; 1000000 has 6 and becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    appendExp(out, exp);
    return out;
  }
  // 0.00125 arrives as digits 125 with exponent -3, so two zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // 1500 has digits 15 and intLen 4, so two zeros are appended; 2.5 has digits 25 and intLen 1, so
  // the point goes after the 2.
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += '.';
    out += digits.substr(intLen);
  }
  return out;
}

std::string formatV(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "<nil>";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers pass through double too, so those beyond 2^53 may be rounded: 9007199254740993
      // prints as 9.007199254740992e+15.
      return formatFloatV(*asNumber(v));
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ' ';
        first = false;
        out += formatV(el);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // Json keeps its keys sorted, so equal objects print alike.
      for (const auto& [k, el] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += formatV(el);
      }
      return out + "]";
    }
    case Json::value_t::binary:
      return "[]";
  }
  return {};
}

namespace {

// Decides what quoteQ copies as it is; control, zero-width, private-use and similar code points
// are escaped.
bool isPrintRune(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string quoteQ(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [rune, n] = decodeRune(s, i);
    auto cp = static_cast<int32_t>(rune);
    // A length of 0 marks a byte that does not decode. It is written as \xff style hex and skipped
    // alone, so the loop moves on and decoding resumes at the next byte.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          char buf[16];
          if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          }
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace base
