/*
 * Converts between JSON trees and typed fields. A Decoder is built on one value, asked for members
 * one by one, and checked once through err() at the end: the first mismatch is stored, and later
 * calls then do nothing. Most readers go through find(), which treats a missing member and a null
 * one alike and leaves the target as it was. toOrdered() and fromOrdered() rebuild whole trees,
 * and Encoder::putTable() uses the former to place a plain tree inside ordered output.
 */
#include "pluginsdk/codec.h"

#include <cmath>

#include "base/timefmt.h"

namespace pluginsdk {

// Null passes as an object without members, so a record decoded from null keeps its initial
// values.
Decoder::Decoder(const Json& value, std::string_view what) : obj_(value), what_(what) {
  if (!value.is_object() && !value.is_null()) {
    err_ = base::Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " + what_);
  }
}

// The pointer leads into the caller's value and is good only as long as that value lives. Null is
// also returned once an error is stored, which is what turns later reads into no-ops.
const Json* Decoder::find(std::string_view key) {
  if (err_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Decoder::mismatch(std::string_view key, std::string_view want) {
  if (err_) return;
  // at() throws on a missing key, so call this only after find() has returned the member.
  const Json& v = obj_.at(std::string(key));
  err_ = base::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + what_ + "." +
                     std::string(key) + " of type " + std::string(want));
}

void Decoder::str(std::string_view key, std::string& dst) {
  if (const Json* v = find(key)) {
    if (!v->is_string()) return mismatch(key, "string");
    dst = v->get<std::string>();
  }
}

void Decoder::optStr(std::string_view key, std::optional<std::string>& dst) {
  if (const Json* v = find(key)) {
    if (!v->is_string()) return mismatch(key, "string");
    dst = v->get<std::string>();
  }
}

void Decoder::boolean(std::string_view key, bool& dst) {
  if (const Json* v = find(key)) {
    if (!v->is_boolean()) return mismatch(key, "bool");
    dst = v->get<bool>();
  }
}

void Decoder::optBool(std::string_view key, std::optional<bool>& dst) {
  // boolean() returns nothing, so the result goes to a local and err_ tells whether it was read.
  // find() succeeding means err_ was clear before, so an error seen here comes from this member;
  // dst then stays unset. optI64(), optU64() and optF64() work the same way.
  bool b = false;
  if (find(key)) {
    boolean(key, b);
    if (!err_) dst = b;
  }
}

// Accepts a float that holds a whole number: 1e3 is stored as 1000, while 1.5 is a mismatch. The
// bound 9.2e18 lies just under 2^63, about 9.223e18, so the cast from double stays in range.
void Decoder::i64(std::string_view key, int64_t& dst) {
  if (const Json* v = find(key)) {
    if (v->is_number_integer()) {
      dst = v->get<int64_t>();
    } else if (v->is_number_float() && std::trunc(v->get<double>()) == v->get<double>() &&
               std::abs(v->get<double>()) < 9.2e18) {
      dst = static_cast<int64_t>(v->get<double>());
    } else {
      mismatch(key, "int64");
    }
  }
}

void Decoder::optI64(std::string_view key, std::optional<int64_t>& dst) {
  int64_t n = 0;
  if (find(key)) {
    i64(key, n);
    if (!err_) dst = n;
  }
}

// Same rule as i64() for whole floats, with 1.8e19 kept under 2^64, about 1.845e19. A negative
// number such as -1 is a mismatch.
void Decoder::u64(std::string_view key, uint64_t& dst) {
  if (const Json* v = find(key)) {
    if (v->is_number_unsigned()) {
      dst = v->get<uint64_t>();
    } else if (v->is_number_float() && v->get<double>() >= 0 && std::trunc(v->get<double>()) == v->get<double>() &&
               v->get<double>() < 1.8e19) {
      dst = static_cast<uint64_t>(v->get<double>());
    } else {
      mismatch(key, "uint64");
    }
  }
}

void Decoder::optU64(std::string_view key, std::optional<uint64_t>& dst) {
  uint64_t n = 0;
  if (find(key)) {
    u64(key, n);
    if (!err_) dst = n;
  }
}

void Decoder::f64(std::string_view key, double& dst) {
  if (const Json* v = find(key)) {
    if (!v->is_number()) return mismatch(key, "float64");
    dst = *base::asNumber(*v);
  }
}

void Decoder::optF64(std::string_view key, std::optional<double>& dst) {
  double d = 0;
  if (find(key)) {
    f64(key, d);
    if (!err_) dst = d;
  }
}

void Decoder::table(std::string_view key, Json& dst) {
  if (const Json* v = find(key)) {
    if (!v->is_object()) return mismatch(key, "map[string]any");
    dst = *v;
  }
}

// Bypasses find() because null counts as a value here: it overwrites dst, while a missing member
// leaves dst alone.
void Decoder::any(std::string_view key, Json& dst) {
  if (err_ || !obj_.is_object()) return;
  auto it = obj_.find(key);
  if (it != obj_.end()) dst = *it;
}

void Decoder::rawText(std::string_view key, std::string& dst) {
  if (err_ || !obj_.is_object()) return;
  auto it = obj_.find(key);
  // A null member becomes the text "null", which keeps it distinct from a missing one.
  if (it != obj_.end()) dst = base::dumpJSON(*it);
}

void Decoder::strList(std::string_view key, std::vector<std::string>& dst) {
  if (const Json* v = find(key)) {
    if (!v->is_array()) return mismatch(key, "[]string");
    for (const auto& el : *v) {
      if (!el.is_string()) return mismatch(key, "[]string");
      // Appends to what dst already holds, and elements before a bad one stay in it: ["a", 1] adds
      // "a" and then fails. Unlike a null member, a null element is a mismatch.
      dst.push_back(el.get<std::string>());
    }
  }
}

void Decoder::optU64List(std::string_view key, std::optional<std::vector<uint64_t>>& dst) {
  if (const Json* v = find(key)) {
    if (!v->is_array()) return mismatch(key, "[]uint64");
    // Filled aside and moved over at the end, so dst is set only when every element fits; an empty
    // array gives a present but empty list.
    std::vector<uint64_t> out;
    for (const auto& el : *v) {
      if (!el.is_number_unsigned()) return mismatch(key, "[]uint64");
      out.push_back(el.get<uint64_t>());
    }
    dst = std::move(out);
  }
}

void Decoder::timestamp(std::string_view key, std::string& dst) {
  if (const Json* v = find(key)) {
    // Parsed only as a check, hence the null output argument; the text is stored exactly as it
    // came.
    if (!v->is_string() || !base::parseRFC3339(v->get_ref<const std::string&>(), nullptr)) {
      if (!err_) {
        err_ = base::Error("parsing time " + base::quoteQ(v->is_string() ? v->get<std::string>() : v->dump()) +
                           " as RFC 3339: cannot parse (" + what_ + "." + std::string(key) + ")");
      }
      return;
    }
    dst = v->get<std::string>();
  }
}

// Null and {} both count as empty. With omitEmpty false they are written as they are, null as null
// and {} as {}.
Encoder& Encoder::putTable(std::string_view key, const Json& table, bool omitEmpty) {
  bool empty = table.is_null() || (table.is_object() && table.empty());
  if (omitEmpty && empty) return *this;
  return put(key, table.is_null() ? OJson(nullptr) : toOrdered(table));
}

// Recursive, so the call depth follows the nesting of the tree. Each number kind is copied as
// itself, which keeps 1.0 a float and large unsigned values unsigned.
OJson toOrdered(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OJson o = OJson::object();
      for (const auto& [k, el] : v.items()) o[k] = toOrdered(el);
      return o;
    }
    case Json::value_t::array: {
      OJson a = OJson::array();
      for (const auto& el : v) a.push_back(toOrdered(el));
      return a;
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: return v.get<uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    // Null ends up here, and so does a kind without a case above, such as binary.
    default: return nullptr;
  }
}

// Mirror of toOrdered(); a new case in one needs its partner in the other.
Json fromOrdered(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::object: {
      Json o = Json::object();
      for (const auto& [k, el] : v.items()) o[k] = fromOrdered(el);
      return o;
    }
    case OJson::value_t::array: {
      Json a = Json::array();
      for (const auto& el : v) a.push_back(fromOrdered(el));
      return a;
    }
    case OJson::value_t::string: return v.get<std::string>();
    case OJson::value_t::boolean: return v.get<bool>();
    case OJson::value_t::number_integer: return v.get<int64_t>();
    case OJson::value_t::number_unsigned: return v.get<uint64_t>();
    case OJson::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

}  // namespace pluginsdk
