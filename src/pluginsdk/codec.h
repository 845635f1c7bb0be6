// Helpers that convert records to and from JSON the way the host expects:
// members matched by key, unknown keys ignored, missing or null members left
// empty, a member of the wrong type an error; encoding keeps the declared
// member order and leaves out empty members where a record says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pluginsdk {

using base::Json;
using base::OJson;

// Reads members of one JSON object into typed fields; remembers the first
// type mismatch. A value that is neither an object nor null is itself a
// mismatch.
class Decoder {
 public:
  Decoder(const Json& value, std::string_view what);
  Decoder(Json&&, std::string_view) = delete;  // keeps a reference: no temporaries

  void str(std::string_view key, std::string& dst);
  void optStr(std::string_view key, std::optional<std::string>& dst);
  void boolean(std::string_view key, bool& dst);
  void optBool(std::string_view key, std::optional<bool>& dst);
  void i64(std::string_view key, int64_t& dst);
  void optI64(std::string_view key, std::optional<int64_t>& dst);
  void u64(std::string_view key, uint64_t& dst);
  void optU64(std::string_view key, std::optional<uint64_t>& dst);
  void f64(std::string_view key, double& dst);
  void optF64(std::string_view key, std::optional<double>& dst);
  // An object member (kept as a tree).
  void table(std::string_view key, Json& dst);
  // Any JSON value (kept as a tree; null stays null).
  void any(std::string_view key, Json& dst);
  // Encoded text of any JSON value (kept verbatim as re-encoded JSON).
  void rawText(std::string_view key, std::string& dst);
  void strList(std::string_view key, std::vector<std::string>& dst);
  void optU64List(std::string_view key, std::optional<std::vector<uint64_t>>& dst);
  // An RFC 3339 timestamp kept as text; null leaves it empty.
  void timestamp(std::string_view key, std::string& dst);

  // A list of records decoded by `fn(const Json&, T&) -> base::Error`.
  template <class T, class Fn>
  void list(std::string_view key, std::vector<T>& dst, Fn fn) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return mismatch(key, "array");
    for (const auto& el : *v) {
      T item{};
      if (auto e = fn(el, item)) {
        if (!err_) err_ = e;
        return;
      }
      dst.push_back(std::move(item));
    }
  }
  // A nested record decoded by `fn`.
  template <class T, class Fn>
  void record(std::string_view key, T& dst, Fn fn) {
    const Json* v = find(key);
    if (!v) return;
    if (auto e = fn(*v, dst); e && !err_) err_ = e;
  }

  base::Error err() const { return err_; }

 private:
  const Json* find(std::string_view key);
  void mismatch(std::string_view key, std::string_view want);

  const Json& obj_;
  std::string what_;
  base::Error err_;
};

// Builds an object with members in the order they are put.
class Encoder {
 public:
  template <class V>
  Encoder& put(std::string_view key, V&& value) {
    obj_[std::string(key)] = std::forward<V>(value);
    return *this;
  }
  // Puts the value only when `keep` is true.
  template <class V>
  Encoder& putIf(bool keep, std::string_view key, V&& value) {
    if (keep) put(key, std::forward<V>(value));
    return *this;
  }
  template <class V>
  Encoder& putOpt(std::string_view key, const std::optional<V>& value) {
    if (value) put(key, *value);
    return *this;
  }
  // An optional written as null when absent.
  template <class V>
  Encoder& putOptOrNull(std::string_view key, const std::optional<V>& value) {
    if (value) {
      put(key, *value);
    } else {
      put(key, nullptr);
    }
    return *this;
  }
  Encoder& putTable(std::string_view key, const Json& table, bool omitEmpty);
  OJson done() { return std::move(obj_); }

 private:
  OJson obj_ = OJson::object();
};

// Generic tree conversions between the two JSON flavours.
OJson toOrdered(const Json& v);
Json fromOrdered(const OJson& v);

}  // namespace pluginsdk
