// The plugin's rooms: one small struct per subsystem, each owning its lock
// and its tables and offering the few operations the subsystem needs. The
// Plugin holds one of each (plugin.h); the fields keep their names one level
// down (p.messages.msgRegistry, p.commands.cmdStates, ...).
//
// Lock order of the whole plugin (a lock on the left may be held while one
// on the right is taken, never the other way round):
//   - broadcast state `streamingState::mu` before a stream entry's or a tool
//     message's own lock (`streamSession::mu`, `toolMsgState::mu`);
//   - `typingRegistry::typingMu` before a typing state's `mu` and before
//     `activityTables::activityMu` (the chat selection of the broadcasts walks
//     the typing states and reads the activity while holding typingMu:
//     typingMu -> typingState::mu (taken and let go) -> activityMu);
//   - `streamingState::mu` is never taken while a stream entry's own lock is
//     held (the sent-message list shares the broadcast state's lock);
//   - `Plugin::mu` is never held while another lock is taken;
//   - every other lock (msgMu, cmdMu, searchMu, bindingMu,
//     streamCaches::streamCacheMu, topicMemory::mu_, recordWrites::mu,
//     statusReactions::mu) is a leaf: nothing else is taken while it
//     is held.
// No lock is held across a Bot API request, a host call or a wait for
// another task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "pluginsdk/service_records.h"

namespace telegram {

// Reply routing: sent message ("chat:message") -> the chain that produced it.
// Above kMsgRegistryMax entries a registration trims the registry down to
// kMsgRegistryKeep, dropping the oldest registrations first.
inline constexpr size_t kMsgRegistryMax = 500;
inline constexpr size_t kMsgRegistryKeep = 250;

struct messageRegistry {
  // msgMu guards both tables; lookups hold it shared.
  mutable std::shared_mutex msgMu;
  std::map<std::string, std::string> msgRegistry;  // "chat:message" -> chain id
  std::vector<std::string> msgOrder;               // keys in first-registration order

  // Records `key` -> `chainID` (a later registration replaces the chain) and
  // trims when the registry grew past kMsgRegistryMax.
  void add(const std::string& key, const std::string& chainID);
  // The chain of `key`; empty when unknown.
  std::string lookup(const std::string& key) const;
  size_t size() const;

 private:
  // Drops the oldest entries down to kMsgRegistryKeep. Needs msgMu held.
  void trimLocked();
};

// A chat's live command response (auto-delete bookkeeping).
struct chatCommandState {
  int64_t LastResponseMessageID = 0;
  int64_t LastCommandMessageID = 0;  // reserved
  base::Timer deleteTimer;
  // Undoes what the pending deletion registered elsewhere (its hook on the
  // scheduling context); empty when nothing is pending.
  std::function<void()> releaseTimer;

  // Stops the pending deletion, if any, and hands back its release, to be
  // run once cmdMu is let go (it takes the scheduling context's lock).
  [[nodiscard]] std::function<void()> stopDeleteTimer();
};

// Command responses per chat and the per-chat last chain search.
struct commandStates {
  std::mutex cmdMu;  // guards cmdStates and each state's fields
  std::map<std::string, std::unique_ptr<chatCommandState>> cmdStates;

  std::mutex searchMu;  // guards searchCache
  std::map<std::string, std::string> searchCache;

  // The chat's latest response id (0: none).
  int64_t lastResponse(const std::string& chatID);
  // Makes `messageID` the chat's latest response with no deletion pending
  // (a pending one of the previous response is left to run).
  void recordResponse(const std::string& chatID, int64_t messageID);
  // Installs the chat's pending deletion, stopping the one it replaces. A chat
  // without a state gets one with `messageID` as its latest response.
  void replaceDeleteTimer(const std::string& chatID, int64_t messageID, base::Timer timer,
                          std::function<void()> release);
  // Forgets the chat's latest response, stopping its pending deletion (the
  // caller deletes the message now); its id, 0 when there was none.
  int64_t takeResponse(const std::string& chatID);
  // Stops the chat's pending deletion; the latest response id, or nullopt
  // when the chat has no response.
  std::optional<int64_t> stopDeleteTimer(const std::string& chatID);
  // Drops the chat's state when `messageID` is still its latest response.
  void dropIfLatest(const std::string& chatID, int64_t messageID);

  // The chat's last search ("" clears it).
  void setSearch(const std::string& chatID, const std::string& query);
  std::string search(const std::string& chatID);
};

// The in-memory cache of a chat's chain settings.
struct chainBindingState {
  std::string Stage;
  std::string PendingChainID;
  bool AcceptOtherChains = false;
};

struct chainSettingCache {
  std::shared_mutex bindingMu;  // guards bindingStates
  std::map<std::string, chainBindingState> bindingStates;

  // The cached "accept other chains" setting; nullopt when not cached.
  std::optional<bool> acceptOtherChains(const std::string& chatID);
  // Caches `stored` unless a value is cached already (a change made while
  // storage was read wins); the cached value.
  bool cacheAcceptOtherChains(const std::string& chatID, bool stored);
  void setAcceptOtherChains(const std::string& chatID, bool value);
};

// A chat's typing indicator and the one refresh schedule of all of them
// (defined by the typing feature).
struct typingState;
struct typingSchedule;

struct typingRegistry {
  std::mutex typingMu;  // guards typingStops and schedule; taken before a typing state's lock
  std::map<std::string, std::shared_ptr<typingState>> typingStops;
  std::shared_ptr<typingSchedule> schedule;

  // Forgets every registration; running loops keep their own states.
  void clear();
};

struct activityTables {
  std::shared_mutex activityMu;  // guards both tables
  std::map<std::string, std::chrono::system_clock::time_point> activity;
  std::map<std::string, std::set<std::string>> chatChainBindings;

  // Set while the stored activity and bindings are restored in the
  // background after a start; the broadcasts' chat selection waits for the
  // restore (boundedly), so an event right after the start still reaches
  // the chats the stored state names. `restoreMu` is a leaf.
  std::mutex restoreMu;
  std::condition_variable restoreCv;
  bool restoring = false;  // guarded by restoreMu
};

// A tool call's broadcast message in one chat, kept until it is deleted so
// that the call's result can be edited into it.
struct toolMsgState {
  std::mutex mu;  // guards the fields below; taken after streamingState::mu
  std::string chatID;
  int64_t messageID = 0;
  std::string toolName;
  base::Json args;  // the call's "args" when an object; null for none
  base::Timer deleteTimer;
};

// The short-lived caches of the live broadcast, all under one leaf lock:
// the per-chat stream setting (30 s), the chain labels of the stream relay,
// and the host's routing list and main chain id (10 s each). Host calls are
// made with streamCacheMu released; two tasks that find an entry stale may
// both fetch, and the later store wins.
struct streamCacheEntry {
  bool enabled = true;
  std::chrono::system_clock::time_point expiry;
};
struct chainLabelCacheEntry {
  std::string label;
  std::chrono::system_clock::time_point expiry;
};
struct streamCaches {
  std::mutex streamCacheMu;  // guards every field below except `clock`
  std::map<std::string, streamCacheEntry> streamCache;          // chat id -> stream setting
  std::map<std::string, chainLabelCacheEntry> chainLabelCache;  // chain id -> label
  std::optional<std::vector<pluginsdk::RoutingEntry>> routingCache;  // absent: fetch again
  std::chrono::system_clock::time_point routingCacheExpiry{};
  std::string mainChainID;
  std::chrono::system_clock::time_point mainChainExpiry{};

  // The time the caches go by. Test-only override: set `clock` before the
  // plugin runs to move time at will; null means the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  std::chrono::system_clock::time_point now() const {
    return clock ? clock() : std::chrono::system_clock::now();
  }
};

// A broadcast message recorded for deletion.
struct sentMsg {
  std::string chatID;
  int64_t messageID = 0;
};

// The most sent broadcast messages kept in memory; older ones drop out.
inline constexpr size_t kSentMessagesMax = 200;

// One chain's live LLM stream (broadcast/stream_relay.h). `mu` guards every
// field below; it may be taken while `streamingState::mu` is held and is
// never held across a Telegram call: the entry's sender copies what it
// needs, lets go, calls, and takes the lock again to note the outcome.
struct streamSession {
  std::mutex mu;
  std::string chatID;      // set once, when the entry is settled; empty until then
  std::string chainID;
  std::string chainLabel;  // set with chatID
  int64_t messageID = 0;   // 0 until a send succeeded
  std::string reasoning;   // everything received, concatenated (front trimmed past a cap)
  std::string content;
  std::optional<std::chrono::steady_clock::time_point> lastEdit;  // last call into the chat
  base::Timer deleteTimer;  // the expiry, started when the entry is made

  // The deletion after "done"; started once, when a call that carried a
  // done event reached Telegram (a send that succeeded, or an edit).
  base::Timer finalTimer;
  // The text changed since the sender last took it.
  bool dirty = false;
  // A done event arrived that no call has carried yet. Taken by the next
  // call; a send that fails with it leaves the entry waiting for its expiry.
  bool pendingDone = false;
  // The sender: at most one call in flight (`sending`) and at most one
  // timer armed to wake it when the throttle or a flood hold allows.
  bool sending = false;
  base::Timer wakeTimer;
  bool wakeArmed = false;
  // Out of the table (expired, finished or unloaded): the sender stops.
  bool removed = false;
  // Draft transport: shown with sendMessageDraft under `draftID` (non-zero)
  // instead of a live message.
  bool draft = false;
  int64_t draftID = 0;
};

// The live-broadcast state: stream entries, sent broadcast messages and tool
// messages, under one lock. Filled in by the broadcast features.
// Storage writes of one kind that go one at a time, in order, on pool tasks.
struct recordWrites {
  std::mutex mu;  // guards the fields below
  std::condition_variable idle;
  std::deque<std::function<void()>> ops;
  bool busy = false;      // a task runs the ops
  uint64_t asked = 0;     // ops queued so far
  uint64_t written = 0;   // ops done so far
};

struct streamingState {
  std::mutex mu;  // guards the tables below (not a tool message's fields)
  std::vector<sentMsg> sentMessages;  // oldest first, at most kSentMessagesMax
  // call id + ":" + chat id -> the call's message in that chat.
  std::map<std::string, std::shared_ptr<toolMsgState>> toolMsgs;
  std::map<std::string, std::shared_ptr<streamSession>> sessions;  // chain id -> stream entry
  // Telegram refused a draft once: every later stream uses the live message.
  std::atomic<bool> draftsRefused{false};
  // Streams in a row whose draft failed otherwise and that went on as live
  // messages (a stream that ends as a draft starts the count again); from
  // kDraftFailedStreamsMax on, later streams use the live message.
  std::atomic<int> draftFailedStreams{0};
  std::atomic<bool> draftFailureLogged{false};  // its Warn goes out once
  // Set by unload: a first send that returns after its entry was taken
  // hands its message to the unload instead of deleting it itself.
  std::atomic<bool> unloading{false};
  // The pending-delete records' storage writes, one at a time in the order
  // asked (pending_deletes.cc); its own lock, a leaf.
  std::shared_ptr<recordWrites> recordWriter = std::make_shared<recordWrites>();
};

}  // namespace telegram
