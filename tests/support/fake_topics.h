// FakeTopics: Telegram's rules for forum topics, for the fake Bot API.
//
// A chat made a forum knows a set of topics. A request that names a
// "message_thread_id" is refused with 400 "Bad Request: message thread not
// found" when the thread is 1 in a forum (General is addressed by leaving
// the thread out), a topic the forum does not know (never made, or deleted),
// or any thread in a chat that is no forum. Sent messages carry their thread
// back ("message_thread_id", "is_topic_message"), as Telegram's do.
//
// Thread-safety: every method may be called from any thread; `mu_` is a
// leaf lock (the fake server may hold its own lock while calling in).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"

namespace testsupport {

struct BotReply;
struct BotRequest;

inline constexpr const char* kThreadNotFound = "Bad Request: message thread not found";

class FakeTopics {
 public:
  // Makes the chat a forum with these topics (besides General).
  void makeForum(const std::string& chatID, std::set<int64_t> topics);
  void addTopic(const std::string& chatID, int64_t topic);
  void deleteTopic(const std::string& chatID, int64_t topic);
  bool isForum(const std::string& chatID) const;

  // Telegram's refusal of the request's thread; nullopt when it may go.
  std::optional<BotReply> refused(const BotRequest& r) const;
  // Adds the request's thread to the message sent for it.
  static void stamp(const base::Json& params, base::Json& message);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<int64_t>> forums_;  // chat id -> its topics
};

// The thread a request names (its "message_thread_id"); 0 for none.
int64_t threadOf(const BotRequest& r);

// An incoming text message as Telegram delivers it from a chat: in a forum
// topic when `topic` > 0 (a supergroup with "is_forum"), in General when it
// is 0 and `forum` is set, in an ordinary group or private chat otherwise.
base::Json topicMessage(int64_t chatID, int64_t messageID, const std::string& text, int64_t topic, bool forum);

}  // namespace testsupport
