#include "telegram/broadcast/stream_relay.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/task.h"
#include "telegram/botapi/messages.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/broadcast_send.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_setting.h"
#include "telegram/broadcast/stream_text.h"
#include "telegram/chat/callback_refs.h"
#include "telegram/chat/chains.h"
#include "telegram/routing.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

using base::Json;
using steady = std::chrono::steady_clock;
using sessionPtr = std::shared_ptr<streamSession>;

constexpr std::string_view kChatPrefix = kChatKeyPrefix;
constexpr auto kActiveWindow = std::chrono::seconds(600);

streamTiming loadTiming() {
  streamTiming t;
  const char* env = std::getenv("TELEGRAM_BOT_TEST_STREAM_TIMING");
  if (!env) return t;
  long long v[3] = {0, 0, 0};
  if (std::sscanf(env, "%lld,%lld,%lld", &v[0], &v[1], &v[2]) != 3) return t;
  if (v[0] >= 0) t.throttle = std::chrono::milliseconds(v[0]);
  if (v[1] > 0) t.expiry = std::chrono::milliseconds(v[1]);
  if (v[2] > 0) t.finalDelete = std::chrono::milliseconds(v[2]);
  return t;
}

std::string textMember(const Json& data, std::string_view key) {
  const Json& v = base::member(data, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string fallbackLabel(const std::string& chainID) { return std::string(prefixBytes(chainID, 8)); }

Json streamKeyboard(const streamSession& s) {
  std::string label = s.chainLabel.empty() ? fallbackLabel(s.chainID) : s.chainLabel;
  return buildInlineKeyboard({{keyboardButton{"🏷 " + label, callbackDataFor("chain_info:", s.chainID)}}});
}

// True when `s` is still the table's entry for its chain. Needs mu held.
bool isCurrent(streamingState& st, const std::string& chainID, const sessionPtr& s) {
  auto it = st.sessions.find(chainID);
  return it != st.sessions.end() && it->second == s;
}

void removeIfCurrent(Plugin& p, const std::string& chainID, const sessionPtr& s) {
  std::lock_guard lk(p.broadcast->mu);
  if (isCurrent(*p.broadcast, chainID, s)) p.broadcast->sessions.erase(chainID);
}

// Stops every timer of the entry. Needs s.mu held.
void stopTimersLocked(streamSession& s) {
  s.deleteTimer.stop();
  s.finalTimer.stop();
  s.floodTimer.stop();
  s.floodTimerArmed = false;
}

void flush(Plugin& p, const sessionPtr& s, bool force);

// Runs `fn(plugin, entry)` on a task of its own when the plugin and the
// entry are both still there.
template <class Fn>
std::function<void()> onTask(Plugin& p, const sessionPtr& s, Fn fn) {
  std::weak_ptr<Plugin> wp = p.weak_from_this();
  std::weak_ptr<streamSession> ws = s;
  return [wp, ws, fn] {
    // A refused task is a missed edit or deletion; the expiry and the
    // pending-delete passes still clean up.
    (void)base::spawn([wp, ws, fn] {
      std::shared_ptr<Plugin> plugin = wp.lock();
      sessionPtr entry = ws.lock();
      if (plugin && entry) fn(*plugin, entry);
    });
  };
}

// The expiry: takes the entry out of the table, then deletes its message
// (its pending-delete record stays for the periodic passes). Out of the
// table first, so a piece that comes during the deletion starts a new
// message instead of editing the one being deleted.
void expire(Plugin& p, const sessionPtr& s) {
  std::string chatID;
  int64_t messageID = 0;
  {
    std::lock_guard lk(p.broadcast->mu);
    std::lock_guard sl(s->mu);
    if (!isCurrent(*p.broadcast, s->chainID, s)) return;
    p.broadcast->sessions.erase(s->chainID);
    chatID = s->chatID;
    messageID = s->messageID;
    s->floodTimer.stop();
    s->floodTimerArmed = false;
  }
  if (messageID > 0 && !chatID.empty()) {
    (void)deleteMessage(base::Context::background(), p.snapshot().api, chatID, messageID);
  }
}

// The deletion after "done": takes the entry out of the table, deletes the
// message and forgets its record when Telegram confirmed.
void finish(Plugin& p, const sessionPtr& s) {
  std::string chatID, chainID;
  int64_t messageID = 0;
  {
    std::lock_guard sl(s->mu);
    chatID = s->chatID;
    chainID = s->chainID;
    messageID = s->messageID;
    s->floodTimer.stop();
    s->floodTimerArmed = false;
  }
  removeIfCurrent(p, chainID, s);
  if (!deleteMessage(base::Context::background(), p.snapshot().api, chatID, messageID)) {
    untrackMessage(p, chatID, messageID);
  }
}

// Arms the entry's one flood timer for the end of the chat's hold. Needs
// s.mu held.
void armFloodTimerLocked(Plugin& p, const sessionPtr& s) {
  s->floodPending = true;
  if (s->floodTimerArmed) return;
  auto wait = p.floods.remaining(s->chatID);
  if (wait <= steady::duration::zero()) wait = std::chrono::milliseconds(1);
  s->floodTimerArmed = true;
  s->floodTimer = base::afterFunc(wait, onTask(p, s, [](Plugin& plugin, const sessionPtr& entry) {
    {
      std::lock_guard sl(entry->mu);
      entry->floodTimerArmed = false;
      if (!entry->floodPending) return;
    }
    {
      std::lock_guard lk(plugin.broadcast->mu);
      if (!isCurrent(*plugin.broadcast, entry->chainID, entry)) return;
    }
    flush(plugin, entry, true);
  }));
}

// Sends or edits the entry's message with everything received so far, as the
// throttle (or `force`) allows, and starts the final deletion once "done"
// has reached the message. Records a newly sent message afterwards.
void flush(Plugin& p, const sessionPtr& s, bool force) {
  apiSnapshot snap = p.snapshot();
  const streamTiming& timing = streamTimings();
  int64_t sent = 0;
  std::string chatID, chainID;
  {
    std::lock_guard sl(s->mu);
    chatID = s->chatID;
    chainID = s->chainID;
    steady::time_point now = steady::now();
    bool due = force || s->floodPending || !s->lastEdit || now - *s->lastEdit >= timing.throttle;
    if (p.floods.held(chatID)) {
      // Nothing goes to a held chat: keep the text for the end of the hold.
      armFloodTimerLocked(p, s);
    } else if (due) {
      std::string text = renderStreamText(s->reasoning, s->content);
      Json keyboard = streamKeyboard(*s);
      base::Ctx bg = base::Context::background();
      if (s->messageID == 0) {
        s->lastEdit = now;
        int64_t id = sendStreamMessage(p, bg, snap.api, chatID, text, keyboard);
        if (id > 0) {
          s->messageID = id;
          sent = id;
          s->floodPending = false;
        } else if (p.floods.held(chatID)) {
          armFloodTimerLocked(p, s);
        } else {
          s->floodPending = false;  // an ordinary failure: a later event tries again
        }
      } else {
        bool reached = editStreamMessage(p, bg, snap.api, chatID, s->messageID, text, keyboard);
        s->lastEdit = steady::now();
        if (reached) {
          s->floodPending = false;
        } else {
          armFloodTimerLocked(p, s);
        }
      }
    }
    if (s->done && s->messageID > 0 && !s->floodPending && !s->finalTimer) {
      s->deleteTimer.stop();
      s->finalTimer = base::afterFunc(timing.finalDelete, onTask(p, s, finish));
    }
  }
  if (sent > 0) {
    trackMessage(p, chatID, sent);
    registerMsg(p, chatID, sent, chainID);
  }
}

// The table's entry for `chainID`, made when there is none and the chain has
// a target chat that takes the stream; null otherwise.
sessionPtr entryFor(Plugin& p, const std::string& chainID) {
  streamingState& st = *p.broadcast;
  std::lock_guard lk(st.mu);
  if (auto it = st.sessions.find(chainID); it != st.sessions.end()) return it->second;
  std::string target = pickStreamTarget(p, chainID);
  if (target.empty()) return nullptr;
  if (!getStreamEnabled(p, base::Context::background(), target)) return nullptr;
  auto s = std::make_shared<streamSession>();
  std::lock_guard sl(s->mu);
  s->chatID = target;
  s->chainID = chainID;
  s->chainLabel = cachedChainLabel(p, chainID);
  s->deleteTimer = base::afterFunc(streamTimings().expiry, onTask(p, s, expire));
  st.sessions[chainID] = s;
  return s;
}

}  // namespace

const streamTiming& streamTimings() {
  static const streamTiming timing = loadTiming();
  return timing;
}

void onLLMStreamChunk(Plugin& p, const Json& data) {
  std::string chainID = textMember(data, "chain_id");
  if (chainID.empty()) return;
  std::string reasoning = textMember(data, "reasoning");
  std::string content = textMember(data, "content");
  const Json& doneValue = base::member(data, "done");
  bool done = doneValue.is_boolean() && doneValue.get<bool>();

  apiSnapshot snap = p.snapshot();
  if (snap.cfg.botToken.empty() || !snap.api.client || !snap.cfg.streamEnabled) return;

  sessionPtr s = entryFor(p, chainID);
  if (!s) return;
  {
    std::lock_guard sl(s->mu);
    s->reasoning += reasoning;
    s->content += content;
    if (done) s->done = true;
  }
  flush(p, s, done);
}

std::string pickStreamTarget(Plugin& p, const std::string& chainID) {
  auto now = std::chrono::system_clock::now();
  auto recent = [&](std::chrono::system_clock::time_point t) { return now - t <= kActiveWindow; };
  std::optional<std::vector<pluginsdk::RoutingEntry>> list = cachedRoutingBindings(p);
  std::set<std::string> boundElsewhere;
  std::string first;
  if (list) {
    for (const auto& e : *list) {
      if (e.routingKey.starts_with(kChatPrefix) && e.chainID != chainID) {
        boundElsewhere.insert(e.routingKey.substr(kChatPrefix.size()));
      }
    }
    for (const auto& e : *list) {
      if (e.chainID != chainID || !e.routingKey.starts_with(kChatPrefix)) continue;
      std::string chat = e.routingKey.substr(kChatPrefix.size());
      if (chat.empty()) continue;
      auto seen = chatActivity(p, chat);
      if (seen && recent(*seen)) return chat;
      if (first.empty()) first = chat;
    }
  }
  if (!first.empty()) return first;
  if (chainID.empty() || chainID != cachedMainChainID(p)) return "";
  std::shared_lock lk(p.activity.activityMu);
  for (const auto& [chat, seen] : p.activity.activity) {
    if (!boundElsewhere.contains(chat) && recent(seen)) return chat;
  }
  return "";
}

std::string cachedChainLabel(Plugin& p, const std::string& chainID) {
  streamCaches& c = p.streamCaches;
  {
    std::lock_guard lk(c.streamCacheMu);
    auto it = c.chainLabelCache.find(chainID);
    if (it != c.chainLabelCache.end() && it->second.expiry > c.now()) {
      return it->second.label;
    }
  }
  std::string label = fallbackLabel(chainID);
  if (auto chain = getChainByID(p, base::Context::background(), chainID); chain && *chain) {
    label = chainLabel(*chain);
  }
  std::lock_guard lk(c.streamCacheMu);
  c.chainLabelCache[chainID] = {label, c.now() + streamTimings().labelCache};
  return label;
}

std::vector<sentMsg> takeStreamSessions(Plugin& p) {
  std::vector<sentMsg> out;
  std::lock_guard lk(p.broadcast->mu);
  for (auto& [chainID, s] : p.broadcast->sessions) {
    std::lock_guard sl(s->mu);
    stopTimersLocked(*s);
    if (s->messageID > 0 && !s->chatID.empty()) out.push_back({s->chatID, s->messageID});
  }
  p.broadcast->sessions.clear();
  return out;
}

}  // namespace telegram
