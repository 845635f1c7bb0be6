/*
 * Checks the per-chat streaming switch end to end: how it is read, cached and written, and how the
 * chat command shows it. A read consults the configuration first, then a cached answer, then
 * plugin storage, and falls back to enabled when storage gives nothing usable. Call counts on the
 * host model reveal which of these answered, since the returned value alone often cannot. The
 * panel tests then compare what reached the recorded Telegram API with the panel built for the
 * expected state.
 */
#include "telegram/broadcast/stream_setting.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "support/plugin_rig.h"
#include "telegram/chat/commands.h"
#include "telegram/chat/stream_view.h"
#include "telegram/text/markdown.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::HostModel;
using testsupport::PluginEnv;
using namespace std::chrono_literals;

constexpr const char* kSettingsNS = "chat_stream_settings";
constexpr const char* kSettingsChat = "-1001";

// A clock the test moves by hand.
struct SettingsClock {
  // Shared, so that the copy of the pointer held by the plugin's clock function sees every later
  // advance.
  std::shared_ptr<std::chrono::system_clock::time_point> t =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  void install(Plugin& p) const {
    // Captures the pointer by value; the installed function stays valid even after this
    // SettingsClock is gone.
    p.streamCaches.clock = [t = t] { return *t; };
  }
  void advance(std::chrono::seconds d) const { *t += d; }
};

// Panels are written in Markdown, but the API receives converted text, so expectations go through
// the same conversion before they are compared.
std::string rendered(const std::string& markdown) {
  return outboundText(markdown, "markdown", nullptr, "markdown").text;
}

TEST(StreamSettingTest, StoredValueDecidesAndAnythingUnusableMeansEnabled) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    bool failGet;
    bool want;
  } cases[] = {
      {"nothing stored", std::nullopt, false, true},
      {"stored false", Json{{"enabled", false}, {"updated_at", "x"}}, false, false},
      {"stored true", Json{{"enabled", true}}, false, true},
      {"enabled as text", Json{{"enabled", "false"}}, false, true},
      {"enabled as number", Json{{"enabled", 0}}, false, true},
      {"value not an object", Json("false"), false, true},
      {"storage read fails", Json{{"enabled", false}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case, because an answer cached by the previous one would hide
    // the new stored value.
    PluginEnv env([&](HostModel& m) {
      if (c.stored) m.store(kSettingsNS, kSettingsChat, *c.stored);
      if (c.failGet) m.fail("plugin.storage.get");
    });
    EXPECT_EQ(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat), c.want);
  }
}

TEST(StreamSettingTest, ConfigSwitchOffWinsWithoutTouchingStorage) {
  // Storage says true and the configuration says false, so a false result can only come from the
  // configuration.
  PluginEnv env([](HostModel& m) { m.store(kSettingsNS, kSettingsChat, {{"enabled", true}}); }, {{"stream_enabled", false}});
  EXPECT_FALSE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));
  EXPECT_EQ(env.model->callCount("plugin.storage.get"), 0u);
}

TEST(StreamSettingTest, CacheLivesThirtySecondsAndAFailedReadIsCachedToo) {
  PluginEnv env([](HostModel& m) {
    m.store(kSettingsNS, kSettingsChat, {{"enabled", false}});
    m.fail("plugin.storage.get");
  });
  SettingsClock clock;
  // Installed before the first read, so that the age of the cached entry is measured on this clock
  // from the start.
  clock.install(*env.plugin);
  EXPECT_TRUE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));  // failure reads as enabled
  // From here storage would answer false; a true below can therefore only be the cached result of
  // the failed read.
  env.model->heal("plugin.storage.get");
  clock.advance(29s);
  EXPECT_TRUE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));  // still the cached failure
  EXPECT_EQ(env.model->callCount("plugin.storage.get"), 1u);
  // 29s + 1s is exactly 30s, so the entry's lifetime excludes its end point.
  clock.advance(1s);  // expiry reached: no longer used
  EXPECT_FALSE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));
  EXPECT_EQ(env.model->callCount("plugin.storage.get"), 2u);
  // The successful read was cached as well: the count stays at 2.
  EXPECT_FALSE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));
  EXPECT_EQ(env.model->callCount("plugin.storage.get"), 2u);
}

TEST(StreamSettingTest, SetStoresAndTheNextReadGoesToStorage) {
  PluginEnv env;
  EXPECT_TRUE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));  // cached true
  setStreamEnabled(*env.plugin, env.ctx, kSettingsChat, false);
  auto stored = env.model->stored(kSettingsNS, kSettingsChat);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["enabled"], false);
  std::chrono::system_clock::time_point at;
  EXPECT_TRUE(base::parseRFC3339(base::toString((*stored)["updated_at"]), &at)) << stored->dump();
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_FALSE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));
  // One read before the write and one after it. Had the write left the cached true in place, the
  // count would be 1 and the answer above wrong.
  EXPECT_EQ(env.model->callCount("plugin.storage.get"), 2u);
}

TEST(StreamSettingTest, FailedWriteStillDropsTheCacheEntry) {
  PluginEnv env([](HostModel& m) {
    m.store(kSettingsNS, kSettingsChat, {{"enabled", true}});
    m.fail("plugin.storage.put");
  });
  EXPECT_TRUE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));
  setStreamEnabled(*env.plugin, env.ctx, kSettingsChat, false);
  EXPECT_TRUE(getStreamEnabled(*env.plugin, env.ctx, kSettingsChat));  // old stored state, read again
  // The answer is true with or without the cache here, so only the second storage read proves that
  // the entry was dropped.
  EXPECT_EQ(env.model->callCount("plugin.storage.get"), 2u);
}

TEST(StreamPanelTest, CommandSendsThePanelAndEditRedrawsIt) {
  struct Case {
    const char* name;
    Json extra;
    std::optional<Json> stored;
    bool shown;
  } cases[] = {
      {"nothing stored", Json::object(), std::nullopt, true},
      {"stored off", Json::object(), Json{{"enabled", false}}, false},
      {"config off overrides", Json{{"stream_enabled", "FALSE"}}, Json{{"enabled", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginEnv env(
        [&](HostModel& m) {
          if (c.stored) m.store(kSettingsNS, kSettingsChat, *c.stored);
        },
        c.extra);
    // Built by the same function the command uses: this checks the chosen state and its delivery,
    // not the wording of the panel.
    panelView want = streamPanelView(c.shown);
    cmdStream(*env.plugin, env.ctx, kSettingsChat);
    EXPECT_EQ(env.lastText(), rendered(want.text));
    EXPECT_EQ(env.lastKeyboard(), buildInlineKeyboard(want.rows));

    cmdStreamWithEdit(*env.plugin, env.ctx, kSettingsChat, 77);
    auto edit = env.api.last("editMessageText");
    ASSERT_TRUE(edit);
    Json params = edit->params();
    EXPECT_EQ(base::toString(params["chat_id"]), kSettingsChat);
    EXPECT_EQ(base::toInt64(params["message_id"]), 77);
    EXPECT_EQ(base::toString(params["text"]), rendered(want.text));
    EXPECT_EQ(params["reply_markup"], buildInlineKeyboard(want.rows));
  }
}

TEST(StreamPanelTest, SlashStreamIsACommand) {
  PluginEnv env([](HostModel& m) { m.store(kSettingsNS, kSettingsChat, {{"enabled", false}}); });
  // The chat id arrives as a number while the setting is stored under the text "-1001"; the panel
  // shows "off" only if both lead to the same key.
  Json message = {{"message_id", 5}, {"chat", {{"id", -1001}, {"type", "group"}}}, {"text", "/stream"}};
  EXPECT_TRUE(handleCommand(*env.plugin, env.ctx, message));
  EXPECT_EQ(env.lastText(), rendered(streamPanelView(false).text));
  auto rows = env.lastKeyboard()["inline_keyboard"];
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 2u);
  // The callback strings are spelled out here, unlike in the test above, so renaming one in the
  // panel code fails this test.
  EXPECT_EQ(rows[0][0]["callback_data"], "stream_on");
  EXPECT_EQ(rows[0][1]["callback_data"], "stream_off");
}

}  // namespace
}  // namespace telegram
