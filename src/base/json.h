// JSON helpers shared by every subsystem: safe member access, parsing and
// dumping without exceptions, the coercions of generic values used by the
// plugin, and the generic printed forms %v and %q.
//
// Every JSON number counts as a double-precision value, whatever kind the
// parser gave it (nlohmann keeps 1000000 as an unsigned integer).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The member `key` of `obj`, or a null value when `obj` is no object or lacks
// the key. Never throws.
const Json& member(const Json& obj, std::string_view key);
const OJson& member(const OJson& obj, std::string_view key);

// Parses JSON text. Errors carry the parser's message.
Result<Json> parseJSON(std::string_view text);
Result<OJson> parseOrderedJSON(std::string_view text);

// Deepest nesting of arrays and objects (the outermost counts as 1) that
// parseJSONLenient accepts by default. Trees up to this depth are freed
// without recursion, but copying or dumping one recurses once per level.
inline constexpr size_t kMaxJSONDepth = 10000;

// Parses JSON that comes from the network or the host. Text nested deeper
// than `maxDepth` is refused ("json: nesting deeper than N") while it is
// read, before the tree grows. What one bad value would otherwise fail the
// whole text for is repaired instead: invalid UTF-8 and lone surrogate
// escapes ("\ud83d") become U+FFFD, and a number too large for a double
// (1e400) becomes null. Other errors carry the parser's message.
Result<Json> parseJSONLenient(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// Compact JSON; invalid UTF-8 becomes U+FFFD.
std::string dumpJSON(const Json& value);
std::string dumpJSON(const OJson& value);
// Escapes <, > and & as \u003c, \u003e, \u0026 in dumped JSON text.
std::string escapeHTMLInJSON(std::string text);

// The number as a double, for any numeric kind; nullopt otherwise.
std::optional<double> asNumber(const Json& v);

// Coercions of generic values.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
std::string toString(const Json& v);
// The text of a string value; "" for any other kind (unlike toString, which
// also prints numbers).
std::string stringValue(const Json& v);
// stringValue of the member `key` of `obj`.
std::string stringMember(const Json& obj, std::string_view key);
inline std::string idToString(const Json& v) { return toString(v); }
int64_t toInt(const Json& v, int64_t def);
inline int64_t toInt64(const Json& v) { return toInt(v, 0); }
std::set<std::string> stringSet(const Json& v, bool lowercase);
std::string normalizeParseMode(std::string_view word);

// Text helpers.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);

// %v of a generic value: 3, 2.5, 1e+06, <nil>, map[a:1 b:x], [a b].
std::string formatV(const Json& v);
// %v of a double: shortest digits, exponent form when the exponent is below
// -4 or at least 6 (1e+06, 1.234567e+06, 1e-05).
std::string formatFloatV(double d);
// %q of a text: double-quoted with Go-style backslash escapes.
std::string quoteQ(std::string_view s);

}  // namespace base
