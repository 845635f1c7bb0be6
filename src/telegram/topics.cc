/*
 * Reads forum topic ids from JSON and keeps a bounded map from chat to topic. noteUpdate picks the
 * update's message, reduces it to a topic with topicOfMessage and passes that to note, which adds,
 * refreshes or removes the chat's entry. The list keeps recency and the index holds iterators into
 * it, so entries join and leave both under one lock.
 */
#include "telegram/topics.h"

#include <cmath>

namespace telegram {

using base::Json;
using base::member;

namespace {

// The members of an update that carry an incoming message.
constexpr const char* kMessageKinds[] = {"message", "edited_message", "channel_post", "edited_channel_post"};

bool isTrue(const Json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace

int64_t topicOfMessage(const Json& message) {
  if (!message.is_object()) return 0;
  bool inForum = isTrue(member(message, "is_topic_message")) || isTrue(member(member(message, "chat"), "is_forum"));
  int64_t thread = base::toInt64(member(message, "message_thread_id"));
  return inForum && thread > 1 ? thread : 0;
}

std::optional<int64_t> topicOfMetadata(const Json& metadata) {
  const Json& v = member(metadata, "thread_id");
  if (v.is_number()) {
    double d = v.get<double>();
    // Checked before the cast, which is undefined for NaN or out-of-range values; 12.0 gives 12,
    // 12.5 gives nullopt.
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d > 9e15) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // Fifteen digits stay below 10^15, so the sum below cannot overflow.
  if (s.empty() || s.size() > 15) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// At least 1, so a full list has a back() to evict.
topicMemory::topicMemory(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void topicMemory::noteUpdate(const Json& update) {
  const Json* message = nullptr;
  for (const char* kind : kMessageKinds) {
    if (const Json& m = member(update, kind); m.is_object()) {
      message = &m;
      break;
    }
  }
  if (!message) message = &member(member(update, "callback_query"), "message");
  std::string chatID = base::idToString(member(member(*message, "chat"), "id"));
  // A topic of 0 still goes to note, where it clears the chat's older entry.
  if (!chatID.empty()) note(chatID, topicOfMessage(*message));
}

void topicMemory::note(const std::string& chatID, int64_t topic) {
  std::lock_guard lk(mu_);
  auto it = index_.find(chatID);
  if (topic <= 1) {
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
    return;
  }
  if (it != index_.end()) {
    it->second->second = topic;
    // splice relinks the node without invalidating its iterator, so index_ stays correct.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    // The index goes first, because its key is read from the node that pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(chatID, topic);
  index_.emplace(chatID, order_.begin());
}

int64_t topicMemory::latest(const std::string& chatID) const {
  std::lock_guard lk(mu_);
  auto it = index_.find(chatID);
  return it == index_.end() ? 0 : it->second->second;
}

void topicMemory::forget(const std::string& chatID, int64_t topic) {
  std::lock_guard lk(mu_);
  auto it = index_.find(chatID);
  // If the chat has moved from topic 5 to 9, forgetting 5 leaves 9 in place.
  if (it == index_.end() || it->second->second != topic) return;
  order_.erase(it->second);
  index_.erase(it);
}

size_t topicMemory::size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

}  // namespace telegram
