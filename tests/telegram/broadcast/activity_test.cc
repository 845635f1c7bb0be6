/*
 * Checks how the broadcast side remembers when chats were last active and which chains they belong
 * to, and how it picks the chats that receive a chain's events. The tests drive the plugin against
 * a model of the host, whose storage, chains and routing they fill in first and whose call counts
 * they read afterwards. Time comes from a hand-moved clock installed in the plugin, so the 600 s
 * activity window and the 10 s cache life can be hit to the second. Tests that touch the plugin's
 * tables directly take the mutex guarding them and let go of it before calling back into the
 * plugin.
 */
#include "telegram/broadcast/activity.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/plugin_rig.h"
#include "telegram/broadcast/typing.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::HostAnswer;
using testsupport::HostModel;
using testsupport::PluginEnv;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A clock the test moves by hand, installed as the broadcast's clock.
struct ManualClock {
  // Floored to whole seconds, so a time still compares equal after a trip through timestamp text
  // without fractions.
  std::shared_ptr<Clock::time_point> t = std::make_shared<Clock::time_point>(std::chrono::floor<std::chrono::seconds>(Clock::now()));
  // The lambda holds its own reference to the shared time point. Later advances reach the plugin
  // through it, and it stays valid when the ManualClock is destroyed before the PluginEnv.
  void install(Plugin& p) const { p.streamCaches.clock = [t = t] { return *t; }; }
  void advance(Clock::duration d) const { *t += d; }
  Clock::time_point now() const { return *t; }
};

// Writes the table directly because noteChatActivity can record the current time alone, and the
// tests need times in the past.
void setActivity(Plugin& p, const std::string& chat, Clock::time_point at) {
  std::unique_lock lk(p.activity.activityMu);
  p.activity.activity[chat] = at;
}

// Marks `chat` as typing on `chain` by placing the state in the table itself; no typing loop is
// started.
void registerTyping(Plugin& p, const std::string& chat, const std::string& chain) {
  auto s = std::make_shared<typingState>();
  s->action = "typing";
  s->chain = chain;
  std::lock_guard lk(p.typing.typingMu);
  p.typing.typingStops[chat] = s;
}

TEST(ActivityTest, NoteAndBindingRecordNowAndBindingsAreWrittenAtOnce) {
  PluginEnv env;
  ManualClock clock;
  clock.install(*env.plugin);
  EXPECT_FALSE(chatActivity(*env.plugin, "1"));
  noteChatActivity(*env.plugin, "1");
  EXPECT_EQ(chatActivity(*env.plugin, "1"), clock.now());

  // An empty chat or an empty chain is ignored, so neither call reaches storage.
  noteChatChainBinding(*env.plugin, "", "c");
  noteChatChainBinding(*env.plugin, "2", "");
  EXPECT_EQ(env.model->callCount("plugin.storage.put"), 0u);
  clock.advance(5s);
  noteChatChainBinding(*env.plugin, "2", "c1");
  // The second chain joins the first instead of replacing it. Each new binding causes its own
  // write, hence two puts, and the last one holds both chains.
  noteChatChainBinding(*env.plugin, "2", "c2");
  EXPECT_EQ(chatActivity(*env.plugin, "2"), clock.now());
  EXPECT_EQ(env.model->callCount("plugin.storage.put"), 2u);
  auto stored = env.model->stored("chat_chain_bindings", "bindings");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (Json{{"bindings", {{"2", {"c1", "c2"}}}}}));
}

TEST(ActivityTest, PersistWritesExactFormsAndEmptyTablesWriteNothing) {
  PluginEnv env([](HostModel& m) {
    // The "old" member is a marker: an empty table must not overwrite the stored document, so the
    // marker has to survive both persist calls.
    m.store("chat_activity", "activity_map", {{"entries", Json::array()}, {"old", true}});
  });
  persistActivityMap(*env.plugin, env.ctx);
  persistChatChainBindings(*env.plugin, env.ctx);
  EXPECT_EQ(env.model->callCount("plugin.storage.put"), 0u);
  EXPECT_EQ((*env.model->stored("chat_activity", "activity_map"))["old"], true);  // left as it was

  Clock::time_point at;
  ASSERT_TRUE(base::parseRFC3339("2025-03-01T06:05:09Z", &at));
  setActivity(*env.plugin, "-100", at);
  {
    std::unique_lock lk(env.plugin->activity.activityMu);
    env.plugin->activity.chatChainBindings["-100"] = {"a"};
    // A chat with an empty set of chains is still written, as an empty array, so only a table
    // without any chats skips the write.
    env.plugin->activity.chatChainBindings["7"] = {};
  }
  persistActivityMap(*env.plugin, env.ctx);
  persistChatChainBindings(*env.plugin, env.ctx);
  auto activity = env.model->stored("chat_activity", "activity_map");
  ASSERT_TRUE(activity);
  ASSERT_EQ((*activity)["entries"].size(), 1u);
  Json e = (*activity)["entries"][0];
  EXPECT_EQ(e["chat_id"], "-100");
  EXPECT_EQ(e["last_active"], base::formatRFC3339(at));
  // Exactly the two members checked above, with nothing extra in the stored form.
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(*env.model->stored("chat_chain_bindings", "bindings"),
            (Json{{"bindings", {{"-100", {"a"}}, {"7", Json::array()}}}}));
}

// Restored data is merged into what the plugin already holds, entry by entry, and a malformed
// entry is dropped without spoiling its neighbours.
TEST(ActivityTest, RestoreKeepsRecentWellFormedEntriesOnly) {
  ManualClock clock;
  auto ts = [&](Clock::duration ago) { return base::formatRFC3339(clock.now() - ago); };
  PluginEnv env([&](HostModel& m) {
    // An age of 600 s is still accepted and 601 s is not. The other rejected rows have an
    // unreadable time, a numeric or empty chat id, or are not objects.
    m.store("chat_activity", "activity_map",
            {{"entries",
              {{{"chat_id", "fresh"}, {"last_active", ts(60s)}},
               {{"chat_id", "edge"}, {"last_active", ts(600s)}},
               {{"chat_id", "stale"}, {"last_active", ts(601s)}},
               {{"chat_id", "junk"}, {"last_active", "yesterday"}},
               {{"chat_id", 5}, {"last_active", ts(1s)}},
               {{"chat_id", ""}, {"last_active", ts(1s)}},
               "not an object"}}});
    // A plain string counts as a one-chain set, and a list keeps its non-empty strings. "empty"
    // survives as an empty set, while "blank" and "num" are dropped, which leaves 3 of the 5
    // chats.
    m.store("chat_chain_bindings", "bindings",
            {{"bindings",
              {{"one", "c1"}, {"list", {"c2", "", 3}}, {"empty", Json::array()}, {"blank", ""}, {"num", 4}}}});
  });
  clock.install(*env.plugin);
  {
    // A chain bound before the restore must remain, so "list" ends up with both "held" and the
    // stored "c2".
    std::unique_lock lk(env.plugin->activity.activityMu);
    env.plugin->activity.chatChainBindings["list"] = {"held"};
  }
  // The restore runs beside polling: a time recorded since the start is
  // newer than the stored one and stays; an older one is replaced.
  setActivity(*env.plugin, "fresh", clock.now());
  // 700 s ago is older than the stored 600 s, so the stored time wins here; for "fresh" the held
  // time is the newer one and stays.
  setActivity(*env.plugin, "edge", clock.now() - 700s);
  restoreActivityMap(*env.plugin, env.ctx);
  restoreChatChainBindings(*env.plugin, env.ctx);
  std::shared_lock lk(env.plugin->activity.activityMu);
  std::vector<std::string> chats;
  for (const auto& [c, _] : env.plugin->activity.activity) chats.push_back(c);
  EXPECT_EQ(chats, (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_EQ(env.plugin->activity.activity.at("fresh"), clock.now());
  EXPECT_EQ(env.plugin->activity.activity.at("edge"), clock.now() - 600s);
  using Set = std::set<std::string>;
  const auto& b = env.plugin->activity.chatChainBindings;
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.at("one"), Set{"c1"});
  EXPECT_EQ(b.at("list"), (Set{"c2", "held"}));
  EXPECT_EQ(b.at("empty"), Set{});
}

TEST(ActivityTest, StorageFailuresLeaveTheTablesAlone) {
  PluginEnv env([](HostModel& m) {
    m.store("chat_activity", "activity_map", {{"entries", {{{"chat_id", "x"}, {"last_active", base::nowRFC3339()}}}}});
    m.store("chat_chain_bindings", "bindings", {{"bindings", {{"x", "c"}}}});
    // Both directions fail although good documents are stored, so nothing of "x" may appear in the
    // tables.
    m.fail("plugin.storage.get");
    m.fail("plugin.storage.put");
  });
  restoreActivityMap(*env.plugin, env.ctx);
  restoreChatChainBindings(*env.plugin, env.ctx);
  EXPECT_FALSE(chatActivity(*env.plugin, "x"));
  // The binding and its activity are kept in memory even though the write fails.
  noteChatChainBinding(*env.plugin, "y", "c");
  persistActivityMap(*env.plugin, env.ctx);
  EXPECT_TRUE(chatActivity(*env.plugin, "y"));
  std::shared_lock lk(env.plugin->activity.activityMu);
  EXPECT_EQ(env.plugin->activity.chatChainBindings.size(), 1u);
}

TEST(ActivityCacheTest, RoutingAndMainChainAreReusedForTenSeconds) {
  PluginEnv env([](HostModel& m) {
    m.addChain({.id = "main", .isMain = true});
    m.bind("1", "main");
  });
  ManualClock clock;
  clock.install(*env.plugin);
  EXPECT_EQ(cachedMainChainID(*env.plugin), "main");
  ASSERT_TRUE(cachedRoutingBindings(*env.plugin));
  // At 9 s both values still come from the cache; the 2 s added further down make 11 s, past the
  // limit, and each host method is called a second time.
  clock.advance(9s);
  EXPECT_EQ(cachedMainChainID(*env.plugin), "main");
  EXPECT_EQ(cachedRoutingBindings(*env.plugin)->size(), 1u);
  EXPECT_EQ(env.model->callCount("chain.main.get"), 1u);
  EXPECT_EQ(env.model->callCount("routing.list"), 1u);
  clock.advance(2s);
  (void)cachedMainChainID(*env.plugin);
  (void)cachedRoutingBindings(*env.plugin);
  EXPECT_EQ(env.model->callCount("chain.main.get"), 2u);
  EXPECT_EQ(env.model->callCount("routing.list"), 2u);
  auto params = env.model->paramsOf("routing.list").back();
  EXPECT_EQ(params["cursor"], "");
  EXPECT_EQ(base::toInt64(params["limit"]), 200);

  // Failures give nothing and do not replace what is cached.
  env.model->fail("chain.main.get");
  env.model->fail("routing.list");
  // Makes the cached values expire, so both calls go to the host and fail. The callers get an
  // empty result, yet the old values remain in the cache fields.
  clock.advance(11s);
  EXPECT_EQ(cachedMainChainID(*env.plugin), "");
  EXPECT_FALSE(cachedRoutingBindings(*env.plugin));
  std::lock_guard lk(env.plugin->streamCaches.streamCacheMu);
  EXPECT_EQ(env.plugin->streamCaches.mainChainID, "main");
  EXPECT_TRUE(env.plugin->streamCaches.routingCache);
}

TEST(ActivityCacheTest, AnAbsentRoutingListIsFetchedAgain) {
  PluginEnv env;
  // A null list is a successful reply without routes. It is not cached, so the second call asks
  // the host again.
  env.host->handle("routing.list", [](const pluginbus::Envelope&) { return HostAnswer::ok(Json{{"routes", nullptr}}); });
  EXPECT_FALSE(cachedRoutingBindings(*env.plugin));
  EXPECT_FALSE(cachedRoutingBindings(*env.plugin));
  EXPECT_EQ(env.host->requests("routing.list").size(), 2u);
}

// The selection's steps, each shown where it is the first to give chats.
TEST(FindActiveChatsTest, SelectionSteps) {
  struct Case {
    const char* name;
    std::function<void(HostModel&)> host;
    // Activity (seconds ago) per chat; typing chains; chat-chain bindings.
    std::map<std::string, int> activeAgo;
    std::map<std::string, std::string> typing;
    std::map<std::string, std::set<std::string>> bindings;
    const char* chain;
    std::vector<std::string> want;
  };
  // "M" has no chat of its own: its one binding is the bare prefix, which names no chat. Chats 10
  // and 11 are routed to other chains, so the main chain takes the active chats that have no
  // route.
  auto mainSetup = [](HostModel& m) {
    m.addChain({.id = "M", .isMain = true});
    m.bind("10", "M2");
    m.bind("11", "other");
    m.bindKey("telegram:chat:", "M");
  };
  // In the typing row, 5 and 7 type on "C" and 6 on "D"; 7 was last active 900 s ago, beyond the
  // 600 s window, which leaves 5. In the bindings row, the empty typing chain of 8 matches
  // nothing, so the chat is found by its binding, and 9 is again too old.
  std::vector<Case> cases = {
      {"active bound chats only", [](HostModel& m) { m.bind("1", "C"); m.bind("2", "C"); m.bind("3", "D"); },
       {{"1", 540}, {"2", 700}, {"3", 5}}, {}, {}, "C", {"1"}},
      {"window bound is inclusive", [](HostModel& m) { m.bind("1", "C"); m.bind("2", "C"); },
       {{"1", 600}, {"2", 601}}, {}, {}, "C", {"1"}},
      {"all bound chats when none is active", [](HostModel& m) { m.bind("1", "C"); m.bind("2", "C"); },
       {{"1", 700}}, {}, {}, "C", {"1", "2"}},
      {"bare prefix is never a chat", [](HostModel& m) { m.bindKey("telegram:chat:", "C"); m.bindKey("slack:chat:1", "C"); },
       {}, {{"5", "C"}}, {}, "C", {}},
      {"main chain: active unrouted chats", mainSetup,
       {{"10", 1}, {"11", 1}, {"20", 30}, {"21", 900}, {"22", 2}}, {}, {}, "M", {"20", "22"}},
      {"typing of the chain", [](HostModel& m) { m.bind("1", "D"); },
       {{"5", 10}, {"6", 10}, {"7", 900}}, {{"5", "C"}, {"6", "D"}, {"7", "C"}}, {}, "C", {"5"}},
      {"chat-chain bindings", nullptr,
       {{"8", 10}, {"9", 900}}, {{"8", ""}}, {{"8", {"C", "D"}}, {"9", {"C"}}}, "C", {"8"}},
      {"routing fails: no main step, fallbacks run",
       [](HostModel& m) { m.addChain({.id = "M", .isMain = true}); m.fail("routing.list"); },
       {{"20", 1}, {"8", 1}}, {}, {{"8", {"M"}}}, "M", {"8"}},
      {"nothing anywhere", nullptr, {{"1", 1}}, {}, {}, "C", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env(c.host);
    ManualClock clock;
    clock.install(*env.plugin);
    for (const auto& [chat, ago] : c.activeAgo) setActivity(*env.plugin, chat, clock.now() - std::chrono::seconds(ago));
    for (const auto& [chat, chain] : c.typing) registerTyping(*env.plugin, chat, chain);
    {
      std::unique_lock lk(env.plugin->activity.activityMu);
      env.plugin->activity.chatChainBindings = c.bindings;
    }
    // Compared as a vector, so the order of the chats is checked as well as their choice.
    EXPECT_EQ(findActiveChatsForChain(*env.plugin, c.chain), c.want);
  }
}

}  // namespace
}  // namespace telegram
