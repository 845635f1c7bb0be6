/*
 * Keeps a set of topic ids for each forum chat and uses it to judge the thread a request names.
 * refused() gives the error for a thread that cannot be used, and stamp() copies an accepted
 * thread into the resulting message. topicMessage() builds the incoming side and needs no stored
 * state.
 */
#include "support/fake_topics.h"

#include "support/fake_bot_api.h"

namespace testsupport {

using base::Json;
using base::member;

void FakeTopics::makeForum(const std::string& chatID, std::set<int64_t> topics) {
  // Replaces the topics of a chat that already is a forum.
  std::lock_guard lk(mu_);
  forums_[chatID] = std::move(topics);
}

void FakeTopics::addTopic(const std::string& chatID, int64_t topic) {
  std::lock_guard lk(mu_);
  // A chat that was no forum becomes one with its first topic.
  forums_[chatID].insert(topic);
}

void FakeTopics::deleteTopic(const std::string& chatID, int64_t topic) {
  std::lock_guard lk(mu_);
  // The chat stays a forum even when its last topic goes.
  if (auto it = forums_.find(chatID); it != forums_.end()) it->second.erase(topic);
}

bool FakeTopics::isForum(const std::string& chatID) const {
  std::lock_guard lk(mu_);
  return forums_.contains(chatID);
}

std::optional<BotReply> FakeTopics::refused(const BotRequest& r) const {
  Json p = r.params();
  // A request without the member passes in any chat, forum or not, and so reaches General.
  if (!p.contains("message_thread_id")) return std::nullopt;
  int64_t thread = threadOf(r);
  std::string chat = base::idToString(member(p, "chat_id"));
  std::lock_guard lk(mu_);
  auto forum = forums_.find(chat);
  if (forum == forums_.end() || thread == 1 || !forum->second.contains(thread)) {
    return BotReply::apiError(400, kThreadNotFound);
  }
  return std::nullopt;
}

void FakeTopics::stamp(const Json& params, Json& message) {
  int64_t thread = base::toInt64(member(params, "message_thread_id"));
  // Without a positive thread the message is left as it is, with neither member added.
  if (thread <= 0) return;
  message["message_thread_id"] = thread;
  message["is_topic_message"] = true;
}

int64_t threadOf(const BotRequest& r) { return base::toInt64(member(r.params(), "message_thread_id")); }

Json topicMessage(int64_t chatID, int64_t messageID, const std::string& text, int64_t topic, bool forum) {
  Json chat = {{"id", chatID}, {"type", chatID < 0 ? "supergroup" : "private"}};
  // A topic implies a forum, so a positive `topic` sets the flag even when `forum` is false.
  if (forum || topic > 0) chat["is_forum"] = true;
  Json msg = {{"message_id", messageID},
              {"date", 1700000000},
              {"chat", chat},
              {"from", {{"id", 42}, {"is_bot", false}, {"first_name", "Alice"}, {"username", "alice"}}},
              {"text", text}};
  if (text.starts_with("/")) {
    // The command runs to the first space: "/start now" gets length 6, and "/start" alone gets its
    // whole length, also 6.
    size_t end = text.find(' ');
    msg["entities"] = Json::array(
        {{{"type", "bot_command"}, {"offset", 0}, {"length", end == std::string::npos ? text.size() : end}}});
  }
  if (topic > 0) {
    msg["message_thread_id"] = topic;
    msg["is_topic_message"] = true;
  }
  return msg;
}

}  // namespace testsupport
