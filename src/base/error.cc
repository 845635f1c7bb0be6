/*
 * Errors form a chain of shared, immutable nodes: wrap and withCause put a new node in front of
 * the cause's, so `is` can still reach a sentinel by its pointer. Two errors built from equal text
 * do not match.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_}));
}

Error Error::withCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool is(const Error& err, const Error& target) {
  // An empty target matches only success.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.sameAs(target)) return true;
  }
  return false;
}

// Allocated once and never freed, so its identity holds until exit.
const Error& ErrEOF() {
  static const Error* e = new Error("EOF");
  return *e;
}

const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error("unexpected EOF");
  return *e;
}

}  // namespace base
