/*
 * Starts Bot API calls and hands each outcome to the caller's callback without waiting. Both entry
 * points look up a topic, build the complete request on the calling thread and pass it to
 * transfer, which decodes the answer on the engine's thread. If the answer says that the topic is
 * gone, transfer forgets it and runs a closure that re-enters the same entry point with the topic
 * switched off.
 */
#include "telegram/outbound/async_call.h"

#include <memory>
#include <optional>
#include <utility>

#include "telegram/outbound/api.h"
#include "telegram/outbound/topic_hook.h"
#include "telegram/topics.h"

namespace telegram {
namespace {

using base::Error;
using base::Json;

// The handle with its topic left out, for the try after "message thread
// not found".
botAPI withoutTopic(const botAPI& api) {
  botAPI copy = api;
  // 0 means no topic; an unset threadID would have the chat's latest topic looked up again.
  copy.threadID = 0;
  return copy;
}

// Sends `req` and decodes the answer; `again` makes the call once more
// without a topic when the topic turned out to be gone.
void transfer(const base::Ctx& ctx, const botAPI& api, base::Result<HttpRequest> req, std::optional<int64_t> topic,
              const std::string& chatID, std::function<void()> again, CallDone done) {
  // A request that could not be built is reported on the calling thread, so done can run before
  // the entry point returns. Past this line the client is set, because the request builders refuse
  // a handle without one.
  if (!req) return done(base::fail(req.error()));
  HttpClientPtr client = api.client;
  client->start(ctx, std::move(*req), nullptr,
                [api, topic, chatID, again = std::move(again), done = std::move(done)](base::Result<HttpResponse> resp) {
                  Json result;
                  Error err = resp ? decodeTelegramAnswer(api, *resp, &result) : resp.error();
                  // topic is set only when the entry point added one itself, and only then is
                  // again callable. A thread id chosen by the caller gets no second try: its error
                  // goes to done.
                  if (topic && isThreadNotFound(err)) {
                    if (api.topics) api.topics->forget(chatID, *topic);
                    return again();
                  }
                  if (err) return done(base::fail(err));
                  done(std::move(result));
                });
}

}  // namespace

void callTelegramAsync(const base::Ctx& ctx, const botAPI& api, std::string method, Json payload, CallDone done) {
  std::string chatID = base::idToString(base::member(payload, "chat_id"));
  std::optional<int64_t> topic;
  if (payload.is_object() && !payload.contains("message_thread_id")) topic = topicForCall(api, method, chatID);
  if (!topic) {
    auto req = telegramJSONRequest(api, method, payload);
    return transfer(ctx, api, std::move(req), std::nullopt, chatID, nullptr, std::move(done));
  }
  Json inTopic = payload;
  inTopic["message_thread_id"] = *topic;
  auto req = telegramJSONRequest(api, method, inTopic);
  // done is copied because transfer needs its own; just one of the two runs. The closure moves its
  // captures out, so it can be called only once.
  auto again = [ctx, api, method, payload = std::move(payload), done]() mutable {
    callTelegramAsync(ctx, withoutTopic(api), std::move(method), std::move(payload), std::move(done));
  };
  transfer(ctx, api, std::move(req), topic, chatID, std::move(again), std::move(done));
}

void uploadTelegramAsync(const base::Ctx& ctx, const botAPI& api, std::string method,
                         std::map<std::string, std::string> fields, std::string fileField, std::string filePath,
                         CallDone done) {
  auto chat = fields.find("chat_id");
  std::string chatID = chat == fields.end() ? std::string() : chat->second;
  std::optional<int64_t> topic;
  if (!fields.contains("message_thread_id")) topic = topicForCall(api, method, chatID);
  if (!topic) {
    auto req = telegramUploadRequest(api, method, fields, fileField, filePath);
    return transfer(ctx, api, std::move(req), std::nullopt, chatID, nullptr, std::move(done));
  }
  auto inTopic = fields;
  inTopic["message_thread_id"] = std::to_string(*topic);
  auto req = telegramUploadRequest(api, method, inTopic, fileField, filePath);
  // The second try reads the file again: on the engine's thread, as the
  // rare price of a topic that went away.
  auto again = [ctx, api, method, fields = std::move(fields), fileField, filePath, done]() mutable {
    uploadTelegramAsync(ctx, withoutTopic(api), std::move(method), std::move(fields), std::move(fileField),
                        std::move(filePath), std::move(done));
  };
  transfer(ctx, api, std::move(req), topic, chatID, std::move(again), std::move(done));
}

}  // namespace telegram
