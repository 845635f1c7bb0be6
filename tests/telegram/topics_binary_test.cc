// Forum topics through the real binary: the fake host and the fake Bot API,
// whose chat -100 is a forum with topics 7 and 9 (strict: a thread it does
// not know is refused with "message thread not found").
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/fake_topics.h"
#include "support/host_model.h"
#include "support/plugin_rig.h"
#include "support/temp_dir.h"

namespace telegram {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testsupport::BotRequest;
using testsupport::eventually;
using testsupport::FakeHost;
using testsupport::HostModel;
using testsupport::threadOf;
using testsupport::topicMessage;

constexpr int64_t kForum = -100;
constexpr int64_t kGroup = -200;
constexpr int64_t kPrivate = 4242;
constexpr const char* kChain = "chain-alpha-0001";
// The chain each chat is bound to (a live stream goes to one chat).
const std::vector<std::pair<int64_t, std::string>> kBindings = {
    {kForum, kChain}, {kGroup, "chain-beta-0002"}, {kPrivate, "chain-gamma-0003"}};

class ForumEnv {
 public:
  ForumEnv() {
    model->addChain({.id = kChain, .alias = "Research"});
    model->addChain({.id = "chain-beta-0002"});
    model->addChain({.id = "chain-gamma-0003"});
    model->addChain({.id = "main-chain", .isMain = true});
    for (const auto& [chat, chain] : kBindings) model->bind(std::to_string(chat), chain);
    api.topics().makeForum(std::to_string(kForum), {7, 9});
    host = FakeHost::spawnBinary({"TELEGRAM_BOT_TEST_STREAM_TIMING=100,60000,60000"});
    host->attach(model);
    EXPECT_TRUE(host->waitForRequest("system.hello"));
    auto r = host->load(testsupport::rigConfig(api, dir, Json::object(), 0));
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(host->waitForStderr("telegram.perception.started"));
  }
  ~ForumEnv() {
    host->closeInput();
    EXPECT_EQ(host->waitExit(15s), 0);
    EXPECT_EQ(host->stderrText().find(testsupport::kRigToken), std::string::npos);
  }

  // A user's message; waits until the plugin handed it to the host.
  void write(int64_t chat, const std::string& text, int64_t topic, bool forum = false) {
    size_t before = host->requests("perception.emit").size();
    api.pushUpdate({{"message", topicMessage(chat, ++messageID_, text, topic, forum)}});
    ASSERT_TRUE(host->waitForRequest("perception.emit", before + 1));
  }
  // A command; waits until its message was deleted (the command was handled).
  void command(int64_t chat, const std::string& text, int64_t topic) {
    size_t before = api.requests("deleteMessage").size();
    api.pushUpdate({{"message", topicMessage(chat, ++messageID_, text, topic, true)}});
    ASSERT_TRUE(api.waitForRequests("deleteMessage", before + 1));
  }
  // A transmission into `chat`; the send result.
  Json transmit(int64_t chat, const std::string& text, const Json& metadata = Json::object()) {
    Json params = {{"target", {{"platform", "telegram"}, {"platform_chat_id", std::to_string(chat)}}},
                   {"message", {{"parts", {{{"type", "text"}, {"text", text}}}}, {"metadata", metadata}}}};
    auto reply = host->call("transmission.send", params);
    EXPECT_FALSE(reply.err) << reply.err.message();
    return reply.envelope && reply.envelope->result ? *reply.envelope->result : Json();
  }
  // The requests of `method` into `chat` whose text (or action) holds `needle`.
  std::vector<BotRequest> into(const std::string& method, int64_t chat, const std::string& needle = "") const {
    std::vector<BotRequest> out;
    for (auto& r : api.requests(method)) {
      Json p = r.params();
      std::string text = base::toString(base::member(p, method == "sendChatAction" ? "action" : "text"));
      if (base::toString(p["chat_id"]) == std::to_string(chat) && text.find(needle) != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }
  // Waits for a request as into() finds it; the latest one.
  BotRequest await(const std::string& method, int64_t chat, const std::string& needle = "") const {
    EXPECT_TRUE(eventually([&] { return !into(method, chat, needle).empty(); })) << method << " " << needle;
    auto found = into(method, chat, needle);
    return found.empty() ? BotRequest{} : found.back();
  }

  testsupport::FakeBotApi api;
  testsupport::TempDir dir;
  std::shared_ptr<HostModel> model = HostModel::make();
  std::unique_ptr<FakeHost> host;

 private:
  int64_t messageID_ = 100;
};

bool hasThread(const BotRequest& r) { return r.params().contains("message_thread_id"); }

TEST(TopicsBinaryTest, EverythingAnsweringATopicLandsInIt) {
  ForumEnv env;
  env.write(kForum, "what is new?", 7);
  EXPECT_EQ(threadOf(env.await("sendChatAction", kForum, "typing")), 7);

  Json sent = env.transmit(kForum, "the echo");
  EXPECT_EQ(base::member(sent, "success"), true) << sent;
  EXPECT_EQ(threadOf(env.await("sendMessage", kForum, "the echo")), 7);

  env.model->publish("brain.llm.stream", {{"chain_id", kChain}, {"content", "streamed answer"}, {"done", true}});
  EXPECT_EQ(threadOf(env.await("sendMessage", kForum, "streamed answer")), 7);

  env.command(kForum, "/chain", 7);
  EXPECT_EQ(threadOf(env.await("sendMessage", kForum, "当前绑定")), 7);

  // A press on a message of topic 9 answers there, though the chat last
  // wrote in topic 7.
  Json chat = {{"id", kForum}, {"type", "supergroup"}, {"is_forum", true}};
  env.api.pushUpdate({{"callback_query",
                       {{"id", "cbq-topic"},
                        {"from", {{"id", 42}, {"is_bot", false}, {"first_name", "Alice"}}},
                        {"chat_instance", "ci"},
                        {"message", {{"message_id", 0}, {"chat", chat}, {"date", 0},
                                     {"message_thread_id", 9}, {"is_topic_message", true}}},
                        {"data", "switch:chain-beta-0002"}}}});
  EXPECT_EQ(threadOf(env.await("sendMessage", kForum, "已切换到")), 9);
  ASSERT_TRUE(env.api.waitForRequests("answerCallbackQuery", 1));
  EXPECT_FALSE(hasThread(*env.api.last("answerCallbackQuery")));

  // Edits and deletes address a message id only.
  for (const char* method : {"editMessageText", "deleteMessage"}) {
    for (const auto& r : env.api.requests(method)) EXPECT_FALSE(hasThread(r)) << method;
  }
}

TEST(TopicsBinaryTest, MetadataThreadWinsOverTheChatsLatestTopic) {
  ForumEnv env;
  env.write(kForum, "hello from 7", 7);
  struct Case {
    Json threadID;  // the metadata's "thread_id"; null: absent
    int64_t want;   // 0: no thread at all
  };
  const std::vector<Case> cases = {
      {Json(9), 9}, {Json("9"), 9}, {Json("1"), 0}, {Json(1), 0}, {Json(0), 0},
      {Json(""), 7}, {Json("nine"), 7}, {Json(-9), 7}, {Json(), 7},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threadID.dump());
    std::string text = "answer " + std::to_string(++n) + ".";
    Json meta = c.threadID.is_null() ? Json::object() : Json{{"thread_id", c.threadID}};
    EXPECT_EQ(base::member(env.transmit(kForum, text, meta), "success"), true);
    auto sent = env.into("sendMessage", kForum, text);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hasThread(sent[0]), c.want != 0);
    EXPECT_EQ(threadOf(sent[0]), c.want);
  }
}

TEST(TopicsBinaryTest, GeneralAndTopiclessChatsCarryNoThread) {
  ForumEnv env;
  struct Case {
    int64_t chat;
    bool forum;
  };
  for (const Case& c : {Case{kForum, true}, Case{kGroup, false}, Case{kPrivate, false}}) {
    SCOPED_TRACE(c.chat);
    env.write(c.chat, "plain message", 0, c.forum);
    env.await("sendChatAction", c.chat, "typing");
    EXPECT_EQ(base::member(env.transmit(c.chat, "plain answer"), "success"), true);
    env.await("sendMessage", c.chat, "plain answer");
  }
  for (const auto& [chat, chain] : kBindings) {
    env.model->publish("brain.llm.stream", {{"chain_id", chain}, {"content", "live to " + chain}, {"done", true}});
    env.await("sendMessage", chat, "live to " + chain);
  }
  for (const auto& r : env.api.requests()) EXPECT_FALSE(hasThread(r)) << r.method << " " << r.body;
}

TEST(TopicsBinaryTest, ADeletedTopicIsRetriedWithoutIt) {
  ForumEnv env;
  env.write(kForum, "in topic 7", 7);
  EXPECT_EQ(threadOf(env.await("sendChatAction", kForum, "typing")), 7);
  env.api.topics().deleteTopic(std::to_string(kForum), 7);

  // The chat's latest topic is gone: the answer lands in General. (The
  // typing loop may meet the refusal first; then the answer goes there at
  // once.)
  EXPECT_EQ(base::member(env.transmit(kForum, "first answer"), "success"), true);
  auto tries = env.into("sendMessage", kForum, "first answer");
  ASSERT_GE(tries.size(), 1u);
  ASSERT_LE(tries.size(), 2u);
  EXPECT_EQ(threadOf(tries.front()), tries.size() == 2 ? 7 : 0);
  EXPECT_FALSE(hasThread(tries.back()));

  // A gone topic that the metadata names is tried, then left out.
  EXPECT_EQ(base::member(env.transmit(kForum, "second answer", {{"thread_id", 7}}), "success"), true);
  tries = env.into("sendMessage", kForum, "second answer");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(threadOf(tries[0]), 7);
  EXPECT_FALSE(hasThread(tries[1]));

  // The topic is forgotten: later answers and typing go to General at once.
  EXPECT_EQ(base::member(env.transmit(kForum, "third answer"), "success"), true);
  tries = env.into("sendMessage", kForum, "third answer");
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_FALSE(hasThread(tries[0]));
}

}  // namespace
}  // namespace telegram
