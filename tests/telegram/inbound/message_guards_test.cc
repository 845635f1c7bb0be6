#include "telegram/inbound/message_guards.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::parse;

Json msg(const std::string& extra) {
  Json m = parse(R"({"message_id":7,"chat":{"id":-5},"date":1,"text":"/switch 2"})");
  m.update(parse(extra));
  return m;
}

TEST(MessageGuardsTest, EditsThatChangeNothingSeenAreUnchanged) {
  struct Case {
    const char* name;
    const char* edit;  // merged into the first version
    bool unchanged;
  };
  const Case cases[] = {
      {"only the edit date", R"({"edit_date":5})", true},
      {"a keyboard and entities", R"({"edit_date":5,"reply_markup":{},"entities":[{"type":"bold","offset":0,"length":3}]})",
       true},
      {"new text", R"({"text":"/switch 3"})", false},
      {"a caption added", R"({"caption":"c"})", false},
      {"text as a number", R"({"text":2})", false},
      {"another photo", R"({"photo":[{"file_id":"a","file_unique_id":"u2"}]})", false},
      {"a moved live location", R"({"location":{"latitude":1,"longitude":2}})", false},
  };
  for (const auto& c : cases) {
    messageGuards g;
    EXPECT_FALSE(g.unchangedEdit(msg("{}"), false)) << c.name;
    EXPECT_EQ(g.unchangedEdit(msg(c.edit), true), c.unchanged) << c.name;
  }
}

TEST(MessageGuardsTest, RemembersTheLatestVersionOfRecentMessages) {
  messageGuards g;
  // Not seen before: handled as an edit always was.
  EXPECT_FALSE(g.unchangedEdit(msg(R"({"edit_date":5})"), true));
  EXPECT_TRUE(g.unchangedEdit(msg(R"({"edit_date":6})"), true));
  // The latest version counts: back to an older text is a change.
  EXPECT_FALSE(g.unchangedEdit(msg(R"({"text":"b"})"), true));
  EXPECT_FALSE(g.unchangedEdit(msg("{}"), true));
  // The same photo in other sizes is the same content.
  EXPECT_FALSE(g.unchangedEdit(msg(R"({"photo":[{"file_id":"x1","file_unique_id":"u"}]})"), true));
  EXPECT_TRUE(g.unchangedEdit(msg(R"({"photo":[{"file_id":"x2","file_unique_id":"u"}],"edit_date":9})"), true));
  // Messages without a chat or an id are never remembered.
  EXPECT_FALSE(g.unchangedEdit(parse(R"({"message_id":7,"text":"x"})"), true));
  EXPECT_FALSE(g.unchangedEdit(parse(R"({"message_id":7,"text":"x"})"), true));

  // An update that was not handled forgets its version: it comes again and
  // is handled, not taken for a repeat.
  messageGuards f;
  EXPECT_FALSE(f.unchangedEdit(msg(R"({"text":"x"})"), true));
  f.forget(messageGuards::keyOf(msg("{}")));
  EXPECT_FALSE(f.unchangedEdit(msg(R"({"text":"x"})"), true));
  EXPECT_TRUE(f.unchangedEdit(msg(R"({"text":"x"})"), true));
  f.forget(std::nullopt);

  // Least recently seen go first once the table is full.
  messageGuards h;
  auto nth = [](int i) { return parse(R"({"chat":{"id":1},"text":"t","message_id":)" + std::to_string(i) + "}"); };
  for (int i = 1; i <= static_cast<int>(kRememberedVersions); ++i) h.unchangedEdit(nth(i), false);
  EXPECT_TRUE(h.unchangedEdit(nth(1), true));  // seen again: now the newest
  h.unchangedEdit(nth(100000), false);         // pushes out message 2
  EXPECT_FALSE(h.unchangedEdit(nth(2), true));
  EXPECT_TRUE(h.unchangedEdit(nth(1), true));
}

TEST(MessageGuardsTest, BotSendersAndTheirLogLine) {
  EXPECT_TRUE(sentByBot(parse(R"({"from":{"id":1,"is_bot":true}})")));
  EXPECT_FALSE(sentByBot(parse(R"({"from":{"id":1,"is_bot":false}})")));
  EXPECT_FALSE(sentByBot(parse(R"({"from":{"id":1,"is_bot":"true"}})")));
  EXPECT_FALSE(sentByBot(parse(R"({"sender_chat":{"id":1}})")));

  messageGuards g;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(g.botLogDue("-1", t0));
  EXPECT_FALSE(g.botLogDue("-1", t0 + std::chrono::minutes(59)));
  EXPECT_TRUE(g.botLogDue("-2", t0 + std::chrono::minutes(59)));
  EXPECT_TRUE(g.botLogDue("-1", t0 + std::chrono::minutes(61)));
}

}  // namespace
}  // namespace telegram
