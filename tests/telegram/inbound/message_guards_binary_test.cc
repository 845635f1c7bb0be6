// Through the binary: other bots' messages, edits that change nothing,
// replies and kinds without a part of their own, as the host receives them.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_host.h"
#include "support/plugin_rig.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BinaryRig;
using testsupport::eventually;
using testsupport::parse;
using namespace std::chrono_literals;

// The sign of the chat id picks the chat type: -100 gives a supergroup, 5 a private chat. fromBot
// switches sender id, is_bot and first name together, so a bot message never carries Ann's id 7.
Json message(int64_t chat, int64_t id, const std::string& text, bool fromBot = false) {
  return {{"message_id", id},
          {"date", 1700000000},
          {"text", text},
          {"chat", {{"id", chat}, {"type", chat < 0 ? "supergroup" : "private"}}},
          {"from", {{"id", fromBot ? 900 : 7}, {"is_bot", fromBot}, {"first_name", fromBot ? "Other" : "Ann"}}}};
}

// The emitted records' texts, in order.
std::vector<std::string> texts(const BinaryRig& rig) {
  std::vector<std::string> out;
  for (const auto& m : rig.emitted()) out.push_back(base::toString(m["text"]));
  return out;
}

// chat_id is compared as text, so callers pass "-100" and not a number. Each comparison adds 0 or
// 1 to the count.
size_t sendsInto(const BinaryRig& rig, const std::string& chat) {
  size_t n = 0;
  for (const auto& r : rig.api.requests("sendMessage")) n += base::toString(r.params()["chat_id"]) == chat;
  return n;
}

// Counts occurrences of the needle, not lines: two on one line count twice. A needle should
// therefore be something a log line holds once, such as the event name.
size_t linesOf(const BinaryRig& rig, const std::string& needle) {
  std::string log = rig.host->stderrText();
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

TEST(MessageGuardsBinaryTest, OtherBotsAreIgnoredUnlessAccepted) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "ignored");
    BinaryRig rig;
    rig.start({}, accept ? Json{{"accept_bot_messages", true}} : Json::object());
    rig.api.pushUpdate({{"message", message(-100, 1, "hello from a bot", true)}});
    rig.api.pushUpdate({{"message", message(-100, 2, "/help", true)}});
    rig.api.pushUpdate({{"edited_message", message(-100, 3, "edited by a bot", true)}});
    // The person's message goes last as a marker. Once its text is the newest record, the three
    // bot updates before it have had their turn, so the zero counts below mean "ignored" and not
    // "not yet handled".
    rig.api.pushUpdate({{"message", message(-100, 4, "a person")}});
    // back() on an empty vector is undefined, so the emptiness test has to come first.
    ASSERT_TRUE(eventually([&] { return !texts(rig).empty() && texts(rig).back() == "a person"; }));
    if (accept) {
      // The command is answered in its place; the rest reach the host.
      EXPECT_EQ(texts(rig), (std::vector<std::string>{"hello from a bot", "edited by a bot", "a person"}));
      // Only a lower bound, so the test does not depend on how many messages the /help answer
      // takes.
      EXPECT_GE(sendsInto(rig, "-100"), 1u);
      EXPECT_EQ(linesOf(rig, "telegram.bot_message_ignored"), 0u);
    } else {
      EXPECT_EQ(texts(rig), (std::vector<std::string>{"a person"}));
      EXPECT_EQ(sendsInto(rig, "-100"), 0u) << "a bot's command was answered";
      // One line for the chat, however many of its bots' messages.
      EXPECT_EQ(linesOf(rig, "INFO telegram.bot_message_ignored"), 1u);
      EXPECT_EQ(linesOf(rig, "telegram.bot_message_ignored component=plugin.telegram-bot mode=external chat_id=-100"), 1u);
    }
  }
}

TEST(MessageGuardsBinaryTest, AnEditThatChangesNothingRunsNothing) {
  BinaryRig rig;
  rig.start();
  rig.api.pushUpdate({{"message", message(-100, 10, "/switch")}});
  ASSERT_TRUE(eventually([&] { return sendsInto(rig, "-100") >= 1; }));
  // The baseline for the equality check at the end: one more answer after the edit would raise the
  // count above it.
  size_t answers = sendsInto(rig, "-100");
  Json metadataOnly = message(-100, 10, "/switch");
  metadataOnly["edit_date"] = 1700000100;
  // The edit differs from the first version in its date and in an empty keyboard; chat, id and
  // text stay the same.
  metadataOnly["reply_markup"] = {{"inline_keyboard", Json::array()}};
  rig.api.pushUpdate({{"edited_message", metadataOnly}});
  // A text message and its metadata-only edit, then a real edit of it.
  rig.api.pushUpdate({{"message", message(-100, 11, "plain")}});
  Json same = message(-100, 11, "plain");
  same["edit_date"] = 1700000200;
  rig.api.pushUpdate({{"edited_message", same}});
  Json changed = message(-100, 11, "plain, corrected");
  changed["edit_date"] = 1700000300;
  rig.api.pushUpdate({{"edited_message", changed}});
  ASSERT_TRUE(eventually([&] { return texts(rig).size() >= 2; }));
  // An answer that must not come cannot be waited for, so a late one gets 300 ms to show up before
  // the counts are compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(texts(rig), (std::vector<std::string>{"plain", "plain, corrected"}));
  EXPECT_EQ(sendsInto(rig, "-100"), answers) << "the unchanged edit ran /switch again";
  // One line for the /switch edit and one for the "plain" edit; the corrected text must not add a
  // third.
  EXPECT_EQ(linesOf(rig, "INFO telegram.edit_unchanged"), 2u);
  // The uid ends in the edit date of the corrected version, which keeps it apart from the uid of
  // the first version of message 11.
  EXPECT_EQ(rig.emitted().back()["message_uid"], "telegram:-100:11:edited:1700000300");
}

TEST(MessageGuardsBinaryTest, RepliesQuotesPollsAndUnreadKinds) {
  BinaryRig rig;
  rig.start();
  Json reply = message(5, 20, "I agree");
  reply["reply_to_message"] = {{"message_id", 19}, {"text", "Shall we meet at noon?"},
                               {"from", {{"id", 8}, {"is_bot", false}, {"first_name", "Bea"}, {"username", "bea"}}}};
  // "at noon" starts at offset 14 of the replied text: "Shall " takes 6 characters, "we " 3 and
  // "meet " 5.
  reply["quote"] = {{"text", "at noon"}, {"position", 14}};
  rig.api.pushUpdate({{"message", reply}});
  Json poll = message(5, 21, "");
  // The helper always writes a text member, so it is removed to get a message that has none at
  // all, not an empty one.
  poll.erase("text");
  poll["poll"] = {{"id", "1"}, {"question", "Where?"}, {"options", {{{"text", "Park"}, {"voter_count", 0}}, {{"text", "Cafe"}, {"voter_count", 0}}}}};
  rig.api.pushUpdate({{"message", poll}});
  Json story = message(5, 22, "");
  story.erase("text");
  story["story"] = {{"chat", {{"id", 3}}}, {"id", 4}};
  rig.api.pushUpdate({{"message", story}});
  ASSERT_TRUE(eventually([&] { return rig.emitted().size() >= 3; }));
  auto got = rig.emitted();
  EXPECT_EQ(got[0]["reply_to"], "19");
  EXPECT_EQ(got[0]["reply_to_text"], "Shall we meet at noon?");
  EXPECT_EQ(got[0]["reply_to_quote"], "at noon");
  // The sender has both a first name and a username; the username wins.
  EXPECT_EQ(got[0]["reply_to_from"], "bea");
  EXPECT_EQ(got[1]["content"], parse(R"({"parts":[{"type":"poll","question":"Where?","options":["Park","Cafe"]}]})"));
  EXPECT_EQ(got[1]["type"], "poll");
  EXPECT_EQ(got[2]["content"], parse(R"({"parts":[{"type":"unsupported","kind":"story"}]})"));
  // A message that answers nothing lacks the reply member altogether, instead of carrying it
  // empty.
  EXPECT_FALSE(got[2].contains("reply_to_text"));
}

}  // namespace
}  // namespace telegram
