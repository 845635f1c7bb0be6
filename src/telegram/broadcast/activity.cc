/*
 * Decides which chats a chain's broadcast goes to. It keeps each chat's last activity time and the
 * chains bound to it, both under `activityMu`, and saves and restores the two tables through
 * plugin storage. Selection waits for the restore, then tries the routing list, the typing
 * indicators and the stored bindings in turn, stopping at the first that yields a chat. The
 * routing list and the main chain id are cached for `kRoutingCacheTTL` under `streamCacheMu`;
 * storage and host calls run with neither lock held.
 */
#include "telegram/broadcast/activity.h"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/timefmt.h"
#include "pluginsdk/services.h"
#include "telegram/broadcast/typing.h"

namespace telegram {
namespace {

using WallClock = std::chrono::system_clock;
using base::Json;

// These names address the saved state: after a change to one, a restore no longer finds what was
// saved under the old name.
constexpr const char* kActivityNamespace = "chat_activity";
constexpr const char* kActivityKey = "activity_map";
constexpr const char* kBindingsNamespace = "chat_chain_bindings";
constexpr const char* kBindingsKey = "bindings";

// The window's end is inclusive, and a time later than `now` counts as recent too, since the
// difference is then negative.
bool recent(WallClock::time_point last, WallClock::time_point now) { return now - last <= kActivityWindow; }

// The chat id of a routing key "telegram:chat:<id>"; empty for other keys
// and for the bare prefix.
std::string chatOfKey(const std::string& key) {
  if (!key.starts_with(kChatKeyPrefix)) return "";
  return key.substr(std::char_traits<char>::length(kChatKeyPrefix));
}

// The stored value under (ns, key); nullopt on failure or when nothing usable
// is stored.
std::optional<Json> readStored(Plugin& p, const base::Ctx& ctx, const char* ns, const char* key) {
  if (!p.sdk) return std::nullopt;
  auto r = pluginsdk::GetPluginStorage(*p.sdk, ctx, ns, key);
  if (!r || !r->found || !r->entry || !r->entry->value.is_object()) return std::nullopt;
  return r->entry->value;
}

// The outcome is dropped: a failed save leaves the tables in memory untouched, and the next save
// writes the whole table again.
void writeStored(Plugin& p, const base::Ctx& ctx, const char* ns, const char* key, const base::OJson& value) {
  if (!p.sdk) return;
  (void)pluginsdk::PutPluginStorage(*p.sdk, ctx, ns, key, value);
}

// "routing.list", first page. Absent (nullopt inside) when the host answers
// without a list; an error when the call fails or the answer is malformed.
base::Result<std::optional<std::vector<pluginsdk::RoutingEntry>>> fetchRoutingList(Plugin& p) {
  if (!p.sdk) return base::fail("SDK unavailable");
  base::OJson params = {{"cursor", ""}, {"limit", kRoutingListLimit}};
  auto raw = p.sdk->callHost(base::Context::background(), "routing.list", params);
  if (!raw) return base::fail(raw.error());
  const Json& routes = base::member(*raw, "routes");
  if (routes.is_null()) return std::optional<std::vector<pluginsdk::RoutingEntry>>();
  if (!routes.is_array()) return base::fail("routing.list: routes is not a list");
  std::vector<pluginsdk::RoutingEntry> out;
  for (const Json& r : routes) {
    pluginsdk::RoutingEntry e;
    // One entry that does not parse fails the whole list, so selection never works from a partial
    // one.
    if (auto err = pluginsdk::fromJSON(r, e)) return base::fail(err);
    out.push_back(std::move(e));
  }
  return std::optional(std::move(out));
}

// Selection steps 1-3: from the routing list.
void selectFromRouting(Plugin& p, const std::vector<pluginsdk::RoutingEntry>& routes, const std::string& chainID,
                       WallClock::time_point now, std::vector<std::string>& out) {
  std::vector<std::string> bound;
  for (const auto& r : routes) {
    if (r.chainID != chainID) continue;
    if (std::string chat = chatOfKey(r.routingKey); !chat.empty()) bound.push_back(std::move(chat));
  }
  {
    std::shared_lock lk(p.activity.activityMu);
    for (const auto& chat : bound) {
      auto it = p.activity.activity.find(chat);
      if (it != p.activity.activity.end() && recent(it->second, now)) out.push_back(chat);
    }
  }
  // Recently active bound chats win; only when there are none do all bound chats count, however
  // long idle. With A active and B idle the result is A alone; with both idle it is A and B.
  if (!out.empty()) return;
  out = bound;
  // The main chain lookup comes last because it may call the host; `activityMu` is already
  // released here.
  if (!out.empty() || chainID.empty() || cachedMainChainID(p) != chainID) return;

  // The main chain without a bound chat takes the recently active chats that no route of any chain
  // claims.
  std::set<std::string> routed;
  for (const auto& r : routes) {
    if (std::string chat = chatOfKey(r.routingKey); !chat.empty()) routed.insert(std::move(chat));
  }
  std::shared_lock lk(p.activity.activityMu);
  for (const auto& [chat, last] : p.activity.activity) {
    if (!routed.contains(chat) && recent(last, now)) out.push_back(chat);
  }
}

// Step 4: chats whose typing indicator was started for the chain.
void selectFromTyping(Plugin& p, const std::string& chainID, WallClock::time_point now, std::vector<std::string>& out) {
  // Locks are taken in the order `typingMu`, then `state->mu` or `activityMu`. The chain is copied
  // out so that `state->mu` is free again before `activityMu` is taken.
  std::lock_guard typingLock(p.typing.typingMu);
  for (const auto& [chat, state] : p.typing.typingStops) {
    if (!state) continue;
    std::string chain;
    {
      std::lock_guard stateLock(state->mu);
      chain = state->chain;
    }
    if (chain != chainID) continue;
    std::shared_lock lk(p.activity.activityMu);
    auto it = p.activity.activity.find(chat);
    if (it != p.activity.activity.end() && recent(it->second, now)) out.push_back(chat);
  }
}

// Step 5: chats the chain has delivered into.
void selectFromBindings(Plugin& p, const std::string& chainID, WallClock::time_point now, std::vector<std::string>& out) {
  // A binding alone is not enough: the chat also needs recent activity, so an old binding does not
  // revive an idle chat.
  std::shared_lock lk(p.activity.activityMu);
  for (const auto& [chat, chains] : p.activity.chatChainBindings) {
    if (!chains.contains(chainID)) continue;
    auto it = p.activity.activity.find(chat);
    if (it != p.activity.activity.end() && recent(it->second, now)) out.push_back(chat);
  }
}

}  // namespace

// Changes memory only; `persistActivityMap` does the saving.
void noteChatActivity(Plugin& p, const std::string& chatID) {
  auto now = p.streamCaches.now();
  std::unique_lock lk(p.activity.activityMu);
  p.activity.activity[chatID] = now;
}

// Returns the time whatever its age; the window is not applied here.
std::optional<WallClock::time_point> chatActivity(Plugin& p, const std::string& chatID) {
  std::shared_lock lk(p.activity.activityMu);
  auto it = p.activity.activity.find(chatID);
  if (it == p.activity.activity.end()) return std::nullopt;
  return it->second;
}

// A delivery counts as activity as well. The exclusive lock must end before the save, which locks
// the same non-recursive mutex again and would otherwise deadlock.
void noteChatChainBinding(Plugin& p, const std::string& chatID, const std::string& chainID) {
  if (chatID.empty() || chainID.empty()) return;
  auto now = p.streamCaches.now();
  {
    std::unique_lock lk(p.activity.activityMu);
    p.activity.activity[chatID] = now;
    p.activity.chatChainBindings[chatID].insert(chainID);
  }
  persistChatChainBindings(p, base::Context::background());
}

// Copies the table under the shared lock and writes after releasing it, so slow storage does not
// block updates. An empty table writes nothing and leaves the stored one in place.
void persistActivityMap(Plugin& p, const base::Ctx& ctx) {
  base::OJson entries = base::OJson::array();
  {
    std::shared_lock lk(p.activity.activityMu);
    if (p.activity.activity.empty()) return;
    for (const auto& [chat, last] : p.activity.activity) {
      entries.push_back({{"chat_id", chat}, {"last_active", base::formatRFC3339(last)}});
    }
  }
  writeStored(p, ctx, kActivityNamespace, kActivityKey, {{"entries", std::move(entries)}});
}

// Stored as chat id to list of chains, for example {"42": ["a", "b"]} under "bindings".
void persistChatChainBindings(Plugin& p, const base::Ctx& ctx) {
  base::OJson bindings = base::OJson::object();
  {
    std::shared_lock lk(p.activity.activityMu);
    if (p.activity.chatChainBindings.empty()) return;
    for (const auto& [chat, chains] : p.activity.chatChainBindings) {
      base::OJson list = base::OJson::array();
      for (const auto& c : chains) list.push_back(c);
      bindings[chat] = std::move(list);
    }
  }
  writeStored(p, ctx, kBindingsNamespace, kBindingsKey, {{"bindings", std::move(bindings)}});
}

void restoreActivityMap(Plugin& p, const base::Ctx& ctx) {
  auto stored = readStored(p, ctx, kActivityNamespace, kActivityKey);
  if (!stored) return;
  const Json& entries = base::member(*stored, "entries");
  if (!entries.is_array()) return;
  auto now = p.streamCaches.now();
  std::unique_lock lk(p.activity.activityMu);
  for (const Json& e : entries) {
    if (!e.is_object()) continue;
    const Json& chat = base::member(e, "chat_id");
    const Json& last = base::member(e, "last_active");
    if (!chat.is_string() || !last.is_string()) continue;
    const auto& chatID = chat.get_ref<const std::string&>();
    WallClock::time_point at;
    if (chatID.empty() || !base::parseRFC3339(last.get_ref<const std::string&>(), &at)) continue;
    // Same limit as `recent`: an entry exactly `kActivityWindow` old is still restored.
    if (now - at > kActivityWindow) continue;
    // The restore runs beside polling: a chat active since the start keeps
    // its newer time.
    auto [it, fresh] = p.activity.activity.try_emplace(chatID, at);
    if (!fresh && it->second < at) it->second = at;
  }
}

// Merges into the table and removes nothing, so bindings noted meanwhile survive. A chat's value
// may be a list of chains or a single string.
void restoreChatChainBindings(Plugin& p, const base::Ctx& ctx) {
  auto stored = readStored(p, ctx, kBindingsNamespace, kBindingsKey);
  if (!stored) return;
  const Json& bindings = base::member(*stored, "bindings");
  if (!bindings.is_object()) return;
  std::unique_lock lk(p.activity.activityMu);
  auto& table = p.activity.chatChainBindings;
  for (const auto& [chat, value] : bindings.items()) {
    if (value.is_array()) {
      auto& set = table[chat];
      for (const Json& c : value) {
        if (c.is_string() && !c.get_ref<const std::string&>().empty()) set.insert(c.get<std::string>());
      }
    } else if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      table[chat].insert(value.get<std::string>());
    }
  }
}

// The lock is released during the fetch, so two callers may both ask the host and the later answer
// stays. An answer without a list is not served from the cache: the next call asks again.
std::optional<std::vector<pluginsdk::RoutingEntry>> cachedRoutingBindings(Plugin& p) {
  auto& c = p.streamCaches;
  {
    std::lock_guard lk(c.streamCacheMu);
    if (c.routingCache && c.now() < c.routingCacheExpiry) return c.routingCache;
  }
  auto fetched = fetchRoutingList(p);
  if (!fetched) return std::nullopt;
  std::lock_guard lk(c.streamCacheMu);
  c.routingCache = *fetched;
  c.routingCacheExpiry = c.now() + kRoutingCacheTTL;
  return *fetched;
}

// Returns "" on failure and caches nothing then, so the next call retries.
std::string cachedMainChainID(Plugin& p) {
  auto& c = p.streamCaches;
  {
    std::lock_guard lk(c.streamCacheMu);
    if (!c.mainChainID.empty() && c.now() < c.mainChainExpiry) return c.mainChainID;
  }
  if (!p.sdk) return "";
  auto main = pluginsdk::GetMainChain(*p.sdk, base::Context::background());
  if (!main) return "";
  std::lock_guard lk(c.streamCacheMu);
  c.mainChainID = main->id;
  c.mainChainExpiry = c.now() + kRoutingCacheTTL;
  return main->id;
}

void setRestoring(Plugin& p, bool restoring) {
  {
    std::lock_guard lk(p.activity.restoreMu);
    p.activity.restoring = restoring;
  }
  // Waiters test the flag under `restoreMu`, so notifying after its release loses no wakeup.
  if (!restoring) p.activity.restoreCv.notify_all();
}

void waitRestored(Plugin& p) {
  // How long a broadcast right after a start waits for the stored activity
  // and bindings.
  constexpr std::chrono::seconds kRestoreWait{5};
  std::unique_lock lk(p.activity.restoreMu);
  // Returns at once when no restore is running; after the timeout selection goes on with whatever
  // is loaded.
  p.activity.restoreCv.wait_for(lk, kRestoreWait, [&] { return !p.activity.restoring; });
}

std::vector<std::string> findActiveChatsForChain(Plugin& p, const std::string& chainID) {
  waitRestored(p);
  // Read after the wait, so that the time spent waiting counts towards each chat's idle time; all
  // steps share this one moment.
  const auto now = p.streamCaches.now();
  std::vector<std::string> out;
  if (auto routes = cachedRoutingBindings(p)) selectFromRouting(p, *routes, chainID, now, out);
  if (out.empty()) selectFromTyping(p, chainID, now, out);
  if (out.empty()) selectFromBindings(p, chainID, now, out);
  return out;
}

}  // namespace telegram
