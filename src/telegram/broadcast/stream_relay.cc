#include "telegram/broadcast/stream_relay.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/task.h"
#include "telegram/outbound/messages.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/broadcast_send.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_draft.h"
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

using base::stringMember;

std::string fallbackLabel(const std::string& chainID) { return std::string(prefixBytes(chainID, 8)); }

Json streamKeyboard(const streamSession& s) {
  std::string label = s.chainLabel.empty() ? fallbackLabel(s.chainID) : s.chainLabel;
  return buildInlineKeyboard({{keyboardButton{"🏷 " + label, callbackDataFor("chain_info:", s.chainID)}}});
}

// Stream texts keep at most kTextCap bytes; past it the front goes, down to
// kTextKeep. Rendering shows only a 3500-byte tail of each, so the cut never
// shows (a 45 s stream at any rate stays bounded in memory).
constexpr size_t kTextCap = 256 * 1024;
constexpr size_t kTextKeep = 128 * 1024;

void appendCapped(std::string& to, const std::string& piece) {
  to += piece;
  if (to.size() > kTextCap) to.erase(0, to.size() - kTextKeep);
}

// A private chat: a positive numeric id (groups and channels are negative).
bool privateChat(const std::string& chatID) {
  if (chatID.empty() || chatID.size() > 19 || chatID == "0") return false;
  for (char c : chatID) {
    if (c < '0' || c > '9') return false;
  }
  return chatID.find_first_not_of('0') != std::string::npos;
}

// True when `s` is still the table's entry for its chain. Needs mu held.
bool isCurrent(streamingState& st, const std::string& chainID, const sessionPtr& s) {
  auto it = st.sessions.find(chainID);
  return it != st.sessions.end() && it->second == s;
}

// Takes the entry out of the table (when it is still there) and stops its
// sender and timers. The entry's message id, 0 when it has none or another
// call removed the entry first.
int64_t removeEntry(Plugin& p, const sessionPtr& s) {
  std::lock_guard lk(p.broadcast->mu);
  std::lock_guard sl(s->mu);
  if (s->removed) return 0;
  if (isCurrent(*p.broadcast, s->chainID, s)) p.broadcast->sessions.erase(s->chainID);
  s->removed = true;
  s->deleteTimer.stop();
  s->finalTimer.stop();
  s->wakeTimer.stop();
  s->wakeArmed = false;
  return s->messageID;
}

// Runs `fn(plugin, entry)` on a task of its own when the plugin and the
// entry are both still there.
template <class Fn>
std::function<void()> onTask(Plugin& p, const sessionPtr& s, Fn fn) {
  std::weak_ptr<Plugin> wp = p.weak_from_this();
  std::weak_ptr<streamSession> ws = s;
  return [wp, ws, fn] {
    // A refused task is a missed call; the expiry and the pending-delete
    // passes still clean up.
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
  std::string chatID = s->chatID;  // set before the timer was started
  int64_t messageID = removeEntry(p, s);
  if (messageID > 0) (void)deleteLater(p, chatID, messageID, std::chrono::milliseconds(0), nullptr);
}

// The deletion after "done": takes the entry out of the table, deletes the
// message and forgets its record when Telegram confirmed.
void finish(Plugin& p, const sessionPtr& s) {
  std::string chatID = s->chatID;
  int64_t messageID = removeEntry(p, s);
  if (messageID <= 0) return;
  std::weak_ptr<Plugin> wp = p.weak_from_this();
  (void)deleteLater(p, chatID, messageID, std::chrono::milliseconds(0), [wp, chatID, messageID] {
    if (auto plugin = wp.lock()) untrackMessage(*plugin, chatID, messageID);
  });
}

// Starts the final deletion once. Needs s.mu held.
void startFinalLocked(Plugin& p, const sessionPtr& s) {
  if (s->finalTimer || s->removed) return;
  s->deleteTimer.stop();
  s->finalTimer = base::afterFunc(streamTimings().finalDelete, onTask(p, s, finish));
}

// How long the sender must wait before its next call: the rest of the
// throttle period and of the chat's flood hold. Needs s.mu held.
steady::duration waitLocked(Plugin& p, const streamSession& s) {
  steady::duration wait = p.floods.remaining(s.chatID);
  if (s.lastEdit) wait = std::max(wait, *s.lastEdit + streamTimings().throttle - steady::now());
  return wait;
}

void pump(Plugin& p, const sessionPtr& s);
void wakeLocked(Plugin& p, const sessionPtr& s);

// Arms the sender's wake-up timer. Needs s.mu held.
void armLocked(Plugin& p, const sessionPtr& s, steady::duration wait) {
  std::weak_ptr<Plugin> wp = p.weak_from_this();
  std::weak_ptr<streamSession> ws = s;
  s->wakeArmed = true;
  s->wakeTimer = base::afterFunc(std::max(wait, steady::duration(std::chrono::milliseconds(1))), [wp, ws] {
    std::shared_ptr<Plugin> plugin = wp.lock();
    sessionPtr entry = ws.lock();
    if (!plugin || !entry) return;
    std::lock_guard sl(entry->mu);
    entry->wakeArmed = false;
    wakeLocked(*plugin, entry);
  });
}

// Starts the sender when the entry has a new text, no call in flight and no
// wake-up pending; waits for the throttle and the chat's hold first. Needs
// s.mu held.
void wakeLocked(Plugin& p, const sessionPtr& s) {
  if (s->removed || s->chatID.empty() || s->sending || s->wakeArmed || !s->dirty) return;
  if (steady::duration wait = waitLocked(p, *s); wait > steady::duration::zero()) {
    armLocked(p, s, wait);
    return;
  }
  s->sending = true;
  // The sender runs in the chat's live turn, as an outbox job: a stream
  // into a chat at its budget holds no thread while it waits.
  std::weak_ptr<streamSession> ws = s;
  bool queued = postLiveStep(p, s->chatID, [ws](Plugin& plugin) {
    if (sessionPtr entry = ws.lock()) pump(plugin, entry);
  });
  if (!queued) {
    // The outbox stopped: try again shortly.
    s->sending = false;
    armLocked(p, s, std::chrono::milliseconds(100));
  }
}

// One call's worth of the entry, copied under its lock.
struct delivery {
  std::string chatID, chainID, text;
  Json keyboard;
  int64_t messageID = 0;
  int64_t draftID = 0;  // non-zero: a draft
  bool done = false;    // carries a done event
};

// The outcome of a call, noted under the entry's lock. Sends that succeeded
// are recorded (and orphans deleted) by the caller with the lock let go.
enum class noted { nothing, sentMessage, orphan, draftFinished };

// Puts the call's text and done event back for the next call (the chat was
// held, or the transport changed). Needs s.mu held.
void retryLocked(streamSession& s, const delivery& d) {
  s.dirty = true;
  if (d.done) s.pendingDone = true;
}

noted noteSend(Plugin& p, const sessionPtr& s, const delivery& d, int64_t id) {
  if (id > 0) {
    if (s->removed) {
      // Taken by the unload, which deletes the message itself when it
      // comes within its grace; the record covers one that comes later.
      if (p.broadcast->unloading) {
        s->messageID = id;
        return noted::sentMessage;
      }
      return noted::orphan;
    }
    s->messageID = id;
    if (d.done) startFinalLocked(p, s);
    return noted::sentMessage;
  }
  // A failed send: a done event it carried is spent (the entry waits for its
  // expiry); the next event tries again. Only a held chat gets the text back.
  if (p.floods.held(d.chatID)) retryLocked(*s, d);
  return noted::nothing;
}

noted noteDraft(const sessionPtr& s, const delivery& d, draftOutcome outcome) {
  switch (outcome) {
    case draftOutcome::held:
      retryLocked(*s, d);
      return noted::nothing;
    case draftOutcome::refused:
    case draftOutcome::failed:
      s->draft = false;  // this stream goes on as a live message, nothing lost
      retryLocked(*s, d);
      return noted::nothing;
    case draftOutcome::shown:
      break;
  }
  // The stream ended with its final text. Pieces that came after the done
  // event stay in this draft (as they would in a finishing message) and the
  // entry runs on until its next done event or its expiry.
  return d.done && !s->dirty ? noted::draftFinished : noted::nothing;
}

// Makes one call for the entry and notes its outcome.
void deliver(Plugin& p, const sessionPtr& s, const delivery& d) {
  apiSnapshot snap = p.snapshot();
  base::Ctx bg = base::Context::background();
  noted what = noted::nothing;
  int64_t sent = 0;
  if (d.draftID != 0) {
    base::Error err;
    draftOutcome outcome = sendStreamDraft(p, bg, snap.api, d.chatID, d.draftID, d.text, &err);
    {
      std::lock_guard sl(s->mu);
      what = noteDraft(s, d, outcome);
    }
    streamingState& st = *p.broadcast;
    if (outcome == draftOutcome::refused && !st.draftsRefused.exchange(true)) {
      // Later streams use the live message from the start.
      snap.log.warn("telegram.draft_unavailable", {{"chat_id", d.chatID}, {"err", err.message()}});
    } else if (outcome == draftOutcome::failed) {
      st.draftFailedStreams.fetch_add(1);  // once per stream: it is no draft any more
      if (!st.draftFailureLogged.exchange(true)) {
        snap.log.warn("telegram.stream_draft_failed", {{"chat_id", d.chatID}, {"err", err.message()}});
      }
    }
  } else if (d.messageID == 0) {
    sent = sendStreamMessage(p, bg, snap.api, d.chatID, d.text, d.keyboard);
    std::lock_guard sl(s->mu);
    what = noteSend(p, s, d, sent);
  } else {
    bool reached = editStreamMessage(p, bg, snap.api, d.chatID, d.messageID, d.text, d.keyboard);
    std::lock_guard sl(s->mu);
    if (!reached) {
      retryLocked(*s, d);
    } else if (d.done) {
      startFinalLocked(p, s);
    }
  }
  switch (what) {
    case noted::sentMessage:
      trackMessage(p, d.chatID, sent);
      registerMsg(p, d.chatID, sent, d.chainID);
      break;
    case noted::orphan: {
      // The entry ended while its first send was in flight: the message
      // goes at once (recorded first, in case the deletion fails).
      trackMessage(p, d.chatID, sent);
      std::weak_ptr<Plugin> wp = p.weak_from_this();
      std::string chatID = d.chatID;
      (void)deleteLater(p, chatID, sent, std::chrono::milliseconds(0), [wp, chatID, sent] {
        if (auto plugin = wp.lock()) untrackMessage(*plugin, chatID, sent);
      });
      break;
    }
    case noted::draftFinished:
      p.broadcast->draftFailedStreams = 0;  // drafts work again
      (void)removeEntry(p, s);
      break;
    case noted::nothing:
      break;
  }
}

// The entry's sender: while the entry has a new text and the throttle and
// the chat allow, takes the latest text and makes one call with it. Ends
// when nothing is left, or arms the wake-up timer for later.
void pump(Plugin& p, const sessionPtr& s) {
  for (;;) {
    delivery d;
    {
      std::lock_guard sl(s->mu);
      if (s->removed || !s->dirty) {
        s->sending = false;
        return;
      }
      if (steady::duration wait = waitLocked(p, *s); wait > steady::duration::zero()) {
        s->sending = false;
        if (!s->wakeArmed) armLocked(p, s, wait);
        return;
      }
      d.chatID = s->chatID;
      d.chainID = s->chainID;
      d.text = renderStreamText(s->reasoning, s->content);
      d.messageID = s->messageID;
      if (s->draft) {
        d.draftID = s->draftID;
      } else {
        d.keyboard = streamKeyboard(*s);
      }
      d.done = s->pendingDone;
      s->pendingDone = false;
      s->dirty = false;
      s->lastEdit = steady::now();
    }
    deliver(p, s, d);
  }
}

// Settles a new entry: picks its chat, checks the chat's stream setting and
// reads the chain's label (host calls, made on this task of its own so that
// the event task never waits for the host, whose answers may queue behind
// many events). Without a chat that takes the stream the entry leaves the
// table with its pieces, and the next event tries again.
void resolve(Plugin& p, const sessionPtr& s, bool drafts) {
  std::string target = pickStreamTarget(p, s->chainID);
  bool enabled = !target.empty() && getStreamEnabled(p, base::Context::background(), target);
  std::string label = enabled ? cachedChainLabel(p, s->chainID) : "";
  streamingState& st = *p.broadcast;
  std::lock_guard lk(st.mu);
  std::lock_guard sl(s->mu);
  if (s->removed) return;
  if (!enabled) {
    if (isCurrent(st, s->chainID, s)) st.sessions.erase(s->chainID);
    s->removed = true;
    return;
  }
  s->chatID = target;
  s->chainLabel = label;
  if (drafts && privateChat(target) && !st.draftsRefused.load() &&
      st.draftFailedStreams.load() < kDraftFailedStreamsMax) {
    s->draft = true;
    s->draftID = nextDraftID();
  }
  s->deleteTimer = base::afterFunc(streamTimings().expiry, onTask(p, s, expire));
  wakeLocked(p, s);
}

// The table's entry for `chainID`; a new one (without a chat until it is
// settled) when there is none. Null when no task could settle it.
sessionPtr entryFor(Plugin& p, const std::string& chainID, bool drafts) {
  streamingState& st = *p.broadcast;
  std::lock_guard lk(st.mu);
  if (auto it = st.sessions.find(chainID); it != st.sessions.end()) return it->second;
  auto s = std::make_shared<streamSession>();
  s->chainID = chainID;
  std::weak_ptr<Plugin> wp = p.weak_from_this();
  if (base::spawn([wp, s, drafts] {
        if (auto plugin = wp.lock()) resolve(*plugin, s, drafts);
      })) {
    return nullptr;
  }
  st.sessions[chainID] = s;
  return s;
}

}  // namespace

const streamTiming& streamTimings() {
  static const streamTiming timing = loadTiming();
  return timing;
}

void onLLMStreamChunk(Plugin& p, const Json& data) {
  std::string chainID = stringMember(data, "chain_id");
  if (chainID.empty()) return;
  std::string reasoning = stringMember(data, "reasoning");
  std::string content = stringMember(data, "content");
  const Json& doneValue = base::member(data, "done");
  bool done = doneValue.is_boolean() && doneValue.get<bool>();

  apiSnapshot snap = p.snapshot();
  if (snap.cfg.botToken.empty() || !snap.api.client || !snap.cfg.streamEnabled) return;

  sessionPtr s = entryFor(p, chainID, snap.cfg.streamDrafts);
  if (!s) return;
  std::lock_guard sl(s->mu);
  appendCapped(s->reasoning, reasoning);
  appendCapped(s->content, content);
  s->dirty = true;  // an event without pieces still makes a call
  if (done) s->pendingDone = true;
  wakeLocked(p, s);
}

std::string pickStreamTarget(Plugin& p, const std::string& chainID) {
  waitRestored(p);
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

std::vector<sentMsg> takeStreamSessions(Plugin& p, std::chrono::milliseconds firstSendGrace) {
  std::vector<sentMsg> out;
  std::vector<sessionPtr> inFlight;  // first sends not yet returned
  {
    std::lock_guard lk(p.broadcast->mu);
    if (firstSendGrace > std::chrono::milliseconds(0)) p.broadcast->unloading = true;
    for (auto& [chainID, s] : p.broadcast->sessions) {
      std::lock_guard sl(s->mu);
      s->removed = true;
      s->deleteTimer.stop();
      s->finalTimer.stop();
      s->wakeTimer.stop();
      s->wakeArmed = false;
      if (s->messageID > 0 && !s->chatID.empty()) {
        out.push_back({s->chatID, s->messageID});
      } else if (s->sending && !s->draft) {
        inFlight.push_back(s);
      }
    }
    p.broadcast->sessions.clear();
  }
  // A returning first send records its id on the taken entry (noteSend).
  auto until = steady::now() + firstSendGrace;
  for (const auto& s : inFlight) {
    for (;;) {
      {
        std::lock_guard sl(s->mu);
        if (s->messageID > 0) {
          out.push_back({s->chatID, s->messageID});
          break;
        }
        if (!s->sending) break;
      }
      if (steady::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return out;
}

}  // namespace telegram
