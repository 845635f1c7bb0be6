/*
 * Checks how a topic's thread id is read from an incoming message or from metadata, and how the
 * latest one is remembered per chat. For messages and the memory, 0 means General or no topic.
 * Metadata without a usable id gives nullopt instead, which keeps an explicit 0 apart from an
 * absent one. The memory is filled by noteUpdate from a whole update or by note directly, and
 * latest reads it back.
 */
#include "telegram/topics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;

using testsupport::parse;

TEST(TopicOfMessageTest, OnlyForumTopicsOtherThanGeneralCount) {
  struct Case {
    const char* name;
    const char* message;
    int64_t want;
  };
  // Either the message's topic flag or the chat's forum flag is enough to accept the thread id.
  // With neither, the id belongs to a plain reply thread and gives 0. Values of the wrong JSON
  // type do not count, so "yes", "7" and 1 are not read as flags or ids.
  const std::vector<Case> cases = {
      {"topic message", R"({"chat":{"id":-1,"is_forum":true},"message_thread_id":7,"is_topic_message":true})", 7},
      {"flag only", R"({"chat":{"id":-1},"message_thread_id":7,"is_topic_message":true})", 7},
      {"forum chat only", R"({"chat":{"id":-1,"is_forum":true},"message_thread_id":7})", 7},
      {"General of a forum", R"({"chat":{"id":-1,"is_forum":true}})", 0},
      {"thread 1", R"({"chat":{"id":-1,"is_forum":true},"message_thread_id":1,"is_topic_message":true})", 0},
      {"reply thread of an ordinary group", R"({"chat":{"id":-1},"message_thread_id":5})", 0},
      {"flag false", R"({"chat":{"id":-1,"is_forum":false},"message_thread_id":5,"is_topic_message":false})", 0},
      {"thread as text", R"({"chat":{"id":-1,"is_forum":"yes"},"message_thread_id":"7","is_topic_message":1})", 0},
      {"no object", R"([7])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(topicOfMessage(parse(c.message)), c.want);
  }
}

TEST(TopicOfMetadataTest, NumberOrDecimalText) {
  struct Case {
    const char* metadata;
    std::optional<int64_t> want;
  };
  // A whole number of zero or more is accepted, as a JSON number (9.0 is 9) or as text made of
  // digits alone. Values beyond int64_t give nullopt. Thread 1 stays 1 here, while topicOfMessage
  // turns it into 0.
  const std::vector<Case> cases = {
      {R"({"thread_id":9})", 9},          {R"({"thread_id":"9"})", 9},
      {R"({"thread_id":9.0})", 9},        {R"({"thread_id":"0"})", 0},
      {R"({"thread_id":1})", 1},          {R"({"thread_id":""})", std::nullopt},
      {R"({"thread_id":"9a"})", std::nullopt},  {R"({"thread_id":" 9"})", std::nullopt},
      {R"({"thread_id":"-9"})", std::nullopt},  {R"({"thread_id":-9})", std::nullopt},
      {R"({"thread_id":9.5})", std::nullopt},   {R"({"thread_id":1e300})", std::nullopt},
      {R"({"thread_id":"99999999999999999999"})", std::nullopt},
      {R"({"thread_id":null})", std::nullopt},  {R"({"thread_id":[9]})", std::nullopt},
      {R"({})", std::nullopt},            {R"("thread_id")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    EXPECT_EQ(topicOfMetadata(parse(c.metadata)), c.want);
  }
}

TEST(TopicMemoryTest, RemembersTheLatestIncomingMessagesTopic) {
  topicMemory m;
  m.noteUpdate(parse(R"({"message":{"chat":{"id":-100,"is_forum":true},"message_thread_id":7,"is_topic_message":true}})"));
  EXPECT_EQ(m.latest("-100"), 7);
  // The message under a pressed button counts, as do edits and channel posts.
  m.noteUpdate(parse(R"({"callback_query":{"id":"q","message":{"chat":{"id":-100},"message_thread_id":9,
                          "is_topic_message":true}}})"));
  EXPECT_EQ(m.latest("-100"), 9);
  m.noteUpdate(parse(R"({"edited_message":{"chat":{"id":-100},"message_thread_id":3,"is_topic_message":true}})"));
  EXPECT_EQ(m.latest("-100"), 3);
  // A message in General drops the chat's entry.
  m.noteUpdate(parse(R"({"message":{"chat":{"id":-100,"is_forum":true}}})"));
  EXPECT_EQ(m.latest("-100"), 0);
  // latest also gives 0 for an unknown chat, so only the size shows that the entry was removed and
  // not kept with a 0.
  EXPECT_EQ(m.size(), 0u);
  // Nothing to note: no chat, no message, junk.
  for (const char* u : {R"({"message":{"message_thread_id":7,"is_topic_message":true}})", R"({"poll":{}})", R"(7)"}) {
    m.noteUpdate(parse(u));
  }
  EXPECT_EQ(m.size(), 0u);
}

TEST(TopicMemoryTest, ForgetsOnlyTheTopicThatIsGone) {
  topicMemory m;
  m.note("-100", 7);
  m.forget("-100", 9);  // a newer topic than the refused one stays
  EXPECT_EQ(m.latest("-100"), 7);
  m.forget("-100", 7);
  EXPECT_EQ(m.latest("-100"), 0);
}

TEST(TopicMemoryTest, BoundedDroppingTheChatHeardFromLeastRecently) {
  // Noting "a" again must renew its place as well as its topic; otherwise "d" would push out "a",
  // the first one noted.
  topicMemory small(3);
  for (const char* chat : {"a", "b", "c"}) small.note(chat, 7);
  small.note("a", 8);  // heard from again: "b" is now the oldest
  small.note("d", 9);
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small.latest("b"), 0);
  EXPECT_EQ(small.latest("a"), 8);
  EXPECT_EQ(small.latest("c"), 7);
  EXPECT_EQ(small.latest("d"), 9);

  topicMemory m;
  const int chats = static_cast<int>(topicMemory::kDefaultCapacity) + 500;
  // The topics run from 2 to 51, so a 0 from latest can only mean that the chat was dropped. With
  // 500 chats too many, the first 500 go, starting with -1000.
  for (int i = 0; i < chats; ++i) m.note(std::to_string(-1000 - i), 2 + i % 50);
  EXPECT_EQ(m.size(), topicMemory::kDefaultCapacity);
  EXPECT_EQ(m.latest("-1000"), 0);
  EXPECT_EQ(m.latest(std::to_string(-1000 - (chats - 1))), 2 + (chats - 1) % 50);
}

}  // namespace
}  // namespace telegram
