// Which chats follow a chain: the chats' last activity, the chains that have
// delivered into each chat (both in p.activity under activityMu, carried
// across restarts in host plugin storage), the host's routing list and main
// chain id (cached 10 s each in p.streamCaches under streamCacheMu), and the
// selection that the broadcasts ask for every message.
//
// Stored forms:
//   "chat_activity"/"activity_map": {"entries": [{"chat_id", "last_active"}]}
//   "chat_chain_bindings"/"bindings": {"bindings": {chat id: [chain ids]}}
// Storage failures are ignored without a log line; malformed stored data is
// skipped element by element.
//
// Times come from p.streamCaches.now() (the system clock unless a test set
// another). Thread-safety: callable from any task; host calls are made with
// no lock held, from snapshots. The selection holds typingMu while it takes
// a typing state's lock and the activity read lock (order in rooms.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "pluginsdk/service_records.h"
#include "telegram/plugin.h"

namespace telegram {

inline constexpr std::chrono::seconds kActivityWindow{600};
inline constexpr std::chrono::seconds kRoutingCacheTTL{10};
inline constexpr int64_t kRoutingListLimit = 200;
inline constexpr const char* kChatKeyPrefix = "telegram:chat:";

// Records now as the chat's last activity (poll task, every message with a
// chat id, before command testing).
void noteChatActivity(Plugin& p, const std::string& chatID);
// The chat's last activity, if any.
std::optional<std::chrono::system_clock::time_point> chatActivity(Plugin& p, const std::string& chatID);
// A delivered transmission from `chainID` into the chat: marks the chat
// active, adds the chain to its set and writes the bindings to storage on
// the caller's task. Nothing when either id is empty.
void noteChatChainBinding(Plugin& p, const std::string& chatID, const std::string& chainID);

// Storage round trips. Persisting an empty table writes nothing; restoring
// drops activity older than the activity window, keeps a newer time already
// recorded (the restore runs beside polling) and adds chain ids to what the
// sets already hold.
void persistActivityMap(Plugin& p, const base::Ctx& ctx);
void persistChatChainBindings(Plugin& p, const base::Ctx& ctx);
void restoreActivityMap(Plugin& p, const base::Ctx& ctx);
// Marks the background restore as running, or as over (waking those who
// wait for it).
void setRestoring(Plugin& p, bool restoring);
// Waits (5 s at most) while the background restore runs. Never call it on
// the poll task or with a lock held.
void waitRestored(Plugin& p);
void restoreChatChainBindings(Plugin& p, const base::Ctx& ctx);

// The host's routing list (first page of 200), reused for 10 s; nullopt when
// the call fails (the cache is kept) or the host gives no list.
std::optional<std::vector<pluginsdk::RoutingEntry>> cachedRoutingBindings(Plugin& p);
// The host's main chain id, reused for 10 s; empty when it cannot be had.
std::string cachedMainChainID(Plugin& p);

// The chats that should see chain `chainID`'s activity, from the first of
// these that gives any: active chats routed to the chain; all chats routed to
// it; for the main chain, active chats routed nowhere; active chats whose
// typing indicator was started for the chain; active chats the chain has
// delivered into. The routing steps are skipped when there is no routing
// list. "Active": last activity at most 600 s ago.
std::vector<std::string> findActiveChatsForChain(Plugin& p, const std::string& chainID);

}  // namespace telegram
