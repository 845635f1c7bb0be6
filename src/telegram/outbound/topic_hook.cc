#include "telegram/outbound/topic_hook.h"

#include "telegram/outbound/api.h"
#include "telegram/topics.h"

namespace telegram {

using base::Error;
using base::Json;

namespace {

// Every sending method takes a topic; edits, deletes, answers and the rest
// address a message id or no chat at all.
bool takesTopic(std::string_view method) { return method.starts_with("send"); }

// The same handle with the topic left out, for the second try.
botAPI withoutTopic(const botAPI& api) {
  botAPI copy = api;
  copy.threadID = 0;
  return copy;
}

// Makes the call in `topic`; on "message thread not found" forgets the topic
// and makes it once more through `again` (the handle without a topic).
template <class Call>
Error callWithFallback(const botAPI& api, const std::string& chatID, int64_t topic, Call call) {
  Error err = call(api, true);
  if (!isThreadNotFound(err)) return err;
  if (api.topics) api.topics->forget(chatID, topic);
  return call(withoutTopic(api), false);
}

}  // namespace

std::optional<int64_t> topicForCall(const botAPI& api, std::string_view method, const std::string& chatID) {
  if (!takesTopic(method) || chatID.empty()) return std::nullopt;
  int64_t topic = 0;
  if (api.threadID) {
    topic = *api.threadID;
  } else if (api.topics) {
    topic = api.topics->latest(chatID);
  }
  if (topic <= 1) return std::nullopt;  // General is addressed by leaving the topic out
  return topic;
}

bool isThreadNotFound(const Error& err) {
  return err && err.message().find("message thread not found") != std::string::npos;
}

std::optional<Error> callInTopic(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                                 const Json& payload, Json* result) {
  if (!payload.is_object() || payload.contains("message_thread_id")) return std::nullopt;
  std::string chatID = base::idToString(base::member(payload, "chat_id"));
  auto topic = topicForCall(api, method, chatID);
  if (!topic) return std::nullopt;
  return callWithFallback(api, chatID, *topic, [&](const botAPI& handle, bool inTopic) {
    if (!inTopic) return callTelegramJSON(ctx, handle, method, payload, result);
    Json withTopic = payload;
    withTopic["message_thread_id"] = *topic;
    return callTelegramJSON(ctx, handle, method, withTopic, result);
  });
}

std::optional<Error> uploadInTopic(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                                   const std::map<std::string, std::string>& fields, std::string_view fileField,
                                   std::string_view filePath, Json* result) {
  if (fields.contains("message_thread_id")) return std::nullopt;
  auto chat = fields.find("chat_id");
  std::string chatID = chat == fields.end() ? "" : chat->second;
  auto topic = topicForCall(api, method, chatID);
  if (!topic) return std::nullopt;
  return callWithFallback(api, chatID, *topic, [&](const botAPI& handle, bool inTopic) {
    if (!inTopic) return callTelegramMultipart(ctx, handle, method, fields, fileField, filePath, result);
    auto withTopic = fields;
    withTopic["message_thread_id"] = std::to_string(*topic);
    return callTelegramMultipart(ctx, handle, method, withTopic, fileField, filePath, result);
  });
}

}  // namespace telegram
