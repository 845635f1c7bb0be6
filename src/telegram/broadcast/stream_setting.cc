/*
 * Answers whether a chat gets streams and shows that answer in a panel. A read goes through the
 * configuration switch, then the cache, then plugin storage; a write goes to storage and drops the
 * cached answer.
 */
#include "telegram/broadcast/stream_setting.h"

#include <mutex>

#include "base/timefmt.h"
#include "pluginsdk/services.h"
#include "telegram/chat/commands.h"
#include "telegram/chat/stream_view.h"

namespace telegram {
namespace {

// The stored setting; true unless storage holds an object with a boolean
// "enabled".
bool readStoredSetting(Plugin& p, const base::Ctx& ctx, const std::string& chatID) {
  if (!p.sdk) return true;
  auto r = pluginsdk::GetPluginStorage(*p.sdk, ctx, kStreamSettingsNamespace, chatID);
  // A failed read looks the same as a missing record: both give true, and getStreamEnabled caches
  // that for kStreamCacheTTL.
  if (!r || !r->found || !r->entry || !r->entry->value.is_object()) return true;
  const base::Json& enabled = base::member(r->entry->value, "enabled");
  return enabled.is_boolean() ? enabled.get<bool>() : true;
}

// With the configuration switch off the panel shows off, whatever is stored for the chat.
panelView streamPanel(Plugin& p, const base::Ctx& ctx, const std::string& chatID) {
  return streamPanelView(getStreamEnabled(p, ctx, chatID));
}

}  // namespace

bool getStreamEnabled(Plugin& p, const base::Ctx& ctx, const std::string& chatID) {
  {
    std::lock_guard lk(p.mu);
    // Tested ahead of the cache, so switching streams off in the configuration also overrules
    // answers cached as true.
    if (!p.cfg.streamEnabled) return false;
  }
  auto& c = p.streamCaches;
  {
    std::lock_guard lk(c.streamCacheMu);
    auto it = c.streamCache.find(chatID);
    if (it != c.streamCache.end() && c.now() < it->second.expiry) return it->second.enabled;
  }
  // No lock is held during the host call, so concurrent misses may each read storage.
  bool enabled = readStoredSetting(p, ctx, chatID);
  std::lock_guard lk(c.streamCacheMu);
  c.streamCache[chatID] = {enabled, c.now() + kStreamCacheTTL};
  return enabled;
}

void setStreamEnabled(Plugin& p, const base::Ctx& ctx, const std::string& chatID, bool enabled) {
  if (p.sdk) {
    base::OJson value = {{"enabled", enabled}, {"updated_at", base::nowRFC3339()}};
    (void)pluginsdk::PutPluginStorage(*p.sdk, ctx, kStreamSettingsNamespace, chatID, value);
  }
  std::lock_guard lk(p.streamCaches.streamCacheMu);
  // Erased after the write, since a read between an earlier erase and the write would cache the
  // old value again. The new value isn't cached because the write may have failed.
  p.streamCaches.streamCache.erase(chatID);
}

void cmdStream(Plugin& p, const base::Ctx& ctx, const std::string& chatID) {
  panelView v = streamPanel(p, ctx, chatID);
  apiSnapshot snap = p.snapshot();
  (void)sendCmdResponse(p, ctx, snap, chatID, v.text, buildInlineKeyboard(v.rows));
}

void cmdStreamWithEdit(Plugin& p, const base::Ctx& ctx, const std::string& chatID, int64_t messageID) {
  // A press that came without its message gets a new panel.
  if (messageID < 1) return cmdStream(p, ctx, chatID);
  panelView v = streamPanel(p, ctx, chatID);
  apiSnapshot snap = p.snapshot();
  editMessageText(p, ctx, snap, chatID, messageID, v.text, buildInlineKeyboard(v.rows));
}

}  // namespace telegram
