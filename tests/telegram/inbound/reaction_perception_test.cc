/*
 * Checks how a Telegram message_reaction update becomes a perception record, in widening steps:
 * the texts of one reaction list, the record built from one reaction, one update handled in
 * process, and finally polled updates with the plugin under its host and as the binary. The
 * builder tests fix the record's shape; the later ones add the conditions for emitting it and the
 * chain it is routed to. For that routing the reacted message must be tied to a chain before the
 * reaction arrives, either through registerMsg or by having the plugin send it.
 */
#include "telegram/inbound/reaction_perception.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/plugin_rig.h"
#include "support/test_helpers.h"
#include "telegram/inbound/poll.h"
#include "telegram/routing.h"

namespace telegram {
namespace {

using base::Json;
using testing::HasSubstr;
using testsupport::bg;
using testsupport::eventually;
using testsupport::LogLines;
using testsupport::parse;
using testsupport::PluginRig;
using namespace std::chrono_literals;

// Formats the expected time with base::formatRFC3339 from Unix seconds, so the tests compare
// against the shared formatter instead of a date typed by hand.
std::string timestampOf(int64_t seconds) {
  return base::formatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// A MessageReactionUpdated in chat -42 on message `messageID`.
Json reactionOn(int64_t messageID, const Json& newReaction, const Json& oldReaction = Json::array()) {
  // The defaults are what the expected records are written against: user 7 becomes the sender "7",
  // and the date 1700000100 is the last part of message_uid. Tests that need a field missing or
  // different change the returned object.
  return {{"chat", {{"id", -42}, {"type", "supergroup"}, {"title", "Team"}}},
          {"message_id", messageID},
          {"user", {{"id", 7}, {"is_bot", false}, {"first_name", "Ann"}, {"username", "ann_k"}}},
          {"date", 1700000100},
          {"old_reaction", oldReaction},
          {"new_reaction", newReaction}};
}

const Json kThumbsUp = Json::array({{{"type", "emoji"}, {"emoji", "👍"}}});

// The result keeps the order of the list. A plain emoji gives its own text, a custom one "custom:"
// plus its id, and a paid one "paid". A bad entry drops out without spoiling its neighbours, as
// the lone "👌" after ten bad ones shows.
TEST(ReactionTextsTest, EachKindAndWhatIsSkipped) {
  // Entries "0" to "149" go in and "0" to "99" must come out, so a longer list is cut, not
  // refused.
  Json hundredFifty = Json::array();
  for (int i = 0; i < 150; ++i) hundredFifty.push_back({{"type", "emoji"}, {"emoji", std::to_string(i)}});
  std::vector<std::string> firstHundred;
  for (int i = 0; i < 100; ++i) firstHundred.push_back(std::to_string(i));
  struct Case {
    const char* name;
    Json list;
    std::vector<std::string> want;
  };
  // The size cases sit on both sides of the limit: 65 characters are dropped whole, not shortened,
  // while 64 are kept. Anything that is not a list, a single reaction object included, gives an
  // empty result.
  const Case cases[] = {
      {"emoji", parse(R"([{"type":"emoji","emoji":"🔥"}])"), {"🔥"}},
      {"custom emoji", parse(R"([{"type":"custom_emoji","custom_emoji_id":"5368324170671202286"}])"),
       {"custom:5368324170671202286"}},
      {"paid", parse(R"([{"type":"paid"}])"), {"paid"}},
      {"mixed, in order", parse(R"([{"type":"paid"},{"type":"emoji","emoji":"❤"},
          {"type":"custom_emoji","custom_emoji_id":"9"}])"),
       {"paid", "❤", "custom:9"}},
      {"bad entries are skipped", parse(R"([5,"👍",null,[],{"emoji":"x"},{"type":"sparkle","emoji":"x"},
          {"type":"emoji"},{"type":"emoji","emoji":7},{"type":"emoji","emoji":""},
          {"type":"custom_emoji","custom_emoji_id":42},{"type":"emoji","emoji":"👌"}])"),
       {"👌"}},
      {"oversized texts are skipped",
       Json::array({{{"type", "emoji"}, {"emoji", std::string(65, 'x')}},
                    {{"type", "custom_emoji"}, {"custom_emoji_id", std::string(65, '1')}},
                    {{"type", "emoji"}, {"emoji", std::string(64, 'y')}}}),
       {std::string(64, 'y')}},
      {"only the first 100 entries are looked at", hundredFifty, firstHundred},
      {"not a list", parse(R"({"type":"emoji","emoji":"👍"})"), {}},
      {"absent", Json(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reactionTexts(c.list), c.want) << c.name;
  }
}

TEST(BuildReactionPerceptionTest, TheRecord) {
  // Two new reactions and a different old one show where each goes: the new texts are joined with
  // a space into content and text, giving "👍 custom:77", while the old one appears only in
  // old_emojis.
  Json reaction = reactionOn(31, parse(R"([{"type":"emoji","emoji":"👍"},{"type":"custom_emoji","custom_emoji_id":"77"}])"),
                             parse(R"([{"type":"emoji","emoji":"👀"}])"));
  auto record = buildReactionPerception(reaction, 9);
  // A fatal check, because the record is dereferenced below.
  ASSERT_TRUE(record);
  Json want = {
      {"source", "telegram"},
      {"platform", "telegram"},
      {"type", "reaction"},
      {"message_type", "reaction"},
      {"sender", "7"},
      {"user_id", "7"},
      {"platform_user_id", "7"},
      {"chat_id", "-42"},
      {"platform_chat_id", "-42"},
      {"content", "👍 custom:77"},
      {"text", "👍 custom:77"},
      {"message_uid", "telegram:-42:31:reaction:1700000100"},
      {"timestamp", timestampOf(1700000100)},
      {"chat_context", {{"chat_id", "-42"}, {"chat_type", "supergroup"}, {"is_group_chat", true},
                        {"is_topic_message", false}, {"chat_title", "Team"}, {"thread_id", ""}}},
      {"reply_to", "31"},
      {"reaction", {{"message_id", "31"}, {"emojis", {"👍", "custom:77"}}, {"old_emojis", {"👀"}}}},
      {"raw_data", {{"update_id", 9}, {"message_reaction", reaction}}},
      {"username", "ann_k"},
      {"user_name", "Ann"},
  };
  // Comparing the whole object also catches a key too many. There is no routing_hint or
  // reply_context here: the builder gets no plugin to look a chain up in, and those keys appear
  // only in the tests that go through the update path.
  EXPECT_EQ(*record, want) << record->dump(2);
}

// The sender id and the names are found separately. With a user that has a first name but no id,
// the sender falls back to the actor chat "-42" while user_name is still taken from the user.
TEST(BuildReactionPerceptionTest, SenderAndItsNames) {
  struct Case {
    const char* name;
    Json user, actorChat;  // null: absent
    std::string wantSender;
    bool wantNames;
  };
  const Json ann = {{"id", 7}, {"first_name", "Ann"}, {"username", "ann_k"}};
  const Json anonymous = {{"id", -42}, {"type", "supergroup"}, {"title", "Team"}};
  const Case cases[] = {
      {"a user", ann, Json(), "7", true},
      {"an anonymous admin: the chat it reacted as", Json(), anonymous, "-42", false},
      {"the user wins over an actor chat", ann, anonymous, "7", true},
      {"a user without an id", {{"first_name", "Ann"}}, anonymous, "-42", true},
      {"nobody", Json(), Json(), "", false},
      {"mistyped", "ann", 5, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reaction = reactionOn(31, kThumbsUp);
    // reactionOn puts a user in, so it has to go first for the cases where the user is absent.
    reaction.erase("user");
    if (!c.user.is_null()) reaction["user"] = c.user;
    if (!c.actorChat.is_null()) reaction["actor_chat"] = c.actorChat;
    auto record = buildReactionPerception(reaction, 1);
    ASSERT_TRUE(record);
    for (const char* key : {"sender", "user_id", "platform_user_id"}) EXPECT_EQ((*record)[key], c.wantSender) << key;
    EXPECT_EQ(record->contains("user_name"), c.wantNames);
    // username is expected only where the user has one, so the user without an id gets user_name
    // alone. For the absent and mistyped users wantNames is false and settles it before c.user is
    // looked at.
    EXPECT_EQ(record->contains("username"), c.wantNames && c.user.contains("username"));
  }
}

TEST(BuildReactionPerceptionTest, NoRecord) {
  struct Case {
    const char* name;
    Json reaction;
  };
  // Returns a valid reaction with one field changed, so each case fails for that field alone; a
  // null value removes the key. Old and new reaction both start as 👍, which makes an emptied
  // new_reaction look like a real removal.
  auto with = [](const char* key, Json v) {
    Json r = reactionOn(31, kThumbsUp, kThumbsUp);
    if (v.is_null()) {
      r.erase(key);
    } else {
      r[key] = std::move(v);
    }
    return r;
  };
  const Case cases[] = {
      {"taken away", with("new_reaction", Json::array())},
      {"new reaction absent", with("new_reaction", Json())},
      {"new reaction not a list", with("new_reaction", "👍")},
      {"only entries that are skipped", with("new_reaction", parse(R"([1,{"type":"emoji","emoji":null}])"))},
      {"no chat", with("chat", Json())},
      {"chat without id", with("chat", {{"type", "private"}})},
      {"no message id", with("message_id", Json())},
      {"message id 0", with("message_id", 0)},
      {"negative message id", with("message_id", -3)},
      {"not a map", "reaction"},
  };
  // An empty optional is the builder's answer to all of these. That includes a list which is not
  // empty but whose entries are all skipped, since no text would be left to report.
  for (const auto& c : cases) {
    EXPECT_FALSE(buildReactionPerception(c.reaction, 1)) << c.name;
  }
}

// The date normally ends message_uid. Without it two reactions to one message would share an id if
// a fixed value such as 0 stood in, so two builds of the same input must give different ids.
TEST(BuildReactionPerceptionTest, WithoutADateTheIdStillDiffers) {
  Json reaction = reactionOn(31, kThumbsUp);
  reaction.erase("date");
  auto a = buildReactionPerception(reaction, 1);
  auto b = buildReactionPerception(reaction, 1);
  ASSERT_TRUE(a && b);
  std::string uid = (*a)["message_uid"];
  EXPECT_THAT(uid, testing::StartsWith("telegram:-42:31:reaction:"));
  EXPECT_NE(uid, "telegram:-42:31:reaction:0");
  EXPECT_NE((*a)["message_uid"], (*b)["message_uid"]);
}

// --- the update's way in process (the waiting form) ---

struct ReactionEmits {
  // Guards records, apart from the plugin's own mutex, which is held only while the callback is
  // swapped in.
  std::mutex mu;
  std::vector<Json> records;
  // Replaces the plugin's emit so that records land here and not at a host. The callback keeps a
  // pointer to this object, which must therefore stay alive for as long as the plugin may emit.
  void attach(Plugin& p) {
    std::lock_guard lk(p.mu);
    p.emit = [this](Json r) {
      std::lock_guard rl(mu);
      records.push_back(std::move(r));
    };
  }
};

// The event names of the lines (the word after the level).
std::vector<std::string> eventNames(const std::vector<std::string>& lines) {
  // Splits on whitespace and keeps the fourth word: a line of date, time, "INFO" and
  // "telegram.update_received component=..." gives "telegram.update_received". A line with fewer
  // words gives an empty string, so the result still has one entry per line.
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::string date, time, level, event;
    in >> date >> time >> level >> event;
    out.push_back(event);
  }
  return out;
}

TEST(ReactionUpdateTest, OnlyReactionsToTheBotsMessagesWithTheSwitchOnReachTheHost) {
  const Json on = {{"reaction_feedback", true}};
  struct Case {
    const char* name;
    Json config;
    Json reaction;
    bool wantRecord;
  };
  // An anonymous admin's reaction has no user, only the chat it was made as, and must still pass
  // the filters.
  Json actorOnly = reactionOn(500, kThumbsUp);
  actorOnly.erase("user");
  actorOnly["actor_chat"] = {{"id", -42}, {"type", "supergroup"}};
  // Message 500 is the one registered below, so 499 stands for a message with no known chain. The
  // ignored user is configured as "Ann_K" while the update says "ann_k", so the match must not
  // depend on case.
  const Case cases[] = {
      {"to the bot's message", on, reactionOn(500, kThumbsUp), true},
      {"by an anonymous admin", on, actorOnly, true},
      {"switch off", Json::object(), reactionOn(500, kThumbsUp), false},
      {"to a message the bot did not send", on, reactionOn(499, kThumbsUp), false},
      {"taken away", on, reactionOn(500, Json::array(), kThumbsUp), false},
      {"chat outside the allow-list", {{"reaction_feedback", true}, {"allowed_chats", "-7"}},
       reactionOn(500, kThumbsUp), false},
      {"chat in the allow-list", {{"reaction_feedback", true}, {"allowed_chats", "-42"}}, reactionOn(500, kThumbsUp),
       true},
      {"ignored user", {{"reaction_feedback", true}, {"ignored_users", "Ann_K"}}, reactionOn(500, kThumbsUp), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginRig rig(c.config);
    // Ties message 500 to chain-r in every case, so a case that expects no record is turned down
    // for its own reason and not for a missing chain.
    registerMsg(*rig.plugin, "-42", 500, "chain-r");
    ReactionEmits emits;
    emits.attach(*rig.plugin);
    LogLines logs;
    // True is expected for dropped reactions too: one that is filtered out still counts as
    // handled.
    EXPECT_TRUE(handleUpdate(*rig.plugin, bg(), {{"update_id", 12}, {"message_reaction", c.reaction}}));
    auto lines = logs.all();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr("INFO telegram.update_received component=plugin.telegram-bot mode=external "
                                    "kind=message_reaction update_id=12 chat_id=-42"));
    // A reaction asks for no answer: nothing starts typing.
    {
      std::lock_guard lk(rig.plugin->typing.typingMu);
      EXPECT_FALSE(rig.plugin->typing.typingStops.contains("-42"));
    }
    // Copied out under a shared lock, so that lock is released before emits.mu is taken.
    bool active;
    {
      std::shared_lock lk(rig.plugin->activity.activityMu);
      active = rig.plugin->activity.activity.contains("-42");
    }
    std::lock_guard lk(emits.mu);
    // A dropped reaction leaves just the line for its arrival: no record, no further log event and
    // no activity noted for the chat.
    if (!c.wantRecord) {
      EXPECT_TRUE(emits.records.empty());
      EXPECT_EQ(eventNames(lines), std::vector<std::string>{"telegram.update_received"});
      EXPECT_FALSE(active);
      continue;
    }
    ASSERT_EQ(emits.records.size(), 1u);
    const Json& r = emits.records[0];
    EXPECT_EQ(r["type"], "reaction");
    EXPECT_EQ(r["reply_to"], "500");
    // The chain comes from the registration of message 500 and is given twice, as the routing
    // target and as the context of the reply.
    EXPECT_EQ(r["routing_hint"], (Json{{"target_chain_id", "chain-r"}}));
    EXPECT_EQ(r["reply_context"], (Json{{"chain_id", "chain-r"}}));
    EXPECT_EQ(eventNames(lines), (std::vector<std::string>{"telegram.update_received", "telegram.reply_routed",
                                                       "telegram.perception_built"}));
    EXPECT_TRUE(active);
  }
}

// A reaction waits behind its chat's earlier update. (Without a token the
// message starts no typing: nothing goes to Telegram.)
TEST(ReactionUpdateTest, WaitsItsTurnInItsChatsQueue) {
  PluginRig rig(Json{{"reaction_feedback", true}, {"bot_token", ""}});
  registerMsg(*rig.plugin, "-42", 500, "chain-r");
  // blocked tells the test that the slow message has reached emit; release lets it go on. The
  // shared future is a copyable handle, so the callback can hold it by value.
  std::promise<void> release, blocked;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> order;
  {
    std::lock_guard lk(rig.plugin->mu);
    // Holds the slow message before it is recorded, so order stays empty until release unless
    // something overtakes it. blocked may be set only once, which holds because a single update
    // carries the text "slow".
    rig.plugin->emit = [&, released](Json r) {
      if (base::member(r, "text") == "slow") {
        blocked.set_value();
        released.wait();
      }
      std::lock_guard l(mu);
      order.push_back(base::toString(base::member(r, "type")));
    };
  }
  Json slow = {{"update_id", 1},
               {"message", {{"message_id", 9}, {"chat", {{"id", -42}, {"type", "supergroup"}}}, {"text", "slow"}}}};
  Json reaction = {{"update_id", 2}, {"message_reaction", reactionOn(500, kThumbsUp)}};
  // Must return while the slow message is still held, since release is set further down: it queues
  // the two updates and does not wait for them to be emitted.
  EXPECT_EQ(processUpdates(*rig.plugin, bg(), {slow, reaction}), 2u);
  blocked.get_future().wait();
  // A reaction queued apart would be emitted meanwhile.
  eventually(
      [&] {
        // This wait is meant to run out. Its result is not checked, because a reaction that did
        // overtake would come first in order and fail the comparison below.
        std::lock_guard l(mu);
        return !order.empty();
      },
      300ms);
  release.set_value();
  ASSERT_TRUE(rig.plugin->inbound->waitIdle(10s));
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"text", "reaction"}));
  // One past the highest finished update: with 1 and 2 done, 3 is the offset that confirms both to
  // Telegram.
  EXPECT_EQ(rig.plugin->ledger->confirmable(), 3);
}

// --- the whole way in process: polled, queued, emitted through the SDK ---

constexpr const char* kBound = "chain-a";
// A child of the chain the chat is bound to. A routing hint that names it must come from the
// message reacted to, as the chat's binding would give kBound.
constexpr const char* kOther = "chain-b";

// The plugin loaded by its host as the binary is, polling the fake
// Telegram; chat -42 is bound to chain-a and accepts other chains.
struct PollingRig : PluginRig {
  explicit PollingRig(const Json& extra) {
    // The chains, the binding and the chat's settings are in place before the plugin is loaded, so
    // it finds them from its first poll on.
    model->addChain({.id = kBound, .isMain = true});
    model->addChain({.id = kOther, .parent = kBound, .alias = "Research"});
    model->bind("-42", kBound);
    model->store("chat_settings", "-42", {{"accept_other_chains", true}});
    attachHost();
    auto r = host->load(config(extra));
    EXPECT_FALSE(r.err) << r.err.message();
  }

  // The message id of a text chain-b sends into chat -42.
  int64_t sendFromOtherChain() {
    // The target names only the chat; the sending chain is given in the metadata as
    // source_chain_id. That is the chain a later reaction to this message must be routed to.
    Json params = {{"target", {{"platform", "telegram"}, {"platform_chat_id", "-42"}}},
                   {"message", {{"parts", {{{"type", "text"}, {"text", "the answer"}}}},
                                {"metadata", {{"source_chain_id", kOther}}}}}};
    auto r = host->call("transmission.send", params);
    EXPECT_FALSE(r.err) << r.err.message();
    // Gives 0 when there is no result, which callers rule out with a check for a positive id
    // before they build a reaction on it.
    if (!r.envelope || !r.envelope->result) return 0;
    EXPECT_EQ(base::member(*r.envelope->result, "success"), true) << r.envelope->result->dump();
    return base::toInt64(base::member(*r.envelope->result, "platform_message_id"));
  }

  // Waits until Telegram is told every update up to `id` is done.
  bool confirmedPast(int64_t id) const {
    // Telegram drops updates below the offset of a getUpdates call, so update 5 counts as done
    // once some poll has asked with offset 6 or more. All polls so far are searched, so it does
    // not matter which one carried it.
    return eventually([&] {
      for (const auto& r : api.requests("getUpdates")) {
        if (base::toInt64(base::member(r.json, "offset")) > id) return true;
      }
      return false;
    });
  }

  // The "message" of every "perception.emit" so far.
  std::vector<Json> emitted() const {
    std::vector<Json> out;
    for (const auto& env : host->requests("perception.emit")) {
      if (env.params) out.push_back(base::member(*env.params, "message"));
    }
    return out;
  }

  bool typingIn(const std::string& chat) const {
    std::lock_guard lk(plugin->typing.typingMu);
    return plugin->typing.typingStops.contains(chat);
  }
};

// Three reactions are pushed and one record must come out: the second is on a message id the bot
// did not send, and the third only takes the reaction away. Waiting for the last to be confirmed
// makes the count final, with no late record still to come.
TEST(ReactionEndToEndTest, AReactionToTheBotsMessageReachesItsChain) {
  PollingRig rig(Json{{"reaction_feedback", true}});
  int64_t sent = rig.sendFromOtherChain();
  ASSERT_GT(sent, 0);
  Json reaction = reactionOn(sent, kThumbsUp);
  int64_t id = rig.api.pushUpdate({{"message_reaction", reaction}});
  rig.api.pushUpdate({{"message_reaction", reactionOn(sent + 100, kThumbsUp)}});  // a user's message
  int64_t last = rig.api.pushUpdate({{"message_reaction", reactionOn(sent, Json::array(), kThumbsUp)}});
  ASSERT_TRUE(rig.confirmedPast(last));

  Json want = {
      {"source", "telegram"},
      {"platform", "telegram"},
      {"type", "reaction"},
      {"message_type", "reaction"},
      {"sender", "7"},
      {"user_id", "7"},
      {"platform_user_id", "7"},
      {"chat_id", "-42"},
      {"platform_chat_id", "-42"},
      {"content", "👍"},
      {"text", "👍"},
      {"message_uid", "telegram:-42:" + std::to_string(sent) + ":reaction:1700000100"},
      {"timestamp", timestampOf(1700000100)},
      {"chat_context", {{"chat_id", "-42"}, {"chat_type", "supergroup"}, {"is_group_chat", true},
                        {"is_topic_message", false}, {"chat_title", "Team"}, {"thread_id", ""}}},
      {"reply_to", std::to_string(sent)},
      {"reaction", {{"message_id", std::to_string(sent)}, {"emojis", {"👍"}}, {"old_emojis", Json::array()}}},
      {"raw_data", {{"update_id", id}, {"message_reaction", reaction}}},
      {"username", "ann_k"},
      {"user_name", "Ann"},
      {"routing_hint", {{"target_chain_id", kOther}}},
      {"reply_context", {{"chain_id", kOther}}},
  };
  auto emitted = rig.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], want) << emitted[0].dump(2);
  // Typing would have started before the update was confirmed.
  EXPECT_FALSE(rig.typingIn("-42"));
  // The reaction type is expected at the end of the list; with the switch off the list ends at
  // "my_chat_member" instead.
  Json allowed = rig.api.last("getUpdates")->json["allowed_updates"];
  ASSERT_TRUE(allowed.is_array() && !allowed.empty());
  EXPECT_EQ(allowed.back(), "message_reaction");
}

TEST(ReactionEndToEndTest, SwitchOffAsksForNoReactionsAndEmitsNone) {
  // Collecting starts before the plugin is loaded, so the arrival of the update cannot be missed.
  LogLines logs;
  PollingRig rig(Json::object());
  int64_t sent = rig.sendFromOtherChain();
  ASSERT_GT(sent, 0);
  int64_t id = rig.api.pushUpdate({{"message_reaction", reactionOn(sent, kThumbsUp)}});
  ASSERT_TRUE(rig.confirmedPast(id));
  // Shows that the update did reach the plugin even though it was not asked for. The empty list of
  // records below is then the plugin's own doing and not a lack of delivery.
  EXPECT_EQ(logs.of("telegram.update_received").size(), 1u);
  EXPECT_TRUE(rig.emitted().empty());
  auto polls = rig.api.requests("getUpdates");
  ASSERT_FALSE(polls.empty());
  // Looks at every poll and not just the last, so a first request that still asked for reactions
  // would fail too.
  for (const auto& r : polls) {
    const Json& allowed = base::member(r.json, "allowed_updates");
    ASSERT_TRUE(allowed.is_array());
    EXPECT_EQ(std::find(allowed.begin(), allowed.end(), "message_reaction"), allowed.end()) << allowed.dump();
    EXPECT_EQ(allowed.back(), "my_chat_member");
  }
}

}  // namespace
}  // namespace telegram

namespace telegram {
namespace {

// Through the binary: a reaction to a tool message goes to the chain whose
// tool it shows, even once the chat follows another chain.
TEST(ReactionUpdateTest, AReactionToAToolMessageReachesItsChain) {
  testsupport::BinaryRig rig;
  // The chat follows chain-live while the tool call is published, so that chain's tool message is
  // sent to chat 9.
  rig.model->bind("9", "chain-live");
  rig.start({}, {{"reaction_feedback", true}});
  // The event must not be published before the plugin has subscribed, or nothing would pick it up.
  ASSERT_TRUE(eventually([&] { return !rig.model->subscriptionFor("chain.node.appended").empty(); }));
  ASSERT_EQ(rig.model->publish("chain.node.appended",
                               {{"chain_id", "chain-live"}, {"node_type", "tool_call"}, {"call_id", "t1"},
                                {"content", {{"name", "search"}, {"args", {{"query", "weather"}}}}}}),
            1);
  ASSERT_TRUE(rig.api.waitForRequests("sendMessage", 1));
  auto sent = rig.api.requests("sendMessage");
  ASSERT_EQ(base::toString(sent[0].params()["chat_id"]), "9");
  // Sent, tracked (its pending-delete record) and registered right after.
  ASSERT_TRUE(eventually([&] {
    // The key is the chat id and the message id, "9:1", and its presence shows that the send has
    // been recorded.
    auto keys = rig.model->keys("pending_deletes");
    return std::find(keys.begin(), keys.end(), "9:1") != keys.end();
  }));
  // The registration that follows the record leaves nothing here to poll for, so a short fixed
  // pause gives it time. A reaction that came earlier would find no chain for the message.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(eventually([&] {
    auto all = rig.api.requests("getUpdates");
    return !all.empty() && all.back().params()["allowed_updates"].back() == "message_reaction";
  }));
  // Moves the chat to another chain before the reaction arrives. Routing by the current binding
  // would now give chain-other, so the expected chain-live can only come from the message itself.
  rig.model->bind("9", "chain-other");
  // The fake numbers its messages from 1: the tool message is 1.
  rig.api.pushUpdate({{"message_reaction",
                       {{"chat", {{"id", 9}, {"type", "private"}}},
                        {"message_id", 1},
                        {"user", {{"id", 9}, {"is_bot", false}, {"first_name", "Ann"}}},
                        {"date", 1700000500},
                        {"old_reaction", Json::array()},
                        {"new_reaction", {{{"type", "emoji"}, {"emoji", "👍"}}}}}}});
  // Emission happens in the other process, so the record is waited for before the first one is
  // read.
  ASSERT_TRUE(eventually([&] { return !rig.emitted().empty(); }));
  Json got = rig.emitted()[0];
  EXPECT_EQ(got["type"], "reaction");
  EXPECT_EQ(got["text"], "👍");
  EXPECT_EQ(got["message_uid"], "telegram:9:1:reaction:1700000500");
  EXPECT_EQ(got["routing_hint"], Json({{"target_chain_id", "chain-live"}}));
  EXPECT_EQ(got["reply_context"], Json({{"chain_id", "chain-live"}}));
  EXPECT_EQ(got["reaction"], Json({{"message_id", "1"}, {"emojis", {"👍"}}, {"old_emojis", Json::array()}}));
}

}  // namespace
}  // namespace telegram
