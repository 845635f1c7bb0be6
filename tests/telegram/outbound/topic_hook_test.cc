#include "telegram/outbound/topic_hook.h"

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/temp_dir.h"
#include "telegram/outbound/api.h"
#include "telegram/topics.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BotRequest;
using testsupport::FakeBotApi;

constexpr const char* kForum = "-100";

// A strict fake whose chat -100 is a forum with topics 7 and 9, and a
// memory in which that chat last wrote in topic 7.
class TopicHookTest : public ::testing::Test {
 protected:
  TopicHookTest() {
    fake_.topics().makeForum(kForum, {7, 9});
    memory_->note(kForum, 7);
  }
  botAPI handle(std::optional<int64_t> thread, bool withMemory = true) const {
    botAPI api{client_, fake_.baseURL(), "1:T"};
    api.threadID = thread;
    if (withMemory) api.topics = memory_;
    return api;
  }
  // The thread of the last request of `method`; nullopt when it named none.
  std::optional<int64_t> lastThread(const std::string& method) const {
    auto r = fake_.last(method);
    if (!r) return -1;
    Json p = r->params();
    if (!p.contains("message_thread_id")) return std::nullopt;
    return base::toInt(p["message_thread_id"], -1);
  }

  FakeBotApi fake_;
  HttpClientPtr client_ = newHTTPClient(HttpClientOptions{});
  std::shared_ptr<topicMemory> memory_ = std::make_shared<topicMemory>();
  base::Ctx ctx_ = base::Context::background();
};

TEST_F(TopicHookTest, SendsCarryTheCallsTopicOthersNone) {
  struct Case {
    const char* name;
    std::string method;
    Json payload;
    std::optional<int64_t> explicitThread;
    bool memory;
    std::optional<int64_t> want;
  };
  Json text = {{"chat_id", kForum}, {"text", "hi"}};
  const std::vector<Case> cases = {
      {"latest topic", "sendMessage", text, std::nullopt, true, 7},
      {"chat id as a number", "sendMessage", {{"chat_id", -100}, {"text", "hi"}}, std::nullopt, true, 7},
      {"chat action", "sendChatAction", {{"chat_id", kForum}, {"action", "typing"}}, std::nullopt, true, 7},
      {"draft", "sendMessageDraft", {{"chat_id", kForum}, {"draft_id", 5}, {"text", "hi"}}, std::nullopt, true, 7},
      {"media by id", "sendPhoto", {{"chat_id", kForum}, {"photo", "AgAD"}}, std::nullopt, true, 7},
      {"media group", "sendMediaGroup", {{"chat_id", kForum}, {"media", Json::array()}}, std::nullopt, true, 7},
      {"explicit wins", "sendMessage", text, 9, true, 9},
      {"explicit General", "sendMessage", text, 1, true, std::nullopt},
      {"explicit none", "sendMessage", text, 0, true, std::nullopt},
      {"no memory", "sendMessage", text, std::nullopt, false, std::nullopt},
      {"another chat", "sendMessage", {{"chat_id", "-200"}, {"text", "hi"}}, std::nullopt, true, std::nullopt},
      {"thread already named", "sendMessage", {{"chat_id", kForum}, {"text", "hi"}, {"message_thread_id", 9}},
       std::nullopt, true, 9},
      {"edit", "editMessageText", {{"chat_id", kForum}, {"message_id", 3}, {"text", "edited"}}, std::nullopt, true,
       std::nullopt},
      {"delete", "deleteMessage", {{"chat_id", kForum}, {"message_id", 3}}, std::nullopt, true, std::nullopt},
      {"answer", "answerCallbackQuery", {{"callback_query_id", "q"}}, 9, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = callTelegramJSON(ctx_, handle(c.explicitThread, c.memory), c.method, c.payload, nullptr);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(lastThread(c.method), c.want);
  }
}

TEST_F(TopicHookTest, UploadsCarryTheTopicAsAField) {
  testsupport::TempDir dir;
  std::string path = dir.file("cat.jpg");
  std::ofstream(path) << "JPEG";
  Json result;
  base::Error err = callTelegramMultipart(ctx_, handle(std::nullopt), "sendPhoto", {{"chat_id", kForum}}, "photo",
                                          path, &result);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(fake_.last("sendPhoto")->fields.at("message_thread_id"), "7");
  EXPECT_EQ(result["message_thread_id"], 7);
}

TEST_F(TopicHookTest, AGoneTopicIsTriedOnceMoreWithoutItAndForgotten) {
  testsupport::TempDir dir;
  std::string path = dir.file("cat.jpg");
  std::ofstream(path) << "JPEG";
  struct Case {
    const char* name;
    std::function<base::Error(const botAPI&)> call;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"json",
       [&](const botAPI& api) { return callTelegramJSON(ctx_, api, "sendMessage", {{"chat_id", kForum}, {"text", "x"}}, nullptr); },
       "sendMessage"},
      {"upload",
       [&](const botAPI& api) {
         return callTelegramMultipart(ctx_, api, "sendDocument", {{"chat_id", kForum}}, "document", path, nullptr);
       },
       "sendDocument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_->note(kForum, 7);
    fake_.topics().deleteTopic(kForum, 7);
    fake_.clearRequests();
    base::Error err = c.call(handle(std::nullopt));
    EXPECT_FALSE(err) << err.message();
    auto tries = fake_.requests(c.method);
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(testsupport::threadOf(tries[0]), 7);
    EXPECT_FALSE(tries[1].params().contains("message_thread_id"));
    EXPECT_EQ(memory_->latest(kForum), 0);
    fake_.topics().addTopic(kForum, 7);
  }
}

TEST_F(TopicHookTest, OtherFailuresAreNotRetried) {
  fake_.enqueue("sendMessage", testsupport::BotReply::apiError(400, "Bad Request: chat not found"));
  base::Error err = callTelegramJSON(ctx_, handle(std::nullopt), "sendMessage", {{"chat_id", kForum}, {"text", "x"}},
                                     nullptr);
  EXPECT_NE(err.message().find("chat not found"), std::string::npos);
  EXPECT_EQ(fake_.requests("sendMessage").size(), 1u);
  EXPECT_EQ(memory_->latest(kForum), 7);

  // A refusal on the second try as well ends there.
  fake_.clearRequests();
  fake_.enqueue("sendMessage", testsupport::BotReply::apiError(400, testsupport::kThreadNotFound));
  fake_.enqueue("sendMessage", testsupport::BotReply::apiError(400, testsupport::kThreadNotFound));
  err = callTelegramJSON(ctx_, handle(9), "sendMessage", {{"chat_id", kForum}, {"text", "x"}}, nullptr);
  EXPECT_TRUE(isThreadNotFound(err)) << err.message();
  EXPECT_EQ(fake_.requests("sendMessage").size(), 2u);
}

}  // namespace
}  // namespace telegram
