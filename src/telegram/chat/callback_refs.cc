/*
 * Hands out short references for callback arguments and turns them back on a press. One list keeps
 * the entries in order of use, and two maps, by reference and by argument, hold iterators into it,
 * so the three must change together under the lock. List iterators survive a splice, which lets an
 * entry move to the front without touching the maps.
 */
#include "telegram/chat/callback_refs.h"

#include <random>

namespace telegram {
namespace {

// Digits come out lowest first and are therefore inserted at the front: 35 gives "z", 36 gives
// "10". The do loop makes 0 give "0" rather than an empty text.
std::string base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

// A random starting number below 2^62: references stay at most 13 digits
// and never wrap within a process's life.
uint64_t randomStart() {
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return v >> 2;
}

}  // namespace

CallbackRefs::CallbackRefs(size_t capacity) : CallbackRefs(capacity, randomStart()) {}

// A capacity of 0 is raised to 1, or refFor would call back() on an empty list.
CallbackRefs::CallbackRefs(size_t capacity, uint64_t firstNumber)
    : capacity_(capacity == 0 ? 1 : capacity), next_(firstNumber) {}

std::string CallbackRefs::refFor(std::string_view arg) {
  std::lock_guard lock(mu_);
  std::string key(arg);
  if (auto it = byArg_.find(key); it != byArg_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->ref;
  }
  if (lru_.size() >= capacity_) {
    // `old` refers into the list, so both map entries must be erased before pop_back destroys it.
    const entry& old = lru_.back();
    byRef_.erase(old.ref);
    byArg_.erase(old.arg);
    lru_.pop_back();
  }
  std::string ref = "~" + base36(next_++);
  lru_.push_front({ref, std::move(key)});
  byRef_.emplace(ref, lru_.begin());
  // `key` has been moved from by now, so the argument is read from the new entry.
  byArg_.emplace(lru_.front().arg, lru_.begin());
  return ref;
}

std::optional<std::string> CallbackRefs::resolve(std::string_view ref) {
  if (!isCallbackRef(ref)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byRef_.find(std::string(ref));
  if (it == byRef_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->arg;
}

size_t CallbackRefs::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

CallbackRefs& callbackRefs() {
  static CallbackRefs* refs = new CallbackRefs();  // never destroyed: detached tasks may outlive exit
  return *refs;
}

bool isCallbackRef(std::string_view text) {
  if (text.size() < 2 || text[0] != '~') return false;
  for (char c : text.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::string callbackDataFor(std::string_view prefix, std::string_view arg, CallbackRefs& refs) {
  std::string data(prefix);
  if (prefix.size() + arg.size() <= kMaxCallbackDataBytes && (arg.empty() || arg[0] != '~')) {
    data += arg;
  } else {
    data += refs.refFor(arg);
  }
  return data;
}

}  // namespace telegram
