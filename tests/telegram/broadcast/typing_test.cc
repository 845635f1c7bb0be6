/*
 * Runs the typing indicators against a fake Bot API and judges them by the sendChatAction requests
 * it recorded, mostly by letting real time pass and counting. An indicator belongs to a chat and
 * carries a chain name, through which node events find it and change its action. The refresh
 * period and the maximum duration are settings outside the plugin, so a test that shortens them
 * has to put them back with zero. Refreshes run alongside the test, so the plugin's typing state
 * is read under typingMu. The mapping from nodes and tools to actions is checked separately as a
 * plain table.
 */
#include "telegram/broadcast/typing.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/plugin_rig.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::PluginEnv;
using testsupport::PluginRig;
using namespace std::chrono_literals;

// The sleeps and limits below are mostly multiples of this, so they scale with it.
constexpr auto kPeriod = 40ms;

// Short refresh periods for every test of this file.
class TypingTest : public ::testing::Test {
 protected:
  void SetUp() override { setTypingRefreshPeriodForTest(kPeriod); }
  void TearDown() override {
    // The indicators stop while env still exists; the fixture, and env with it, is destroyed only
    // after TearDown returns.
    stopAllTyping(*env.plugin);
    setTypingRefreshPeriodForTest(0ms);
    // Zero brings back the built-in value, as the cap test checks with 5min.
    setTypingMaxDurationForTest(0ms);
  }
  // The actions sent into `chat`, in order.
  std::vector<std::string> actions(const std::string& chat) const {
    std::vector<std::string> out;
    for (const auto& r : env.api.requests("sendChatAction")) {
      Json p = r.params();
      if (base::toString(p["chat_id"]) == chat) out.push_back(base::toString(p["action"]));
    }
    return out;
  }
  // Counts from the last clearRequests(), so after a clear it waits for n fresh actions. It gives
  // up after 10 s and returns false, so callers must assert the result.
  bool waitForActions(const std::string& chat, size_t n) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (actions(chat).size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void start(const std::string& chat, const std::string& chain, const std::string& action = "typing") {
    startTyping(*env.plugin, env.snap().api, chat, chain, action);
  }
  PluginEnv env;
};

TEST_F(TypingTest, SendsAtOnceThenEveryPeriodUntilStopped) {
  start("-5", "c", "");  // empty action means "typing"
  // One action goes out at once and two follow as refreshes, which takes about 80 ms.
  ASSERT_TRUE(waitForActions("-5", 3));
  EXPECT_EQ(actions("-5"), std::vector<std::string>(actions("-5").size(), "typing"));
  stopTyping(*env.plugin, "-5");
  // A request under way at the stop may still arrive, so two periods pass before the count is
  // taken. The four periods after it must add nothing.
  std::this_thread::sleep_for(kPeriod * 2);
  size_t n = actions("-5").size();
  std::this_thread::sleep_for(kPeriod * 4);
  EXPECT_EQ(actions("-5").size(), n);
  stopTyping(*env.plugin, "-5");  // no indicator: nothing happens
  stopTyping(*env.plugin, "nobody");
}

TEST_F(TypingTest, RestartReplacesTheLoop) {
  start("1", "c", "typing");
  ASSERT_TRUE(waitForActions("1", 1));
  start("1", "c", "record_video");
  // Gives a last "typing" request from before the restart time to arrive, so that the clear below
  // removes it.
  std::this_thread::sleep_for(kPeriod * 2);
  env.api.clearRequests();
  std::this_thread::sleep_for(kPeriod * 6);
  auto sent = actions("1");
  ASSERT_FALSE(sent.empty());
  for (const auto& a : sent) EXPECT_EQ(a, "record_video");  // the old loop is gone
  // The window is 6 periods, so one loop sends about 6 actions and two loops would send about 12;
  // 8 leaves room for timing jitter.
  EXPECT_LE(sent.size(), 8u);                               // one loop's pace, not two
}

TEST_F(TypingTest, NodeEventsSwitchOnlyTheirChainsIndicators) {
  start("a", "C");
  start("b", "D");
  // An indicator without a chain must not be matched by the event with an empty chain below.
  start("e", "");
  ASSERT_TRUE(waitForActions("a", 1));
  typingStepForNode(*env.plugin, "C", "tool_call", {{"tool_name", "Generate_Image"}});
  typingStepForNode(*env.plugin, "", "tool_call", {{"tool_name", "speak"}});  // empty chain: nothing
  // Clearing here makes back() look only at actions recorded after the switch.
  env.api.clearRequests();
  ASSERT_TRUE(waitForActions("a", 2));
  ASSERT_TRUE(waitForActions("e", 2));
  EXPECT_EQ(actions("a").back(), "upload_photo");
  EXPECT_EQ(actions("b").back(), "typing");
  EXPECT_EQ(actions("e").back(), "typing");

  // A "system" node maps to the empty action, which leaves "upload_photo" in place instead of
  // resetting it.
  typingStepForNode(*env.plugin, "C", "system", {});  // no action: unchanged
  env.api.clearRequests();
  ASSERT_TRUE(waitForActions("a", 2));
  EXPECT_EQ(actions("a").back(), "upload_photo");

  typingStepForNode(*env.plugin, "C", "tool_result", {});
  setTypingAction(*env.plugin, "b", "");  // ignored
  env.api.clearRequests();
  ASSERT_TRUE(waitForActions("a", 2));
  EXPECT_EQ(actions("a").back(), "typing");
  EXPECT_EQ(actions("b").back(), "typing");
}

TEST_F(TypingTest, NothingStartsWithoutTokenOrChat) {
  start("", "c");
  // A copy of the API settings, so that clearing the token leaves the plugin's own snapshot as it
  // was.
  botAPI noToken = env.snap().api;
  noToken.token.clear();
  startTyping(*env.plugin, noToken, "7", "c", "typing");
  // With no entry registered there is nothing to refresh later, so this check needs no waiting.
  std::lock_guard lk(env.plugin->typing.typingMu);
  EXPECT_TRUE(env.plugin->typing.typingStops.empty());
}

TEST_F(TypingTest, FloodHoldSkipsTheRefreshUntilItEnds) {
  // The hold far outlasts the four periods watched, so even the first action must be left out.
  env.plugin->floods.hold("9", 30s);
  start("9", "c");
  std::this_thread::sleep_for(kPeriod * 4);
  EXPECT_TRUE(actions("9").empty());

  // This hold spans about seven periods. The start is not refused: the indicator stays registered
  // and sends once the hold has ended.
  env.plugin->floods.hold("8", 300ms);
  start("8", "c");
  ASSERT_TRUE(waitForActions("8", 1));  // the refreshes resume once the hold is over
  EXPECT_FALSE(env.plugin->floods.held("8"));
}

// A restart sends its action at once (long before the next refresh) and
// updates the chat's entry in place.
TEST_F(TypingTest, RestartSendsAtOnceAndKeepsTheEntry) {
  // With an hour between refreshes, a second request within the wait can only come from the
  // restart.
  setTypingRefreshPeriodForTest(1h);
  // Returns the entry by value, so typingMu is free again before the next start.
  auto entry = [&] {
    std::lock_guard lk(env.plugin->typing.typingMu);
    return env.plugin->typing.typingStops.at("1");
  };
  start("1", "c", "typing");
  ASSERT_TRUE(waitForActions("1", 1));
  auto first = entry();
  start("1", "d", "record_voice");
  ASSERT_TRUE(waitForActions("1", 2));
  EXPECT_EQ(actions("1"), (std::vector<std::string>{"typing", "record_voice"}));
  EXPECT_EQ(entry(), first);
  // The chain is read under the entry's own mutex, not typingMu.
  std::lock_guard lk(first->mu);
  EXPECT_EQ(first->chain, "d");
}

// An indicator whose answer never comes ends at its cap; a restart moves the
// cap on, and the schedule's timer stops with the last indicator.
TEST_F(TypingTest, IndicatorEndsAtItsCapAfterTheLastStart) {
  // 12 periods of 40 ms make a cap of 480 ms.
  constexpr int kCapPeriods = 12;
  setTypingMaxDurationForTest(kPeriod * kCapPeriods);
  auto registered = [&](const std::string& chat) {
    std::lock_guard lk(env.plugin->typing.typingMu);
    return env.plugin->typing.typingStops.contains(chat);
  };
  // An armedAt of time_point::max() counts as a timer that is not armed.
  auto running = [&] {
    std::lock_guard lk(env.plugin->typing.typingMu);
    return env.plugin->typing.schedule &&
           env.plugin->typing.schedule->armedAt != std::chrono::steady_clock::time_point::max();
  };
  start("capped", "c");
  start("restarted", "c");
  // Six actions are the first one plus five refreshes, about 200 ms into the 480 ms cap. The
  // restarted chat thus ends at about 680 ms, which leaves a gap for the check that it is still
  // registered.
  ASSERT_TRUE(waitForActions("capped", kCapPeriods / 2));
  start("restarted", "c");  // its cap runs from here, half a cap later
  ASSERT_TRUE(testsupport::eventually([&] { return !registered("capped"); }));
  EXPECT_TRUE(registered("restarted"));
  size_t n = actions("capped").size();
  EXPECT_LE(n, kCapPeriods + 2u);  // about a cap's worth of refreshes
  EXPECT_TRUE(testsupport::eventually([&] { return !registered("restarted"); }));
  EXPECT_TRUE(testsupport::eventually([&] { return !running(); }));
  std::this_thread::sleep_for(kPeriod * 3);
  EXPECT_EQ(actions("capped").size(), n);
  setTypingMaxDurationForTest(0ms);
  EXPECT_EQ(typingMaxDuration(), 5min);
}

// Linux lists one entry per thread of the process in this directory.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many indicators share one schedule: they all refresh, and the process
// does not grow a thread per indicator.
TEST_F(TypingTest, ManyChatsShareOneSchedule) {
  // Threads that start with the first indicator are then already part of the count taken before
  // the 40 chats.
  start("warm-up", "c");
  ASSERT_TRUE(waitForActions("warm-up", 2));
  size_t before = threadCount();
  constexpr int kChats = 40;
  for (int i = 0; i < kChats; ++i) start("m" + std::to_string(i), "c");
  for (int i = 0; i < kChats; ++i) ASSERT_TRUE(waitForActions("m" + std::to_string(i), 2)) << i;
  // A thread per indicator would add 40; fewer than 5 leaves room for unrelated ones.
  EXPECT_LT(threadCount(), before + 5);
}

TEST_F(TypingTest, StopAllAndReloadEndEveryLoop) {
  for (auto [stopper, name] : {std::pair<std::function<void()>, const char*>{[&] { stopAllTyping(*env.plugin); }, "stopAll"},
                               {[&] { (void)env.load(); }, "reload"}}) {
    SCOPED_TRACE(name);
    start("1", "c");
    start("2", "c");
    ASSERT_TRUE(waitForActions("2", 1));
    stopper();
    std::this_thread::sleep_for(kPeriod * 2);
    env.api.clearRequests();
    std::this_thread::sleep_for(kPeriod * 4);
    // No filter by chat here, so a surviving loop of either chat fails the test.
    EXPECT_TRUE(env.api.requests("sendChatAction").empty());
  }
}

TEST(TypingLifetimeTest, LoopEndsWhenThePluginIsGone) {
  setTypingRefreshPeriodForTest(kPeriod);
  PluginRig rig;
  auto plugin = std::make_shared<Plugin>();
  ASSERT_FALSE(plugin->OnLoad(rig.ctx, rig.config()));
  startTyping(*plugin, plugin->snapshot().api, "3", "", "typing");
  ASSERT_TRUE(rig.api.waitForRequests("sendChatAction", 1));
  // The rig outlives the plugin, so its fake API would still record a refresh sent after this
  // point.
  plugin.reset();
  std::this_thread::sleep_for(kPeriod * 2);
  size_t n = rig.api.requests("sendChatAction").size();
  std::this_thread::sleep_for(kPeriod * 4);
  EXPECT_EQ(rig.api.requests("sendChatAction").size(), n);
  // There is no fixture here to restore the period, and the next test expects the default.
  setTypingRefreshPeriodForTest(0ms);
}

TEST(TypingRealTimeTest, DefaultPeriodRefreshes) {
  EXPECT_EQ(typingRefreshPeriod(), 4s);
  PluginEnv env;
  startTyping(*env.plugin, env.snap().api, "4", "", "typing");
  // The first action comes at once and the second after 4 s, well inside the 10 s limit.
  EXPECT_TRUE(env.api.waitForRequests("sendChatAction", 2, 10s));
  stopAllTyping(*env.plugin);
}

// The tool name decides only for "tool_call" nodes. An empty or non-text "tool_name" falls back to
// "name", and without a usable name the action is "typing".
TEST(TypingActionTest, ActionsForNodesAndTools) {
  struct Case {
    const char* node;
    Json data;
    const char* want;
  } cases[] = {
      {"summary", {}, "typing"},
      {"thinking", {}, "typing"},
      {"perception", {}, "typing"},
      {"tool_result", {{"tool_name", "tts"}}, "typing"},
      {"transmission", {}, "typing"},
      {"system", {}, ""},
      {"other", {{"tool_name", "tts"}}, ""},
      {"tool_call", {{"tool_name", "Voice_Clone"}}, "record_voice"},
      {"tool_call", {{"tool_name", "text2speak"}}, "record_voice"},
      {"tool_call", {{"tool_name", "make_video"}}, "record_video"},
      {"tool_call", {{"tool_name", "DrawPicture"}}, "upload_photo"},
      {"tool_call", {{"tool_name", "multimodal_look"}}, "upload_photo"},
      {"tool_call", {{"tool_name", "bitmap_render"}}, "find_location"},
      {"tool_call", {{"tool_name", "get_location"}}, "find_location"},
      {"tool_call", {{"tool_name", "video_tts"}}, "record_voice"},  // first rule wins
      {"tool_call", {{"tool_name", ""}, {"name", "photo"}}, "upload_photo"},
      {"tool_call", {{"tool_name", 3}, {"name", "photo"}}, "upload_photo"},
      {"tool_call", {{"content", {{"tool_name", "photo"}}}}, "typing"},  // members of the data itself
      {"tool_call", {{"name", 5}}, "typing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.data.dump());
    EXPECT_EQ(actionForNode(c.node, c.data), c.want);
  }
}

}  // namespace
}  // namespace telegram
