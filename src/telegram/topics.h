// topicMemory: the forum topic of each chat's latest incoming message.
//
// Sends that no update names a topic for (answers to perceptions, typing,
// live broadcasts) go to the topic the chat last wrote in. Only chats whose
// latest message sat in a forum topic other than General have an entry; a
// chat without one (a private chat, an ordinary group, the General topic, or
// an entry lost to the bound) is sent to without a topic. At most `capacity`
// chats are kept; the one heard from least recently is dropped first.
//
// Thread-safety: every method may be called from any thread. `mu_` is a
// leaf lock: nothing else is taken while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/json.h"

namespace telegram {

// The topic a message was written in: its "message_thread_id" when it is a
// forum topic message (the message says "is_topic_message", or its chat "is_forum")
// and not the General topic (1); 0 otherwise.
int64_t topicOfMessage(const base::Json& message);

// The topic a transmission's metadata names with "thread_id" (a number or
// decimal text); nullopt when it names none.
std::optional<int64_t> topicOfMetadata(const base::Json& metadata);

class topicMemory {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  explicit topicMemory(size_t capacity = kDefaultCapacity);

  // Records the topic of an incoming update's message (a message, an edit, a
  // channel post, or the message under a pressed button).
  void noteUpdate(const base::Json& update);
  // Records `topic` as the chat's latest; 0 or 1 (General) drops the entry.
  void note(const std::string& chatID, int64_t topic);
  // The chat's latest topic; 0 when none is known.
  int64_t latest(const std::string& chatID) const;
  // Forgets the chat's topic when it is still `topic` (a topic that Telegram
  // no longer knows).
  void forget(const std::string& chatID, int64_t topic);
  size_t size() const;

 private:
  using Entry = std::pair<std::string, int64_t>;  // chat id, topic

  mutable std::mutex mu_;  // guards order_ and index_
  size_t capacity_;
  std::list<Entry> order_;  // most recently heard from first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace telegram
