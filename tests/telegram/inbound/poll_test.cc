/*
 * Tests how updates travel from Telegram's getUpdates answer to the records the plugin emits, and
 * how the offset follows them. The in-process tests call getUpdates, processUpdates, handleUpdate,
 * pollLoop, StartPerception and StopPerception on a PluginRig with a fake Bot API. The end-to-end
 * tests start the built plugin through BinaryRig and watch its bus requests and standard error.
 * processUpdates only queues work, one queue per chat, so a test waits until the queues are idle
 * or a condition holds before it reads emitted records or the ledger's confirmable offset. Replies
 * for the fake API are enqueued before the call or start that uses them up.
 */
#include "telegram/inbound/poll.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/plugin_rig.h"
#include "telegram/outbound/http_client.h"
#include "telegram/broadcast/typing.h"
#include "telegram/routing.h"
#include "telegram/inbound/update_ledger.h"
#include "telegram/inbound/update_queues.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BinaryRig;
using testsupport::LogLines;
using testsupport::PluginRig;
using testing::HasSubstr;
using testing::IsEmpty;
using testsupport::BotReply;
using testsupport::eventually;
using testsupport::HostAnswer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::bg;

using testsupport::parse;

// Collects what the plugin emits, in order.
struct EmitLog {
  // Guards records, because the emit function runs on the plugin's queue tasks while the test
  // thread reads the log.
  std::mutex mu;
  std::vector<Json> records;

  // The returned function keeps a pointer to this log, not a copy, so it must not be called once
  // the log is destroyed.
  pluginsdk::EmitFunc func() {
    return [this](Json r) {
      std::lock_guard lk(mu);
      records.push_back(std::move(r));
    };
  }
  // Sets the plugin's emit function under the plugin's own mutex, which guards that field. func()
  // only builds the closure and does not lock this log, so the two mutexes are not nested here.
  void attach(Plugin& p) {
    std::lock_guard lk(p.mu);
    p.emit = func();
  }
  // Copies the texts out under the lock, so the caller can compare them while further records may
  // still arrive.
  std::vector<std::string> texts() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(base::toString(base::member(r, "text")));
    return out;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return records.size();
  }
};

// Builds a group text message whose message_id is ten times the update id, so the two can't be
// mistaken for each other: update 3 carries message 30. Tests that need separate queues pass
// another chat id, since the default puts everything in chat -42.
Json textUpdate(int64_t id, const std::string& text, int64_t chat = -42) {
  return {{"update_id", id},
          {"message", {{"message_id", id * 10}, {"date", 1700000000}, {"chat", {{"id", chat}, {"type", "group"}}},
                       {"from", {{"id", 7}, {"first_name", "Ann"}}}, {"text", text}}}};
}

// Returns the value of key from each log line that has it, in line order. The leading space in the
// search keeps a key from matching the tail of a longer one. For " retry=20ms" and key "retry",
// the position moves on by 5 + 2 characters, past the space, the name and the equals sign, and the
// value runs to the next space or newline. A quoted value is therefore cut at its first space.
std::vector<std::string> attr(const std::vector<std::string>& lines, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    size_t at = l.find(" " + key + "=");
    if (at == std::string::npos) continue;
    at += key.size() + 2;
    // When the value ends the line, find_first_of returns npos. The subtraction then gives a very
    // large count, which substr clamps to the end of the string.
    out.push_back(l.substr(at, l.find_first_of(" \n", at) - at));
  }
  return out;
}

// --- getUpdates, processUpdates, handleUpdate ---

TEST(GetUpdatesTest, RequestAndBatch) {
  PluginRig rig(Json::object());
  rig.plugin->offset = 17;
  // The batch mixes two update objects with a number, a string, a null and a list. The four that
  // are not objects are dropped, and the objects keep their order.
  rig.api.enqueue("getUpdates", BotReply::ok(parse(R"([{"update_id":17},5,"x",null,[1],{"update_id":18}])")));
  auto batch = getUpdates(*rig.plugin, bg());
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ(*batch, (std::vector<Json>{parse(R"({"update_id":17})"), parse(R"({"update_id":18})")}));
  // The stored offset 17 goes out unchanged. The list of update kinds is compared in full, so
  // adding or removing one in the plugin has to be matched here.
  EXPECT_EQ(rig.api.last("getUpdates")->json,
            parse(R"({"offset":17,"timeout":30,"allowed_updates":["message","edited_message","channel_post",
                      "edited_channel_post","callback_query","chat_join_request","chat_member","my_chat_member"]})"));

  rig.api.enqueue("getUpdates", BotReply::ok(parse(R"({"not":"a list"})")));
  // A result that is not a list counts as an empty batch, not as an error. The fallback holds one
  // null element, so an error would give a vector of size one and fail the comparison instead of
  // passing as empty.
  EXPECT_EQ(getUpdates(*rig.plugin, bg()).value_or(std::vector<Json>{Json()}), std::vector<Json>{});
}

TEST(GetUpdatesTest, NotInitialized) {
  // This plugin was never loaded, while the next one is loaded with a token made only of spaces.
  // Both give the same error, so a blank token counts as no token, and the request list shows that
  // the check comes before any call goes out.
  Plugin unloaded;
  EXPECT_EQ(getUpdates(unloaded, bg()).error().message(), "bot not initialized");
  PluginRig blank(Json{{"bot_token", "  "}});
  EXPECT_EQ(getUpdates(*blank.plugin, bg()).error().message(), "bot not initialized");
  EXPECT_TRUE(blank.api.requests().empty());
}

TEST(ProcessUpdatesTest, OffsetMovesPastHandledUpdates) {
  struct Case {
    const char* name;
    int64_t offset;
    const char* batch;
    std::vector<std::string> wantEmitted;
    int64_t wantOffset;
    std::vector<std::string> wantSkipped;  // one line per poll: the first update below the offset
  };
  // In the second case the offset is 5. The update without an id counts as 0 and the next has id
  // 4, so both are skipped, but only the first is logged, hence "0". Updates 5 and 9 run and the
  // offset becomes 9 + 1 = 10. In the last case updates 3, 4 and 5 yield no record yet still count
  // as handled, so the offset becomes 6 and they are not fetched again.
  const Case cases[] = {
      {"no update_id counts as 0 while the offset is 0", 0,
       R"([{"message":{"chat":{"id":1},"text":"a"}}])", {"a"}, 1, {}},
      {"no update_id is skipped once the offset moved", 5,
       R"([{"message":{"chat":{"id":1},"text":"a"}},{"update_id":4,"message":{"chat":{"id":1},"text":"b"}},
           {"update_id":5,"message":{"chat":{"id":1},"text":"c"}},{"update_id":9,"message":{"chat":{"id":1},"text":"d"}}])",
       {"c", "d"}, 10, {"0"}},
      {"update_id as text", 0, R"([{"update_id":"7","message":{"chat":{"id":1},"text":"e"}}])", {"e"}, 8, {}},
      {"unusable updates are consumed", 3,
       R"([{"update_id":3,"message":"str"},{"update_id":4,"poll":{}},{"update_id":5,"message":{"chat":[],"text":1}}])",
       {}, 6, {}},
  };
  for (const auto& c : cases) {
    LogLines logs;
    PluginRig rig(Json::object());
    EmitLog emits;
    emits.attach(*rig.plugin);
    rig.plugin->offset = c.offset;
    Json batch = parse(c.batch);
    processUpdates(*rig.plugin, bg(), std::vector<Json>(batch.begin(), batch.end()));
    // processUpdates returns once the updates are queued. Without this wait the emitted texts and
    // the confirmable offset would be read while the queue tasks are still at work.
    ASSERT_TRUE(rig.plugin->inbound->waitIdle(10s)) << c.name;
    EXPECT_EQ(emits.texts(), c.wantEmitted) << c.name;
    EXPECT_EQ(rig.plugin->ledger->confirmable(), c.wantOffset) << c.name;
    EXPECT_EQ(attr(logs.of("telegram.update_skipped"), "update_id"), c.wantSkipped) << c.name;
    if (!c.wantSkipped.empty()) {
      // The one case that expects skipped updates starts at offset 5, so that is the offset its
      // log line must carry.
      EXPECT_EQ(attr(logs.of("telegram.update_skipped"), "offset"), std::vector<std::string>{"5"}) << c.name;
    }
  }
}

// The offset moves past updates only once they are handled; a chat whose
// update is slow holds back only its own later updates, in order, while
// another chat's update is handled. Telegram giving the batch again while it
// is queued runs nothing twice.
TEST(ProcessUpdatesTest, ChatsAreQueuedApartAndInOrder) {
  PluginRig rig(Json::object());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EmitLog emits;
  {
    std::lock_guard lk(rig.plugin->mu);
    // Holds back only the record whose text is "slow", and logs it after the release. Its place in
    // the log therefore shows when its handling ended, not when it began. The future is captured
    // by value, so the function keeps its own handle on it.
    rig.plugin->emit = [&, released](Json r) {
      if (base::member(r, "text") == "slow") released.wait();
      emits.func()(std::move(r));
    };
  }
  rig.plugin->offset = 5;
  auto batch = [] {
    return std::vector<Json>{textUpdate(5, "slow", -42), textUpdate(6, "after slow", -42),
                             textUpdate(7, "other chat", -7)};
  };
  // The return value counts the updates newly taken into the queues: three here, and none for the
  // same batch later.
  EXPECT_EQ(processUpdates(*rig.plugin, bg(), batch()), 3u);
  ASSERT_TRUE(eventually([&] { return emits.size() == 1; }));
  EXPECT_EQ(emits.texts(), std::vector<std::string>{"other chat"});
  // Update 7 is already done, but update 5 is not. The offset may only pass an unbroken run of
  // handled updates, because asking Telegram for 8 would confirm 5 and 6 and lose them if the
  // process stopped.
  EXPECT_EQ(rig.plugin->ledger->confirmable(), 5);
  EXPECT_EQ(processUpdates(*rig.plugin, bg(), batch()), 0u);  // given again: all known
  release.set_value();
  ASSERT_TRUE(rig.plugin->inbound->waitIdle(10s));
  EXPECT_EQ(emits.texts(), (std::vector<std::string>{"other chat", "slow", "after slow"}));
  // Updates 5, 6 and 7 are all handled now, so the next one to ask for is 8.
  EXPECT_EQ(rig.plugin->ledger->confirmable(), 8);
  EXPECT_EQ(processUpdates(*rig.plugin, bg(), batch()), 0u);  // handled, not yet confirmed: not again
}

// A chat that floods its queue leaves the newest updates at Telegram: the
// offset stays before them, the other chats go on, and when Telegram gives
// them again they run, in order, with nothing lost.
TEST(ProcessUpdatesTest, AFullChatQueueLeavesTheRestAtTelegram) {
  LogLines logs;
  PluginRig rig(Json::object());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<int64_t> order;
  {
    std::lock_guard lk(rig.plugin->mu);
    rig.plugin->emit = [&, released](Json r) {
      // Every update of the flooding chat blocks here until the release, while the other chat's
      // single update passes straight through. That keeps the queue of chat -42 full while the
      // first batch is offered.
      if (base::member(r, "chat_id") == "-42") released.wait();
      std::lock_guard l(mu);
      // Records the update id and not the text, as the flooding messages all carry the same text.
      order.push_back(base::toInt64(base::member(r, "raw_data")["update_id"]));
    };
  }
  const int64_t flood = kChatQueueLimit + 3;  // one running, the limit waiting, at least two over
  auto batch = [&] {
    std::vector<Json> b;
    for (int64_t i = 1; i <= flood; ++i) b.push_back(textUpdate(i, "m", -42));
    b.push_back(textUpdate(flood + 1, "other", -7));
    return b;
  };
  // The count includes the other chat's update, which comes last in the batch: a full queue must
  // refuse only its own chat's updates and not end the pass over the batch. At least two of the
  // flooding updates are refused, so even with the other chat's one the total stays below flood.
  size_t first = processUpdates(*rig.plugin, bg(), batch());
  EXPECT_LT(first, static_cast<size_t>(flood));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 1;
  }));  // the other chat
  // Update 1 is still held, so the offset can't move past it even though the other chat's later
  // update is done.
  EXPECT_EQ(rig.plugin->ledger->confirmable(), 1);
  release.set_value();
  ASSERT_TRUE(rig.plugin->inbound->waitIdle(20s));
  // Of the first accepted updates one belongs to the other chat, so the flooding chat had first -
  // 1 of them, with ids 1 to first - 1. The lowest refused id is therefore first itself, and the
  // offset stops there. If 10 were accepted, ids 1 to 9 ran and the offset is 10.
  EXPECT_EQ(rig.plugin->ledger->confirmable(), static_cast<int64_t>(first));  // the first refused one
  // The batch holds flood + 1 updates and first of them are already known, so exactly the
  // remainder is taken now. The other chat's update lies above the offset but has been handled,
  // and must not run again.
  EXPECT_EQ(processUpdates(*rig.plugin, bg(), batch()), static_cast<size_t>(flood + 1) - first);
  ASSERT_TRUE(rig.plugin->inbound->waitIdle(20s));
  EXPECT_THAT(logs.of("telegram.updates_dropped"), IsEmpty());
  std::lock_guard l(mu);
  ASSERT_EQ(order.size(), static_cast<size_t>(flood + 1));
  EXPECT_EQ(order[0], flood + 1);
  // Index 0 holds the other chat's update, so the flooding chat's update with id i has to sit at
  // index i. This catches a lost, repeated or reordered update in one comparison.
  for (size_t i = 1; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int64_t>(i)) << i;
  EXPECT_EQ(rig.plugin->ledger->confirmable(), flood + 2);
}

// A poll task left behind by a slow stop finishes an old update while the
// task of a new start has already confirmed later ones: the old task must
// not pull the offset back, or the new task fetches that batch again.
TEST(ProcessUpdatesTest, AnOldPollTaskNeverLowersTheOffset) {
  PluginRig rig(Json::object());
  {
    std::lock_guard lk(rig.plugin->mu);
    // Raises the offset in the middle of handling update 10, in place of a second poll task.
    // Finishing update 10 would by itself lead to offset 11, which must not replace 21.
    rig.plugin->emit = [&](Json) { rig.plugin->raiseOffset(21); };  // the new task moves on meanwhile
  }
  rig.plugin->offset = 10;
  processUpdates(*rig.plugin, bg(), {textUpdate(10, "old")});
  ASSERT_TRUE(rig.plugin->inbound->waitIdle(10s));
  EXPECT_EQ(rig.plugin->offset.load(), 21);

  // raiseOffset itself: up only.
  const std::pair<int64_t, int64_t> steps[] = {{5, 21}, {21, 21}, {30, 30}, {0, 30}};
  for (auto [next, want] : steps) {
    rig.plugin->raiseOffset(next);
    EXPECT_EQ(rig.plugin->offset.load(), want) << next;
  }
}

TEST(ProcessUpdatesTest, StoppedPollLeavesTheRestUnconfirmed) {
  PluginRig rig(Json::object());
  EmitLog emits;
  emits.attach(*rig.plugin);
  // The context has ended before the call, so neither update is emitted and the offset stays 0.
  // Telegram would give both again to the next poll.
  auto ctx = base::Context::withCancel(bg());
  ctx->cancel();
  processUpdates(*rig.plugin, ctx, {textUpdate(1, "a"), textUpdate(2, "b")});
  EXPECT_EQ(emits.size(), 0u);
  EXPECT_EQ(rig.plugin->offset.load(), 0);
}

// Calls handleUpdate directly, without the queues, so each record is emitted and each line logged
// before the call returns. That is why nothing here waits and why the records are read without the
// lock.
TEST(HandleUpdateTest, DispatchAndLogs) {
  struct Case {
    const char* name;
    Json update;
    bool withEmit;
    std::vector<std::string> wantLogs;  // substrings, each in some line
    bool wantEmit;
    bool wantEdited;
  };
  // The cases cover how the kind of an update is chosen. A callback query takes precedence over a
  // message in the same update, channel posts and edits are handled as messages, and a message
  // that is not an object counts as unsupported. A command is logged as handled and yields no
  // record. Without an emit function the update ends in a warning.
  const Case cases[] = {
      {"callback query wins over a message",
       parse(R"({"update_id":3,"callback_query":{"id":"q","data":"x"},"message":{"chat":{"id":1},"text":"m"}})"),
       true, {"telegram.update_received component=plugin.telegram-bot mode=external kind=callback_query update_id=3"},
       false, false},
      {"edited channel post", parse(R"({"update_id":4,"edited_channel_post":{"chat":{"id":-100,"type":"channel"},
                                       "message_id":2,"text":"p"}})"),
       true,
       {"kind=message update_id=4 chat_id=-100 text=p edited=true",
        "telegram.perception_built component=plugin.telegram-bot mode=external update_id=4 has_routing_hint=false"},
       true, true},
      {"channel post", parse(R"({"update_id":5,"channel_post":{"chat":{"id":-100},"message_id":2,"text":"q"}})"), true,
       {"edited=false"}, true, false},
      {"member update is unsupported", parse(R"({"update_id":6,"my_chat_member":{"chat":{"id":1}}})"), true,
       {"kind=unsupported update_id=6"}, false, false},
      {"mistyped message is unsupported", parse(R"({"update_id":7,"message":"hi"})"), true,
       {"kind=unsupported update_id=7"}, false, false},
      {"no chat: no perception", parse(R"({"update_id":8,"message":{"text":"x","chat":"c"}})"), true,
       {"WARN telegram.perception_nil component=plugin.telegram-bot mode=external update_id=8 chat_id=\"\" "
        "reason=\"buildPerception returned nil\""},
       false, false},
      {"command", parse(R"({"update_id":9,"message":{"chat":{"id":1},"message_id":3,"text":"/help"}})"), true,
       {"telegram.command_handled component=plugin.telegram-bot mode=external update_id=9 text=/help"}, false, false},
      {"no emit callback", parse(R"({"update_id":10,"message":{"chat":{"id":1},"text":"x"}})"), false,
       {"WARN telegram.emit_nil component=plugin.telegram-bot mode=external update_id=10 "
        "reason=\"emit callback is nil\""},
       false, false},
  };
  for (const auto& c : cases) {
    LogLines logs;
    PluginRig rig(Json::object());
    EmitLog emits;
    if (c.withEmit) emits.attach(*rig.plugin);
    handleUpdate(*rig.plugin, bg(), c.update);
    // The lines are joined into one string because the substrings a case expects may stand in
    // different lines, as with the edited channel post, which expects two.
    std::string all;
    for (const auto& l : logs.all()) all += l;
    for (const auto& want : c.wantLogs) EXPECT_THAT(all, HasSubstr(want)) << c.name;
    // A fatal check, because records[0] is read just below and would not exist if nothing had been
    // emitted.
    ASSERT_EQ(emits.size(), c.wantEmit ? 1u : 0u) << c.name;
    if (c.wantEmit) {
      EXPECT_EQ(emits.records[0]["raw_data"]["is_edited"], c.wantEdited) << c.name;
    }
  }
}

// One routing lookup per message: the typing indicator takes the chain the
// routing hint looked up; only a reply routed by the message registry makes
// it ask for the chat's chain itself. A failed lookup is an empty chain.
TEST(HandleUpdateTest, OneRoutingLookupPerMessage) {
  PluginRig rig(Json::object());
  // The host handler below reads this flag for every lookup, so one rig can serve both the working
  // and the failing cases.
  std::atomic<bool> routingDown{false};
  rig.attachHost({{"routing.resolve", [&](const pluginbus::Envelope& req) {
                     if (routingDown) return HostAnswer::fail("INTERNAL", "routing down");
                     std::string key = base::member(*req.params, "routing_key");
                     return HostAnswer::ok({{"routing_key", key}, {"chain_id", "chain-a"}, {"found", true}});
                   }}});
  EmitLog emits;
  emits.attach(*rig.plugin);
  // Ties message 500 of chat -42 to chain-r. Message 499 is left unregistered, so a reply to it
  // has to fall back to the chat's own chain.
  registerMsg(*rig.plugin, "-42", 500, "chain-r");
  auto message = [](int64_t id, int64_t replyTo) {
    Json u = textUpdate(id, "hi");
    // A replyTo of 0 means that the message is not a reply, so the field is then left out
    // altogether.
    if (replyTo) u["message"]["reply_to_message"] = {{"message_id", replyTo}};
    return u;
  };
  struct Case {
    const char* name;
    Json update;
    bool down;
    std::string wantHint;  // "" for none
    std::string wantTypingChain;
  };
  // In the third case the hint comes from the registry, chain-r, without asking the host. The one
  // lookup is then the typing indicator's own and returns chain-a. In the first two cases the one
  // lookup serves both. The last case expects an empty typing chain, so a value left over from the
  // earlier messages would fail it.
  const Case cases[] = {
      {"plain message", message(1, 0), false, "chain-a", "chain-a"},
      {"reply to an unregistered message", message(2, 499), false, "chain-a", "chain-a"},
      {"reply to a registered message", message(3, 500), false, "chain-r", "chain-a"},
      {"failed lookup", message(4, 0), true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routingDown = c.down;
    // The rig is shared by all the cases, so the number of lookups is taken as a difference from
    // this count.
    size_t before = rig.host->requests("routing.resolve").size();
    size_t emitted = emits.size();
    handleUpdate(*rig.plugin, bg(), c.update);
    EXPECT_EQ(rig.host->requests("routing.resolve").size() - before, 1u);
    ASSERT_EQ(emits.size(), emitted + 1);
    Json hint;
    {
      std::lock_guard lk(emits.mu);
      hint = base::member(base::member(emits.records.back(), "routing_hint"), "target_chain_id");
    }
    EXPECT_EQ(hint.is_string() ? hint.get<std::string>() : "", c.wantHint);
    std::lock_guard lk(rig.plugin->typing.typingMu);
    // at() throws if no typing state exists for the chat, so it also checks that the message
    // started the indicator. The map's mutex is taken before the state's own, and both stay locked
    // until the end of the loop body.
    auto state = rig.plugin->typing.typingStops.at("-42");
    std::lock_guard stateLock(state->mu);
    EXPECT_EQ(state->chain, c.wantTypingChain);
  }
  // Ends the typing that the messages started before the rig is destroyed. The locks taken in the
  // loop are released by now.
  stopAllTyping(*rig.plugin);
}

TEST(HandleUpdateTest, CommandFromChatOutsideTheAllowListGetsNothing) {
  LogLines logs;
  PluginRig rig(Json{{"allowed_chats", "-42"}});
  EmitLog emits;
  emits.attach(*rig.plugin);
  // The chat is not in the allow list, so /help brings no answer and no other API call. The update
  // ends as an ordinary message would, with no perception built and one log line saying so.
  handleUpdate(*rig.plugin, bg(), parse(R"({"update_id":1,"message":{"chat":{"id":-7},"message_id":3,"text":"/help"}})"));
  EXPECT_TRUE(rig.api.requests().empty());
  EXPECT_EQ(emits.size(), 0u);
  EXPECT_EQ(logs.of("telegram.perception_nil").size(), 1u);
}

// --- the poll loop ---

// Runs pollLoop on a task with short waits; stop() ends it.
struct LoopRunner {
  // Two contexts with opposite directions: the test cancels pollCtx to end the loop, and the loop
  // reports through done that it has returned.
  base::Ctx pollCtx = base::Context::withCancel(bg());
  base::Ctx done = base::Context::withCancel(bg());

  LoopRunner(Plugin& p, pollTiming timing) {
    // The contexts are copied into the task, so they stay valid whatever happens to the runner.
    // The plugin is captured by reference, so the runner has to be declared after the rig and is
    // then destroyed first. A constructor can't use the fatal ASSERT macros, hence EXPECT.
    EXPECT_FALSE(base::spawn([&p, timing, pollCtx = pollCtx, done = done] { pollLoop(p, pollCtx, done, timing); }));
  }
  // Stops the loop also when a failed ASSERT leaves the test early. Calling stop() a second time
  // after an explicit one does no harm.
  ~LoopRunner() { stop(); }
  // Returns whether the loop ended within ten seconds of the cancel, so a loop that ignores it
  // shows up as false instead of hanging the test.
  bool stop() {
    pollCtx->cancel();
    return done->waitFor(10s);
  }
};

// The lines of `text` that carry `event`.
std::vector<std::string> linesOf(const std::string& text, const std::string& event) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find(" " + event + " ") != std::string::npos) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(PollLoopTest, FailuresBackOffRebuildAndRecover) {
  LogLines logs;
  PluginRig rig(Json::object());
  EmitLog emits;
  emits.attach(*rig.plugin);
  {
    // A client that gives up quickly, so that a hanging poll times out.
    HttpClientOptions o;
    // The first reply is held for two seconds, so a limit of 300 ms turns it into a timeout. The
    // client is replaced under the plugin's mutex and before the loop starts.
    o.timeout = 300ms;
    std::lock_guard lk(rig.plugin->mu);
    rig.plugin->client = newHTTPClient(o);
  }
  rig.api.enqueue("getUpdates", BotReply::ok(Json::array()).after(2s));  // times out
  rig.api.enqueue("getUpdates", BotReply::apiError(500, "Internal Server Error"));
  rig.api.enqueue("getUpdates", BotReply::dropped());
  rig.api.enqueue("getUpdates", BotReply::badGateway());
  rig.api.pushUpdate(textUpdate(1, "after the storm"));

  // The first number is the starting delay and the second the cap. The delay is doubled before it
  // is used, so the first failure waits 20 ms and not 10.
  LoopRunner loop(*rig.plugin, {10ms, 1000ms, 10ms});
  ASSERT_TRUE(eventually([&] { return emits.size() == 1; }, 15s));
  ASSERT_TRUE(loop.stop());

  auto errors = logs.of("telegram.poll_error");
  // The four failures are a timeout, an API error, a dropped connection and a bad gateway, and all
  // feed the same back-off. The fourth wait is 160 ms, so rebuilding the client after the third
  // failure does not restart the delay.
  EXPECT_EQ(attr(errors, "retry"), (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms"}));
  auto rebuilt = logs.of("telegram.http_client_rebuilt");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_THAT(rebuilt[0], HasSubstr("reason=\"poll failed 3 times: "));
  // The count restarted at the rebuild: one failure since.
  EXPECT_EQ(attr(logs.of("telegram.poll_recovered"), "after_failures"), std::vector<std::string>{"1"});
  // A failed request's error text could carry the request URL, which holds the bot token in the
  // Bot API, so no line may contain it.
  for (const auto& l : logs.all()) EXPECT_EQ(l.find(testsupport::kRigToken), std::string::npos) << l;
}

TEST(PollLoopTest, DelayCapsRebuildsEveryThirdAndSuccessResets) {
  LogLines logs;
  PluginRig rig(Json::object());
  // Six failures, one success and a seventh failure. The delays run 20 and 40, then stay at the
  // cap of 50 where doubling would give 80. After the success the seventh failure waits 20 again.
  // Failures three and six each rebuild the client.
  for (int i = 0; i < 6; ++i) rig.api.enqueue("getUpdates", BotReply::apiError(500, "boom"));
  rig.api.enqueue("getUpdates", BotReply::ok(Json::array()));
  rig.api.enqueue("getUpdates", BotReply::apiError(500, "again"));

  LoopRunner loop(*rig.plugin, {10ms, 50ms, 10ms});
  ASSERT_TRUE(logs.waitFor("telegram.poll_error", 7, 15s));
  ASSERT_TRUE(loop.stop());
  EXPECT_EQ(attr(logs.of("telegram.poll_error"), "retry"),
            (std::vector<std::string>{"20ms", "40ms", "50ms", "50ms", "50ms", "50ms", "20ms"}));
  EXPECT_EQ(logs.of("telegram.http_client_rebuilt").size(), 2u);
  // The sixth failure triggered a rebuild, so the success reports nothing.
  EXPECT_TRUE(logs.of("telegram.poll_recovered").empty());
}

TEST(PollLoopTest, CancelEndsALongPollAtOnce) {
  LogLines logs;
  PluginRig rig(Json::object());
  LoopRunner loop(*rig.plugin, {});
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  // The fake API leaves the poll open, and the request itself asks for a 30 second wait. Since
  // stop() gives up after ten seconds, true means the cancel broke the request off. Being
  // cancelled must not count as a poll failure either, so nothing is logged and the client is
  // kept.
  EXPECT_TRUE(loop.stop());
  EXPECT_TRUE(logs.of("telegram.poll_error").empty());
  EXPECT_TRUE(logs.of("telegram.http_client_rebuilt").empty());
}

// Milliseconds are printed the way Go prints durations: below a second in ms, fractions without
// trailing zeros, and from a minute on with the seconds kept even when they are zero, as in
// "1m0s".
TEST(GoDurationTest, Forms) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"}, {100, "100ms"}, {1000, "1s"}, {1500, "1.5s"}, {30000, "30s"}, {90000, "1m30s"}, {60000, "1m0s"}};
  for (auto [ms, want] : cases) EXPECT_EQ(goDuration(std::chrono::milliseconds(ms)), want) << ms;
}

// --- start and stop ---

TEST(PerceptionLifecycleTest, IdleWithoutTokenThenStartsOnceConfigured) {
  LogLines logs;
  PluginRig rig(Json{{"bot_token", ""}});
  // Starting without a token is no failure: it returns no error, logs why it stays idle and sends
  // nothing. The same plugin can be started later, once a configuration with a token is loaded.
  EXPECT_FALSE(rig.plugin->StartPerception(bg(), [](Json) {}));
  EXPECT_EQ(logs.of("telegram.perception.idle").size(), 1u);
  EXPECT_THAT(logs.of("telegram.perception.idle")[0], HasSubstr("reason=\"bot_token is empty\""));
  EXPECT_TRUE(rig.api.requests().empty());

  ASSERT_FALSE(rig.load());  // now with a token
  EXPECT_FALSE(rig.plugin->StartPerception(bg(), [](Json) {}));
  EXPECT_FALSE(rig.plugin->StartPerception(bg(), [](Json) {}));  // running: no second start
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  // One getMe and one setMyCommands after two start calls show that the second call returned
  // without repeating the setup.
  EXPECT_EQ(rig.api.requests("getMe").size(), 1u);
  EXPECT_EQ(rig.api.last("getMe")->body, "{}");
  EXPECT_EQ(rig.plugin->snapshot().botUsername, "fake_bot");
  EXPECT_EQ(rig.api.requests("setMyCommands").size(), 1u);
  // Without an SDK the subscriptions fail; the start goes on.
  EXPECT_THAT(logs.of("telegram.llm_stream_subscribe_failed").at(0), HasSubstr("err=\"SDK unavailable\""));
  EXPECT_THAT(logs.of("telegram.agent_event_subscribe_failed").at(0), HasSubstr("error=\"SDK unavailable\""));
  EXPECT_EQ(logs.of("telegram.perception.started").size(), 1u);

  EXPECT_FALSE(rig.plugin->StopPerception(bg()));
  EXPECT_EQ(logs.of("telegram.perception.stopped").size(), 1u);
  // A stop has to clear the cancel and done contexts and the emit function. Left in place, they
  // would make the plugin look as if it were still running.
  std::lock_guard lk(rig.plugin->mu);
  EXPECT_FALSE(rig.plugin->cancel);
  EXPECT_FALSE(rig.plugin->done);
  EXPECT_FALSE(rig.plugin->emit);
}

TEST(PerceptionLifecycleTest, StartFailuresAreLoggedAndSurvived) {
  LogLines logs;
  PluginRig rig(Json::object());
  // Both setup calls are refused. Neither refusal ends the start: the bot name just stays empty,
  // and the update pushed below is still polled and emitted.
  rig.api.enqueue("getMe", BotReply::apiError(401, "Unauthorized"));
  rig.api.enqueue("setMyCommands", BotReply::apiError(400, "Bad Request: too many commands"));
  EmitLog emits;
  ASSERT_FALSE(rig.plugin->StartPerception(bg(), emits.func()));
  EXPECT_THAT(logs.of("telegram.getme_failed").at(0), HasSubstr("error=\"telegram api error 401: Unauthorized\""));
  EXPECT_THAT(logs.of("telegram.set_commands_failed").at(0), HasSubstr("too many commands"));
  EXPECT_EQ(rig.plugin->snapshot().botUsername, "");
  rig.api.pushUpdate(textUpdate(1, "still polling"));
  EXPECT_TRUE(eventually([&] { return emits.size() == 1; }));
  (void)rig.plugin->StopPerception(bg());
}

TEST(PerceptionLifecycleTest, SubscriptionsAndTheirEnd) {
  PluginRig rig(Json::object());
  // The two subscriptions get different ids, so the checks after the stop can tell whether each id
  // went back through the matching unsubscribe call.
  rig.attachHost({{"event.subscribe", [](auto&) { return HostAnswer::ok({{"subscription_id", "sub-llm"}}); }},
                  {"agent.event.subscribe", [](auto&) { return HostAnswer::ok({{"subscription_id", "sub-agent"}}); }}});
  ASSERT_FALSE(rig.plugin->StartPerception(bg(), [](Json) {}));
  EXPECT_EQ(*rig.host->requests("event.subscribe").at(0).params, (Json{{"pattern", "brain.llm.stream"}}));
  EXPECT_EQ(*rig.host->requests("agent.event.subscribe").at(0).params, (Json{{"pattern", "chain.node.appended"}}));
  {
    std::lock_guard lk(rig.plugin->mu);
    EXPECT_EQ(rig.plugin->llmStreamSub, "sub-llm");
    EXPECT_EQ(rig.plugin->agentEventSub, "sub-agent");
  }
  ASSERT_FALSE(rig.plugin->StopPerception(bg()));
  EXPECT_EQ(*rig.host->requests("agent.event.unsubscribe").at(0).params, (Json{{"subscription_id", "sub-agent"}}));
  EXPECT_EQ(*rig.host->requests("event.unsubscribe").at(0).params, (Json{{"subscription_id", "sub-llm"}}));
  std::lock_guard lk(rig.plugin->mu);
  // The ids are emptied on stop, so a later stop has nothing stale to unsubscribe.
  EXPECT_EQ(rig.plugin->llmStreamSub, "");
  EXPECT_EQ(rig.plugin->agentEventSub, "");
}

TEST(PerceptionLifecycleTest, StopDoesNotWaitLongForAStuckPollTask) {
  PluginRig rig(Json::object());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> emitted{0};
  // The emit function blocks until the release, which keeps the update's handling stuck inside it
  // while the plugin is being stopped.
  ASSERT_FALSE(rig.plugin->StartPerception(bg(), [&, released](Json) {
    ++emitted;
    released.wait();
  }));
  base::Ctx pollDone;
  {
    std::lock_guard lk(rig.plugin->mu);
    // The done context is copied before the stop because StopPerception clears the field. The copy
    // is what lets the test see later that the poll task has really ended.
    pollDone = rig.plugin->done;
  }
  rig.api.pushUpdate(textUpdate(1, "slow"));
  ASSERT_TRUE(eventually([&] { return emitted == 1; }));

  auto start = std::chrono::steady_clock::now();
  (void)rig.plugin->StopPerception(bg());
  // The emission is still blocked at this point, so the stop must have given up waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  release.set_value();
  EXPECT_TRUE(pollDone->waitFor(10s));
  // Update 1 finishes after the stop and still counts as handled, which moves the confirmable
  // offset to 1 + 1 = 2.
  EXPECT_TRUE(eventually([&] { return rig.plugin->ledger->confirmable() == 2; }));
}

// --- the real binary ---

TEST(PollEndToEndTest, TextMessageBecomesTheRecord) {
  BinaryRig rig;
  rig.start({{"routing.resolve", [](auto&) {
                return HostAnswer::ok({{"routing_key", "telegram:chat:-1001"}, {"chain_id", "chain-a"}, {"found", true}});
              }}});
  ASSERT_TRUE(rig.api.waitForRequests("setMyCommands", 1));
  EXPECT_EQ(rig.api.last("setMyCommands")->json["commands"].size(), 14u);
  // The pushed update carries no update_id, so the one returned by pushUpdate is used in the
  // expected record below.
  int64_t id = rig.api.pushUpdate(parse(R"({"message":{
      "message_id": 31, "date": 1700000000, "text": "你好 bot",
      "chat": {"id": -1001, "type": "supergroup", "title": "Team"},
      "from": {"id": 5550001, "is_bot": false, "first_name": "Alice", "username": "alice_w"}}})"));
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1));
  Json message = rig.emitted().at(0);
  // The message alone, without the update around it: raw_update in the record holds just this
  // object. The chat and the sender are copied into the record unchanged from here as well.
  Json raw = parse(R"({"message_id": 31, "date": 1700000000, "text": "你好 bot",
      "chat": {"id": -1001, "type": "supergroup", "title": "Team"},
      "from": {"id": 5550001, "is_bot": false, "first_name": "Alice", "username": "alice_w"}})");
  // The record is compared as a whole, so an added, missing or retyped field fails the test. Ids
  // become text, and message_uid joins the platform, chat and message as "telegram:-1001:31". The
  // date appears twice, as formatted text in timestamp and as the original number in raw_data.
  Json want = {
      {"source", "telegram"},
      {"platform", "telegram"},
      {"type", "text"},
      {"message_type", "text"},
      {"sender", "5550001"},
      {"user_id", "5550001"},
      {"platform_user_id", "5550001"},
      {"chat_id", "-1001"},
      {"platform_chat_id", "-1001"},
      {"content", "你好 bot"},
      {"text", "你好 bot"},
      {"message_uid", "telegram:-1001:31"},
      {"timestamp", base::formatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)))},
      {"chat_context", {{"chat_id", "-1001"}, {"chat_type", "supergroup"}, {"is_group_chat", true},
                        {"is_topic_message", false}, {"chat_title", "Team"}, {"thread_id", ""}}},
      {"raw_data", {{"update_id", id}, {"message_id", "31"}, {"chat", raw["chat"]}, {"from_user", raw["from"]},
                    {"date", 1700000000}, {"is_edited", false}, {"raw_update", raw}, {"bot_username", "fake_bot"}}},
      {"username", "alice_w"},
      {"user_name", "Alice"},
      {"routing_hint", {{"target_chain_id", "chain-a"}}},
  };
  EXPECT_EQ(message, want) << message.dump(2);
  EXPECT_TRUE(rig.host->waitForStderr("has_routing_hint=true hint=map[target_chain_id:chain-a]"));
}

TEST(PollEndToEndTest, PhotoIsDownloadedBeforeTheEmit) {
  BinaryRig rig;
  rig.api.addFile("photo-big", "photos/file_9.jpg", "JPEG-BYTES");
  rig.start();
  rig.api.pushUpdate(parse(R"({"message":{"message_id": 5, "date": 1700000000, "caption": "our cat",
      "chat": {"id": 12, "type": "private"}, "from": {"id": 12},
      "photo": [{"file_id": "photo-small", "width": 90, "height": 90},
                {"file_id": "photo-big", "width": 1280, "height": 1280}]}})"));
  // The emission has to come after the download, so the file is expected on disk as soon as this
  // request is seen.
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1));
  Json message = rig.emitted().at(0);
  EXPECT_EQ(message["type"], "image");
  EXPECT_EQ(message["text"], "our cat");
  ASSERT_EQ(message["media_files"].size(), 1u) << message.dump(2);
  EXPECT_EQ(message["media_files"][0]["type"], "image");
  // Of the two sizes offered, the 1280 pixel one is taken, and the single download checked at the
  // end shows that the small one is not fetched too.
  EXPECT_EQ(message["media_files"][0]["file_id"], "photo-big");
  std::string path = base::toString(base::member(message["media_files"][0], "path"));
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(rig.dir.path()) / "chat_12");
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "JPEG-BYTES");
  // The path is given in the media list and again in the content parts, and both must name the
  // same file.
  EXPECT_EQ(message["content"]["parts"][1]["file_path"], path);
  EXPECT_EQ(rig.api.requests(testsupport::kFileDownload).size(), 1u);
}

TEST(PollEndToEndTest, CommandAnswersAndCleansUp) {
  BinaryRig rig;
  rig.start();
  rig.api.pushUpdate(parse(R"({"message":{"message_id": 44, "date": 1700000000, "text": "/help",
      "chat": {"id": -42, "type": "group"}, "from": {"id": 7}}})"));
  ASSERT_TRUE(rig.api.waitForRequests("sendMessage", 1));
  auto sent = rig.api.last("sendMessage")->json;
  EXPECT_EQ(sent["chat_id"], "-42");
  EXPECT_EQ(sent["parse_mode"], "HTML");
  // The user's command, then (after the 1 s delay) the answer itself.
  ASSERT_TRUE(rig.api.waitForRequests("deleteMessage", 2, 10s));
  auto deletes = rig.api.requests("deleteMessage");
  // The chat id is sent as text but the message id as a number, in the form it had in the update.
  EXPECT_EQ(deletes[0].json, (Json{{"chat_id", "-42"}, {"message_id", 44}}));
  EXPECT_EQ(deletes[1].json["chat_id"], "-42");
  // The second delete must be for another message than the user's command, which was number 44.
  EXPECT_NE(deletes[1].json["message_id"], 44);
  EXPECT_TRUE(rig.emitted().empty());
  EXPECT_TRUE(rig.host->waitForStderr("telegram.command_handled"));
}

TEST(PollEndToEndTest, PollFaultsBackOffRebuildAndRecover) {
  BinaryRig rig;
  rig.api.enqueue("getUpdates", BotReply::apiError(500, "Internal Server Error"));
  rig.api.enqueue("getUpdates", BotReply::ok(Json::array()));
  rig.api.enqueue("getUpdates", BotReply::dropped());
  // The body breaks off after the cut, so the client gets an incomplete answer. Update 99 must not
  // be used from it: that would move the offset past update 1, and the message waited for below
  // would be lost.
  BotReply cut = BotReply::ok(Json::array({textUpdate(99, "never whole")}));
  cut.cutAfter = 10;
  rig.api.enqueue("getUpdates", cut);
  rig.api.enqueue("getUpdates", BotReply::badGateway());
  rig.start();
  rig.api.pushUpdate(textUpdate(1, "made it"));
  // The four waits add up to 2 + 2 + 4 + 8 = 16 seconds, so the time limit has to lie well above
  // that.
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, 30s));
  EXPECT_EQ(rig.emitted().at(0)["text"], "made it");

  std::string log = rig.host->stderrText();
  // The first failure waits 2 s. The empty but successful answer resets the delay, so the dropped
  // connection waits 2 s again, and the cut answer and the bad gateway then double it to 4 and 8.
  EXPECT_EQ(attr(linesOf(log, "telegram.poll_error"), "retry"), (std::vector<std::string>{"2s", "2s", "4s", "8s"}));
  EXPECT_THAT(log, HasSubstr("telegram.poll_recovered component=plugin.telegram-bot mode=external after_failures=1"));
  EXPECT_THAT(log, HasSubstr("telegram.http_client_rebuilt component=plugin.telegram-bot mode=external "
                             "reason=\"poll failed 3 times: "));
}

TEST(PollEndToEndTest, BadUpdatesNeverStopThePoll) {
  BinaryRig rig;
  // Of the objects, four still give a record: the one without an id, which counts as 0, and
  // updates 4, 5 and 6. Updates 1, 2 and 3 have no usable message or chat and are consumed
  // silently. Wrongly typed or huge fields in 4 and 5 must not cost the rest of the message.
  rig.api.enqueue("getUpdates", BotReply::ok(parse(R"([
      7, "x", null,
      {"message": {"chat": {"id": 1}, "text": "no id"}},
      {"update_id": 1, "poll": {"id": "p"}},
      {"update_id": 2, "message": "str"},
      {"update_id": 3, "message": {"chat": "c", "text": 5, "from": 9}},
      {"update_id": 4, "message": {"chat": {"id": [1]}, "from": {"id": {}}, "photo": "p", "entities": "e",
                                   "caption_entities": [{"type": "mention", "offset": "x"}], "date": "soon",
                                   "reply_to_message": 3, "message_thread_id": true}},
      {"update_id": 5, "edited_message": {"chat": {"id": -9, "type": 1}, "text": "ok", "photo": [1],
                                          "entities": [{"type": "mention", "offset": 1e300, "length": -1e300}],
                                          "date": 1e300, "message_id": "x", "edit_date": [], "dice": {"emoji": 3}}},
      {"update_id": 6, "message": {"chat": {"id": -42}, "text": "fine"}}])")));
  rig.start();
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 4, 15s));
  // Four chats: each chat's records come in order, the chats in any order.
  std::map<std::string, std::string> textByChat;
  for (const auto& m : rig.emitted()) textByChat[base::toString(m["chat_id"])] = base::toString(m["text"]);
  EXPECT_EQ(textByChat, (std::map<std::string, std::string>{
                            {"1", "no id"}, {"[1]", ""}, {"-9", "ok"}, {"-42", "fine"}}));  // a list id prints as one
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 2));
  // The highest id in the batch is 6, so the next request asks for 7. A lower offset would bring
  // the malformed updates back.
  EXPECT_EQ(rig.api.requests("getUpdates")[1].json["offset"], 7);
}

// A Bot API answer nested far deeper than any Telegram object (getMe, one
// update of getUpdates, getFile) is refused as a whole with an error; the
// process lives on and the next answers are used.
TEST(PollEndToEndTest, DeeplyNestedAnswersAreRefusedAndSurvived) {
  BinaryRig rig;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');  // ~200 KB
  // Puts the result into the answer as plain text, so the test never has to build the deeply
  // nested value as a Json object itself.
  auto answer = [](const std::string& result) {
    return BotReply::raw(200, R"({"ok":true,"result":)" + result + "}", "application/json");
  };
  rig.api.enqueue("getMe", answer(R"({"username":"deep_bot","x":)" + deep + "}"));
  // Only one field of update 1 is too deep, yet the whole answer is refused. The poll counts it as
  // a failure and goes on to the next answer.
  rig.api.enqueue("getUpdates", answer(R"([{"update_id":1,"message":{"chat":{"id":1},"text":"a","x":)" + deep + "}}]"));
  rig.api.addFile("photo-1", "photos/p.jpg", "JPEG");
  rig.api.enqueue("getFile", answer(deep));
  rig.start();
  rig.api.pushUpdate(parse(R"({"update_id": 2, "message": {"message_id": 5, "chat": {"id": 12, "type": "private"},
      "from": {"id": 12}, "caption": "after", "photo": [{"file_id": "photo-1"}]}})"));
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, 20s));
  EXPECT_EQ(rig.emitted().at(0)["text"], "after");
  // The refused getFile costs only the attachment. The message is emitted with its caption and
  // without the media_files field.
  EXPECT_FALSE(rig.emitted().at(0).contains("media_files"));

  // Standard error is read apart from the bus: wait until it caught up.
  ASSERT_TRUE(rig.host->waitForStderr("telegram.perception_built"));
  std::string log = rig.host->stderrText();
  for (const char* event : {"telegram.getme_failed", "telegram.poll_error", "telegram.media_download_failed"}) {
    auto lines = linesOf(log, event);
    // Each of the three refused answers leaves exactly one line under the event of the call it
    // belongs to, and all give the same reason.
    ASSERT_EQ(lines.size(), 1u) << event << "\n" << log;
    EXPECT_THAT(lines[0], HasSubstr("json: nesting deeper than 512")) << event;
  }
  auto built = linesOf(log, "telegram.perception_built");
  ASSERT_EQ(built.size(), 1u) << log;
  // A single built perception, for update 2, shows that nothing of update 1 was used.
  EXPECT_THAT(built[0], HasSubstr("update_id=2"));
}

// Values the strict decoder refused (a lone surrogate, a raw 0xFF byte, a
// number beyond a double) spoil only themselves; elements that cannot be
// used at all are skipped with a warning. The updates around them are
// delivered and the offset moves past the whole batch.
TEST(PollEndToEndTest, PoisonedUpdatesNeverWedgeTheBatch) {
  BinaryRig rig;
  std::string body = R"({"ok":true,"result":[
      {"update_id":1,"message":{"chat":{"id":1},"text":"surrogate \ud83d!"}},
      {"update_id":2,"message":{"chat":{"id":1},"text":"byte )" "\xFF" R"(!"}},
      {"update_id":3,"message":{"chat":{"id":1},"text":"huge","date":1e400}},
      "junk",
      {"update_id":{"no":"id"},"message":{"chat":{"id":1},"text":"unusable id"}},
      {"update_id":6,"message":{"chat":{"id":1},"text":"after"}}]})";
  rig.api.enqueue("getUpdates", BotReply::raw(200, body, "application/json"));
  rig.start();
  // Six elements go in and four come out: the string and the update whose id is an object are
  // skipped.
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 4, 15s));
  std::vector<std::string> texts;
  for (const auto& m : rig.emitted()) texts.push_back(base::toString(m["text"]));
  // The lone surrogate and the stray byte each become one replacement character, and the text
  // around them is kept. The number that is too large leaves its message deliverable.
  EXPECT_EQ(texts, (std::vector<std::string>{"surrogate \uFFFD!", "byte \uFFFD!", "huge", "after"}));
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 2));
  EXPECT_EQ(rig.api.requests("getUpdates")[1].json["offset"], 7);
  ASSERT_TRUE(rig.host->waitForStderr("reason=\"no usable update_id\""));
  std::string log = rig.host->stderrText();
  auto skipped = linesOf(log, "telegram.update_skipped");
  // The index counts from zero, so "junk" is number 3. A missing update_id would count as 0 and
  // could still run, but an id that is present as an object can't be used and is skipped.
  ASSERT_EQ(skipped.size(), 2u) << log;
  EXPECT_THAT(skipped[0], HasSubstr("index=3"));
  EXPECT_THAT(skipped[0], HasSubstr("reason=\"not an object\""));
  EXPECT_THAT(skipped[1], HasSubstr("update_id=map[no:id]"));
  EXPECT_THAT(skipped[1], HasSubstr("reason=\"no usable update_id\""));
  EXPECT_TRUE(linesOf(log, "telegram.poll_error").empty()) << log;
}

// Five presses in one chat whose host calls take two seconds each hold only
// that chat: a message from another chat is perceived while the presses are
// still being handled, and the presses are answered in the order made.
TEST(PollEndToEndTest, SlowPressesDelayOnlyTheirChat) {
  BinaryRig rig;
  rig.start({{"chain.state.get", [](auto&) {
                // Each press needs such a host call, so the five together take about ten seconds
                // in one chat's queue. That leaves time to push a message from another chat while
                // they run.
                std::this_thread::sleep_for(2s);
                return HostAnswer::fail("not_found", "no such chain");
              }}});
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  std::vector<std::string> pressIDs;
  for (int i = 0; i < 5; ++i) {
    rig.api.pushCallbackQuery(-5, 100, "chain_info:c" + std::to_string(i));
    // The fake API numbers its callback queries from 1, while the chains in the button data count
    // from 0.
    pressIDs.push_back("cbq-" + std::to_string(i + 1));
  }
  ASSERT_TRUE(rig.host->waitForRequest("chain.state.get", 1));
  rig.api.pushUpdate(parse(R"({"message":{"message_id": 9, "date": 1700000000, "text": "meanwhile",
      "chat": {"id": -7, "type": "group"}, "from": {"id": 8}}})"));
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, 30s));
  EXPECT_EQ(rig.emitted().at(0)["text"], "meanwhile");
  // Fewer than five lookups at the moment of the emission shows that it came while presses were
  // still waiting. If all chats shared one queue, the message would come after the fifth lookup.
  EXPECT_LT(rig.host->requests("chain.state.get").size(), 5u) << "the message waited for the presses";

  ASSERT_TRUE(rig.api.waitForRequests("answerCallbackQuery", 5, 60s));
  std::vector<std::string> answered;
  for (const auto& r : rig.api.requests("answerCallbackQuery")) {
    answered.push_back(base::toString(r.params()["callback_query_id"]));
  }
  EXPECT_EQ(answered, pressIDs);
}

// A host whose storage never answers does not hold up the start: polling
// begins at once and the first message is perceived without the stored
// activity and bindings (restoring them would take a minute).
TEST(PollEndToEndTest, SilentStorageDoesNotDelayPolling) {
  BinaryRig rig;
  rig.start({{"plugin.storage.get", [](auto&) { return HostAnswer::silence(); }}});
  rig.api.pushUpdate(textUpdate(1, "hello early"));
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, 20s));
  EXPECT_EQ(rig.emitted().at(0)["text"], "hello early");
  // Checks that the storage was really asked. Without this the test would also pass if the plugin
  // had not tried to restore anything.
  EXPECT_TRUE(rig.host->waitForRequest("plugin.storage.get", 1));
}

// The host never answers the first emission: the poll task waits for the
// SDK's 30 s limit, then goes on with the next update.
TEST(PollEndToEndTest, UnansweredEmitHoldsThePollAtMostThirtySeconds) {
  BinaryRig rig;
  std::atomic<int> calls{0};
  // Only the first emission is left unanswered. Both messages are from chat -42, so the second has
  // to wait behind the first.
  rig.start({{"perception.emit", [&](auto&) { return ++calls == 1 ? HostAnswer::silence() : HostAnswer::ok(); }}});
  rig.api.pushUpdate(textUpdate(1, "first"));
  rig.api.pushUpdate(textUpdate(2, "second"));
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1));
  EXPECT_FALSE(rig.host->waitForRequest("perception.emit", 2, 3s));  // blocked on the first
  // The limit of 45 seconds leaves room for the 30 second wait of the first emission to run out.
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 2, 45s));
  EXPECT_EQ(rig.emitted().at(1)["text"], "second");
  EXPECT_TRUE(rig.host->waitForStderr("pluginsdk.emit_failed"));
}

// A chat's updates keep their order whatever the host's pace: a message's
// routing lookup waits for the emission before it to be answered, and a
// command between two messages is handled after the first emission and
// before the second message is looked up.
TEST(PollEndToEndTest, AChatsUpdatesKeepTheirOrderAtTheHostsPace) {
  BinaryRig rig;
  // emitsOpen is above zero while the host is still answering an emission. A lookup that arrives
  // in that time adds to overlaps, which must stay 0.
  std::atomic<int> emitsOpen{0}, resolves{0}, overlaps{0};
  // Both start at -1, which no count of requests can give, so a handler that never took its
  // measurement fails the checks at the end.
  std::atomic<int> helpBeforeFirstEmitAnswered{-1}, helpBeforeLastResolve{-1};
  rig.start({{"routing.resolve",
              [&](auto&) {
                if (emitsOpen.load() > 0) ++overlaps;
                // Messages m1 to m5 make five lookups and the command makes none, so the sixth
                // belongs to m7. The answer to /help must have been sent by then, so one
                // sendMessage is expected.
                if (++resolves == 6) helpBeforeLastResolve = int(rig.api.requests("sendMessage").size());
                return HostAnswer::ok({{"found", false}});
              }},
             {"perception.emit", [&](const pluginbus::Envelope& req) {
                ++emitsOpen;
                std::string text = base::toString(req.params.value_or(Json())["message"]["text"]);
                // m5 stands directly before the command and is held for 300 ms, to give the
                // command a chance to overtake it. The other texts have two characters, so they
                // wait 5 * 2 = 10 ms.
                std::this_thread::sleep_for(text == "m5" ? 300ms : std::chrono::milliseconds(5 * (text.size() % 3)));
                // Measured at the end of m5's hold, just before it is answered. Any sendMessage
                // counted here would mean that the command ran while the message before it was
                // still open.
                if (text == "m5") helpBeforeFirstEmitAnswered = int(rig.api.requests("sendMessage").size());
                --emitsOpen;
                return HostAnswer::ok();
              }}});
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) {
    want.push_back("m" + std::to_string(i));
    rig.api.pushUpdate(textUpdate(i, want.back()));
  }
  rig.api.pushUpdate(textUpdate(6, "/help"));
  want.push_back("m7");
  rig.api.pushUpdate(textUpdate(7, "m7"));
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 6, 20s));
  std::vector<std::string> got;
  for (const auto& m : rig.emitted()) got.push_back(base::toString(m["text"]));
  EXPECT_EQ(got, want);
  EXPECT_EQ(overlaps.load(), 0) << "a lookup went out while an emission was unanswered";
  EXPECT_EQ(helpBeforeFirstEmitAnswered.load(), 0) << "the command overtook the message before it";
  EXPECT_EQ(helpBeforeLastResolve.load(), 1) << "the message after the command overtook it";
}

// One chat whose routing lookups the host answers slowly holds up neither
// another chat nor the bus: the other chat's message is emitted first.
TEST(PollEndToEndTest, ASlowLookupDelaysOnlyItsChat) {
  BinaryRig rig;
  rig.start({{"routing.resolve", [](const pluginbus::Envelope& req) {
                std::string key = base::toString(req.params.value_or(Json())["routing_key"]);
                // Only the routing key of chat -1 ends this way, so only its lookup is slow. The
                // key of chat -2 is answered at once.
                if (key.ends_with(":-1")) std::this_thread::sleep_for(3s);
                return HostAnswer::ok({{"found", false}});
              }}});
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  rig.api.pushUpdate(textUpdate(1, "slow", -1));
  // The second message is pushed only when the slow lookup is under way, so the two really
  // overlap.
  ASSERT_TRUE(rig.host->waitForRequest("routing.resolve", 1));
  rig.api.pushUpdate(textUpdate(2, "fast", -2));
  // The limit of 2.5 seconds is shorter than the 3 second lookup, so the first emission can't have
  // waited for it.
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, 2500ms));
  EXPECT_EQ(rig.emitted().at(0)["text"], "fast");
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 2, 10s));
  EXPECT_EQ(rig.emitted().at(1)["text"], "slow");
}

// An unload while a message's host call is unanswered ends the wait: the
// unload is answered within the stop limits, the update queued behind is
// not emitted, and the failed emission is logged. A stop during the routing
// lookup emits nothing (its context has ended, or the emit function is gone
// by the time the lookup gives up).
TEST(PollEndToEndTest, UnloadEndsAnUnansweredHostCall) {
  struct Case {
    const char* name;
    const char* silent;  // the host call left unanswered
    size_t wantEmits;
    std::vector<std::string> anyLog;  // one of these is logged
  };
  std::vector<Case> cases = {
      {"routing lookup", "routing.resolve", 0, {"telegram.emit_nil", "pluginsdk.emit_failed"}},
      {"emission", "perception.emit", 1, {"pluginsdk.emit_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRig rig;
    rig.start({{c.silent, [](auto&) { return HostAnswer::silence(); }}});
    ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
    rig.api.pushUpdate(textUpdate(1, "hanging"));
    rig.api.pushUpdate(textUpdate(2, "behind it"));
    // The unload is sent only once the silent call is outstanding. Otherwise it could arrive
    // before the message and test nothing.
    ASSERT_TRUE(rig.host->waitForRequest(c.silent, 1));
    auto began = std::chrono::steady_clock::now();
    auto r = rig.host->call("lifecycle.unload", Json::object(), 15s);
    EXPECT_FALSE(r.err) << r.err.message();
    // Eight seconds is far below the 30 seconds an unanswered emission may take, so a quick answer
    // means the unload broke off the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    EXPECT_TRUE(eventually([&] {
      std::string log = rig.host->stderrText();
      return std::ranges::any_of(c.anyLog, [&](const std::string& e) { return log.find(e) != std::string::npos; });
    }));
    // With the lookup silent no emission may go out. With the emission silent the one request is
    // the hanging message itself, and the update queued behind it must not add a second.
    EXPECT_EQ(rig.host->requests("perception.emit").size(), c.wantEmits);
  }
}

}  // namespace
}  // namespace telegram

namespace telegram {
namespace {

// Counts occurrences of the event as a word between spaces. It counts matches and not lines, so an
// event repeated within one line would count twice.
size_t countOf(const std::string& log, const std::string& event) {
  size_t n = 0;
  for (size_t at = log.find(" " + event + " "); at != std::string::npos; at = log.find(" " + event + " ", at + 1)) ++n;
  return n;
}

TEST(PollDiagnosisEndToEndTest, ConflictWebhookAndRefusedTokenEachLogOneLine) {
  struct Case {
    const char* name;
    std::vector<BotReply> replies;
    const char* event;
    const char* level;
    bool recovers;  // a pushed update still arrives
  };
  const char* kConflict = "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running";
  const char* kWebhook = "Conflict: can't use getUpdates method while webhook is active; use deleteWebhook to delete the webhook first";
  // The first two cases are both error 409 and differ only in the description, yet they lead to
  // different events. The conflict is answered twice in a row and must still leave a single line.
  // With a refused token no retry is expected within the time watched, so that case does not
  // recover.
  std::vector<Case> cases = {
      {"another poller", {BotReply::apiError(409, kConflict), BotReply::apiError(409, kConflict)},
       "telegram.poll_conflict", "ERROR", true},
      {"webhook", {BotReply::apiError(409, kWebhook)}, "telegram.webhook_deleted", "WARN", true},
      {"refused token", {BotReply::apiError(401, "Unauthorized")}, "telegram.unauthorized", "ERROR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRig rig;
    for (const auto& r : c.replies) rig.api.enqueue("getUpdates", r);
    rig.start();
    ASSERT_TRUE(rig.host->waitForStderr(c.event));
    if (c.recovers) {
      rig.api.pushUpdate(textUpdate(1, "still here"));
      ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, 20s));
    } else {
      // The refused token is polled again only after the longest back-off.
      std::this_thread::sleep_for(2s);
      // An ordinary first failure is retried after 2 s in this binary, but the refused token is
      // left alone for longer.
      EXPECT_EQ(rig.api.requests("getUpdates").size(), 1u);
    }
    std::string log = rig.host->stderrText();
    EXPECT_EQ(countOf(log, c.event), 1u) << log;
    EXPECT_THAT(log, HasSubstr(std::string(c.level) + " " + c.event));
    EXPECT_EQ(log.find(testsupport::kRigToken), std::string::npos);
    if (std::string(c.event) == "telegram.webhook_deleted") {
      auto deletes = rig.api.requests("deleteWebhook");
      ASSERT_EQ(deletes.size(), 1u);
      // With drop_pending_updates set to false, Telegram keeps the updates that piled up while the
      // webhook was active, and the poll can still fetch them.
      EXPECT_EQ(deletes[0].json, (Json{{"drop_pending_updates", false}}));
    }
  }
}

TEST(PollDiagnosisEndToEndTest, FloodedCommandResponseIsRetriedWithoutHoldingThePoll) {
  BinaryRig rig;
  rig.start();
  rig.api.tooManyRequestsInChat("-42", 1, 3);
  rig.api.pushUpdate(parse(R"({"message":{"message_id": 44, "date": 1700000000, "text": "/help",
      "chat": {"id": -42, "type": "group"}, "from": {"id": 7}}})"));
  // A message in another chat is handled while -42 is held.
  rig.api.pushUpdate(textUpdate(2, "other chat", -7));
  // Only the message in chat -7 gives an emission, as the command yields none. It therefore shows
  // that the poll and the other chat went on during the hold.
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1, 10s));
  // The chats are handled apart: the other chat's message may come first.
  ASSERT_TRUE(rig.api.waitForRequests("sendMessage", 1));
  EXPECT_EQ(rig.api.requests("sendMessage").size(), 1u);  // the refused try only
  // After the hold the answer arrives.
  ASSERT_TRUE(rig.api.waitForRequests("sendMessage", 2, 15s));
  auto sent = rig.api.requests("sendMessage");
  // The retry must repeat the refused message exactly, with the same chat, text and formatting.
  EXPECT_EQ(sent[1].json, sent[0].json);
  EXPECT_TRUE(rig.host->waitForStderr("telegram.flood_hold"));
}

}  // namespace
}  // namespace telegram
