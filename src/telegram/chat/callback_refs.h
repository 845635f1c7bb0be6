// Short stand-ins for long callback arguments.
//
// Telegram refuses a button whose callback data is longer than 64 bytes, yet
// chain ids and skill names come from the host and may be longer. A button
// whose data would not fit carries "~<base36 number>" in place of its
// argument; `CallbackRefs` remembers which argument each such reference
// stands for, so that the press can be resolved back to it.
//
// The table lives in memory only and holds at most `capacity` references; the
// least recently used one is dropped first, and an argument that is already
// held gets its old reference back (a panel redrawn many times does not fill
// the table). Numbers start at a random point in each process, so a button
// left over from an earlier run resolves to nothing rather than to another
// argument. An argument that itself begins with "~" always goes through the
// table, so a plain argument is never taken for a reference.
//
// Thread-safety: all members may be called from any task. `mu_` guards every
// other member; it is a leaf lock (nothing else is locked or called while it
// is held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace telegram {

// Telegram's limit on the callback data of one button, in bytes.
inline constexpr size_t kMaxCallbackDataBytes = 64;

class CallbackRefs {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  // A table whose numbers start at a random point.
  explicit CallbackRefs(size_t capacity = kDefaultCapacity);
  // A table whose numbers start at `firstNumber` (tests).
  CallbackRefs(size_t capacity, uint64_t firstNumber);

  CallbackRefs(const CallbackRefs&) = delete;
  CallbackRefs& operator=(const CallbackRefs&) = delete;

  // The reference ("~" and a base-36 number) that stands for `arg`: the one
  // it already has, else a new one (dropping the least recently used entry
  // when the table is full).
  std::string refFor(std::string_view arg);

  // The argument `ref` stands for; nullopt when `ref` is no reference or is
  // no longer (or never was) in the table. A hit counts as a use.
  std::optional<std::string> resolve(std::string_view ref);

  size_t size() const;

 private:
  struct entry {
    std::string ref, arg;
  };
  using list = std::list<entry>;

  size_t capacity_;
  mutable std::mutex mu_;
  uint64_t next_;                                         // guarded by mu_
  list lru_;                                              // guarded by mu_; most recent first
  std::unordered_map<std::string, list::iterator> byRef_;  // guarded by mu_
  std::unordered_map<std::string, list::iterator> byArg_;  // guarded by mu_
};

// The process's table, used by the panel builders and the callback parser
// unless a caller passes its own.
CallbackRefs& callbackRefs();

// True when `text` has the form of a reference: "~" and one or more base-36
// digits (0-9, a-z).
bool isCallbackRef(std::string_view text);

// `prefix` + `arg` when that fits in 64 bytes and `arg` does not begin with
// "~"; otherwise `prefix` + a reference to `arg` from `refs`.
std::string callbackDataFor(std::string_view prefix, std::string_view arg,
                            CallbackRefs& refs = callbackRefs());

}  // namespace telegram
