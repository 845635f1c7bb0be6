// Error values: a message, an optional cause and an identity.
//
// An empty Error means success. Copies share one immutable representation, so
// an Error is cheap to copy and safe to pass between threads. Identity: two
// Errors are "the same error" when they share a representation; `is` walks
// the cause chain looking for a given identity (sentinels such as
// ErrConnClosed are compared this way).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message);

  // "prefix: <cause text>", keeping `cause` attached.
  static Error wrap(std::string_view prefix, const Error& cause);
  // `message` as it stands, with `cause` attached: marks an error with a
  // sentinel (found by `is`) without changing its text.
  static Error withCause(std::string message, const Error& cause);

  // True when this holds an error (like a non-nil error).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // Full text, empty for success.
  const std::string& message() const;
  // The wrapped cause; empty when there is none.
  Error cause() const;

  bool sameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or any of its causes is `target` (identity comparison).
bool is(const Error& err, const Error& target);

// End of stream before any byte of a read (io.EOF).
const Error& ErrEOF();
// End of stream inside a fixed-size read (io.ErrUnexpectedEOF).
const Error& ErrUnexpectedEOF();

}  // namespace base
