// Status reactions: the mark table's bounds, then the real binary against
// the fake Bot API: 👀 once the host took a message, off again after an
// answer into its chat or after the mark's age, nothing with the switch off
// or after a failed emission, and a chat that refuses reactions left alone.
#include "telegram/outbound/status_reactions.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/plugin_rig.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BinaryRig;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::FakeHost;
using testsupport::HostAnswer;
using testsupport::HostHandler;
using testsupport::eventually;
using testsupport::parse;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- the mark table ---

TEST(StatusMarkTableTest, KeepsTheLatestMarksOfTheMostRecentlyMarkedChats) {
  statusMarkTable t(3, 2, 4);  // answers take 3, a chat keeps 4, 2 chats
  auto at = Clock::now();
  std::vector<statusMarkTable::mark> evicted;
  auto ids = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& m : evicted) out.emplace_back(m.chatID, m.messageID);
    evicted.clear();
    return out;
  };
  using Marks = std::vector<std::pair<std::string, int64_t>>;
  for (int64_t id = 1; id <= 4; ++id) EXPECT_TRUE(t.add("a", id, at, &evicted));
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(t.add("a", 5, at, &evicted));  // one past what a chat keeps: the oldest comes off
  EXPECT_EQ(ids(), (Marks{{"a", 1}}));
  EXPECT_FALSE(t.add("a", 5, at, &evicted));  // marked already: nothing to send
  EXPECT_TRUE(t.add("b", 1, at, &evicted));
  EXPECT_TRUE(t.add("a", 6, at, &evicted));  // "a" is the most recent again
  EXPECT_EQ(ids(), (Marks{{"a", 2}}));
  EXPECT_TRUE(t.add("c", 1, at, &evicted));  // a third chat drops the least recent, "b", whose marks come off
  EXPECT_EQ(ids(), (Marks{{"b", 1}}));
  EXPECT_EQ(t.chats(), 2u);
  EXPECT_TRUE(t.take("b").empty());
  EXPECT_EQ(t.take("a"), (std::vector<int64_t>{4, 5, 6}));  // the latest three
  EXPECT_EQ(t.oldest(), at);                                // 3 waits for its age
  EXPECT_EQ(t.take("a"), (std::vector<int64_t>{3}));
  EXPECT_TRUE(t.take("a").empty());
  t.drop("c", 1);
  EXPECT_EQ(t.chats(), 0u);
}

TEST(StatusMarkTableTest, TakesMarksByAgeAndForgetsRefusingChats) {
  statusMarkTable t;
  auto t0 = Clock::now();
  ASSERT_TRUE(t.add("a", 1, t0));
  ASSERT_TRUE(t.add("b", 2, t0 + 1s));
  ASSERT_TRUE(t.add("a", 3, t0 + 2s));
  EXPECT_EQ(t.oldest(), t0);
  auto due = t.takeMadeBy(t0 + 1s);
  ASSERT_EQ(due.size(), 2u);
  std::set<std::pair<std::string, int64_t>> got;
  for (const auto& m : due) got.insert({m.chatID, m.messageID});
  EXPECT_EQ(got, (std::set<std::pair<std::string, int64_t>>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(t.oldest(), t0 + 2s);
  EXPECT_EQ(t.chats(), 1u);

  EXPECT_TRUE(t.refuse("a"));
  EXPECT_FALSE(t.refuse("a"));  // once
  EXPECT_TRUE(t.take("a").empty());
  EXPECT_FALSE(t.add("a", 4, t0));
  EXPECT_TRUE(t.refuses("a"));
  EXPECT_FALSE(t.oldest());
}

// --- the real binary ---

Json reactionUpdate(int64_t chat, int64_t messageID, const std::string& text) {
  return {{"message", {{"message_id", messageID}, {"date", 1700000000}, {"text", text},
                       {"chat", {{"id", chat}, {"type", chat < 0 ? "group" : "private"}}},
                       {"from", {{"id", 7}, {"first_name", "Ann"}}}}}};
}

Json answerParams(const std::string& chat, const std::string& text) {
  return {{"target", {{"platform", "telegram"}, {"platform_chat_id", chat}}},
          {"message", {{"parts", {{{"type", "text"}, {"text", text}}}}}}};
}

// One setMessageReaction as Telegram saw it; `emoji` empty for a clear.
struct SeenReaction {
  std::string chat;
  int64_t messageID = 0;
  std::string emoji;
  bool operator==(const SeenReaction&) const = default;
};

void PrintTo(const SeenReaction& r, std::ostream* os) { *os << r.chat << ":" << r.messageID << ":" << r.emoji; }

std::vector<SeenReaction> reactionsSeen(const testsupport::FakeBotApi& api, const std::string& chat = "") {
  std::vector<SeenReaction> out;
  for (const auto& r : api.requests("setMessageReaction")) {
    Json p = r.params();
    SeenReaction got{base::toString(p["chat_id"]), base::toInt64(p["message_id"]), ""};
    if (p["reaction"].is_array() && !p["reaction"].empty()) got.emoji = base::toString(p["reaction"][0]["emoji"]);
    if (chat.empty() || got.chat == chat) out.push_back(got);
  }
  return out;
}

// Starts the binary with "status_reactions" set to `on` and `env` (test
// knobs) in its environment.
void startReacting(BinaryRig& rig, bool on, std::map<std::string, HostHandler> handlers = {},
           const std::vector<std::string>& env = {}) {
  rig.host = FakeHost::spawnBinary(env, std::move(handlers));
  ASSERT_TRUE(rig.host);
  rig.host->attach(rig.model);
  ASSERT_TRUE(rig.host->waitForRequest("system.hello"));
  auto r = rig.host->load(testsupport::rigConfig(rig.api, rig.dir, {{"status_reactions", on}}, 1));
  ASSERT_FALSE(r.err) << r.err.message();
}

void answerChat(BinaryRig& rig, const std::string& chat) {
  auto r = rig.host->call("transmission.send", answerParams(chat, "done"));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.envelope && r.envelope->result);
  EXPECT_EQ(base::member(*r.envelope->result, "success"), true) << r.envelope->result->dump();
}

bool waitForReactionCount(const BinaryRig& rig, size_t n) {
  return eventually([&] { return reactionsSeen(rig.api).size() >= n; });
}

// Both forms of handling mark: plain texts (emitted without waiting) and a
// photo (downloaded first, emitted by the waiting form).
TEST(StatusReactionsEndToEndTest, MarksWhatTheHostTookAndClearsItWhenTheAnswerArrives) {
  BinaryRig rig;
  rig.api.addFile("photo-big", "photos/p.jpg", "JPEG");
  startReacting(rig, true);
  rig.api.pushUpdate(reactionUpdate(-42, 10, "first"));
  rig.api.pushUpdate(reactionUpdate(-42, 20, "second"));
  rig.api.pushUpdate(reactionUpdate(-43, 30, "elsewhere"));
  rig.api.pushUpdate({{"message", {{"message_id", 40}, {"date", 1700000000}, {"caption", "cat"},
                                   {"chat", {{"id", -42}, {"type", "group"}}}, {"from", {{"id", 7}}},
                                   {"photo", {{{"file_id", "photo-big"}, {"width", 9}, {"height", 9}}}}}}});
  ASSERT_TRUE(waitForReactionCount(rig, 4));
  for (const auto& r : rig.api.requests("setMessageReaction")) {
    if (base::toString(r.params()["chat_id"]) != "-43") continue;
    EXPECT_EQ(r.json,
              parse(R"({"chat_id": "-43", "message_id": 30, "reaction": [{"type": "emoji", "emoji": "👀"}]})"));
  }
  EXPECT_EQ(reactionsSeen(rig.api, "-42"),
            (std::vector<SeenReaction>{{"-42", 10, "👀"}, {"-42", 20, "👀"}, {"-42", 40, "👀"}}));
  EXPECT_EQ(reactionsSeen(rig.api, "-43"), (std::vector<SeenReaction>{{"-43", 30, "👀"}}));

  answerChat(rig, "-42");
  ASSERT_TRUE(waitForReactionCount(rig, 7));
  EXPECT_EQ(reactionsSeen(rig.api, "-42"),
            (std::vector<SeenReaction>{{"-42", 10, "👀"}, {"-42", 20, "👀"}, {"-42", 40, "👀"},
                                   {"-42", 10, ""}, {"-42", 20, ""}, {"-42", 40, ""}}));
  auto clear = rig.api.requests("setMessageReaction").back().json;
  EXPECT_EQ(clear["reaction"], Json::array());

  // Cleared marks are gone; the other chat keeps its own.
  answerChat(rig, "-42");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(reactionsSeen(rig.api).size(), 7u);
  EXPECT_EQ(reactionsSeen(rig.api, "-43").size(), 1u);
}

TEST(StatusReactionsEndToEndTest, NothingWithTheSwitchOffOrAfterAFailedEmission) {
  struct Case {
    const char* name;
    bool on;
    HostAnswer emitAnswer;
  };
  const Case cases[] = {
      {"switch off", false, HostAnswer::ok()},
      {"emission failed", true, HostAnswer::fail("internal", "host is down")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRig rig;
    startReacting(rig, c.on, {{"perception.emit", [a = c.emitAnswer](auto&) { return a; }}});
    rig.api.pushUpdate(reactionUpdate(-5, 11, "hello"));
    ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1));
    // Typing starts after the emission's answer, where a mark would go.
    ASSERT_TRUE(rig.api.waitForRequests("sendChatAction", 1));
    answerChat(rig, "-5");
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(reactionsSeen(rig.api).empty());
  }
}

// A chat that refuses reactions gets one log line and no further call; a
// 400 about one message (deleted meanwhile) leaves its chat alone.
TEST(StatusReactionsEndToEndTest, ARefusingChatIsLeftAloneWhileOthersGoOn) {
  BinaryRig rig;
  rig.api.on("setMessageReaction", [](const BotRequest& r) {
    Json p = r.params();
    if (base::toString(p["chat_id"]) == "-50") return BotReply::apiError(400, "Bad Request: REACTION_INVALID");
    if (base::toInt64(p["message_id"]) == 61) return BotReply::apiError(400, "Bad Request: message to react not found");
    return BotReply::ok(true);
  });
  startReacting(rig, true);
  rig.api.pushUpdate(reactionUpdate(-50, 51, "one"));
  rig.api.pushUpdate(reactionUpdate(-60, 61, "gone"));
  ASSERT_TRUE(waitForReactionCount(rig, 2));
  ASSERT_TRUE(rig.host->waitForStderr("telegram.status_reaction_refused"));
  rig.api.pushUpdate(reactionUpdate(-50, 52, "two"));
  rig.api.pushUpdate(reactionUpdate(-60, 62, "still here"));
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 4));
  ASSERT_TRUE(waitForReactionCount(rig, 3));
  answerChat(rig, "-50");
  answerChat(rig, "-60");
  ASSERT_TRUE(waitForReactionCount(rig, 4));
  std::this_thread::sleep_for(150ms);

  EXPECT_EQ(reactionsSeen(rig.api, "-50"), (std::vector<SeenReaction>{{"-50", 51, "👀"}}));
  // 61's mark did not go, so only 62 comes off.
  EXPECT_EQ(reactionsSeen(rig.api, "-60"),
            (std::vector<SeenReaction>{{"-60", 61, "👀"}, {"-60", 62, "👀"}, {"-60", 62, ""}}));
  std::string log = rig.host->stderrText();
  size_t at = log.find("telegram.status_reaction_refused");
  ASSERT_NE(at, std::string::npos);
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("chat_id=-50"), std::string::npos) << line;
  EXPECT_NE(line.find("REACTION_INVALID"), std::string::npos) << line;
  EXPECT_EQ(log.find("telegram.status_reaction_refused", at + 1), std::string::npos) << "logged twice";
}

TEST(StatusReactionsEndToEndTest, AnAnswerClearsTheLatestTwentyMarks) {
  BinaryRig rig;
  startReacting(rig, true, {}, {"TELEGRAM_BOT_TEST_OUTBOX_PACE=0.1"});  // the bot's budget, scaled down
  for (int64_t id = 1; id <= 22; ++id) rig.api.pushUpdate(reactionUpdate(777, id, "m" + std::to_string(id)));
  ASSERT_TRUE(waitForReactionCount(rig, 22));
  answerChat(rig, "777");
  ASSERT_TRUE(waitForReactionCount(rig, 42));
  std::vector<SeenReaction> want;
  for (int64_t id = 3; id <= 22; ++id) want.push_back({"777", id, ""});
  auto all = reactionsSeen(rig.api);
  EXPECT_EQ(std::vector<SeenReaction>(all.begin() + 22, all.end()), want);
}

// Marks an answer leaves (beyond the latest twenty) still come off at their
// age.
TEST(StatusReactionsEndToEndTest, MarksPastTheTwentyComeOffAtTheirAge) {
  BinaryRig rig;
  startReacting(rig, true, {}, {"TELEGRAM_BOT_TEST_OUTBOX_PACE=0.1", "TELEGRAM_TEST_STATUS_REACTION_EXPIRY_MS=4000"});
  for (int64_t id = 1; id <= 21; ++id) rig.api.pushUpdate(reactionUpdate(778, id, "m" + std::to_string(id)));
  ASSERT_TRUE(waitForReactionCount(rig, 21));
  answerChat(rig, "778");
  ASSERT_TRUE(waitForReactionCount(rig, 41));
  ASSERT_TRUE(waitForReactionCount(rig, 42));
  auto all = reactionsSeen(rig.api);
  EXPECT_EQ(all.back(), (SeenReaction{"778", 1, ""}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reactionsSeen(rig.api).size(), 42u);
}

TEST(StatusReactionsEndToEndTest, AnOldMarkComesOffWithoutAnAnswer) {
  BinaryRig rig;
  startReacting(rig, true, {}, {"TELEGRAM_TEST_STATUS_REACTION_EXPIRY_MS=300"});
  rig.api.pushUpdate(reactionUpdate(-70, 7, "nobody answers"));
  ASSERT_TRUE(waitForReactionCount(rig, 1));
  auto marked = Clock::now();
  ASSERT_TRUE(waitForReactionCount(rig, 2));
  EXPECT_GE(Clock::now() - marked, 150ms);  // not before its age
  EXPECT_EQ(reactionsSeen(rig.api), (std::vector<SeenReaction>{{"-70", 7, "👀"}, {"-70", 7, ""}}));
  answerChat(rig, "-70");  // nothing left to clear
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(reactionsSeen(rig.api).size(), 2u);
}

}  // namespace
}  // namespace telegram
