// Result<T>: a value or an Error. std::expected where the standard library
// offers it; a small stand-in with the same surface for compilers that lack
// it (the clang used for fuzzing).
#pragma once

#include <utility>
#include <variant>

#include "base/error.h"

#include <version>
#if __has_include(<expected>)
#include <expected>
#endif

namespace base {

#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
#else
struct Unexpected {
  explicit Unexpected(Error e) : err(std::move(e)) {}
  Error err;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  Result(U&& value) requires std::is_constructible_v<T, U&&>
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.err)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& def) const& { return has_value() ? value() : T(std::forward<U>(def)); }

 private:
  std::variant<T, Error> v_;
};
#endif

// Shorthand for returning a failure: `return fail(err);`.
inline Unexpected fail(Error e) { return Unexpected(std::move(e)); }
inline Unexpected fail(std::string message) { return Unexpected(Error(std::move(message))); }

}  // namespace base
