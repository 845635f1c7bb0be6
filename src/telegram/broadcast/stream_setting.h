// The per-chat switch of the live broadcast: stored in host plugin storage
// ("chat_stream_settings", key = chat id, {"enabled", "updated_at"}), read
// through a 30 s cache (p.streamCaches, streamCacheMu), and always
// subordinate to the configuration switch "stream_enabled". The "/stream"
// panel shows the chat's state with one button to switch it on and one to
// switch it off.
//
// Thread-safety: callable from any task; storage and Bot API calls are made
// with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "telegram/plugin.h"

namespace telegram {

inline constexpr const char* kStreamSettingsNamespace = "chat_stream_settings";
inline constexpr std::chrono::seconds kStreamCacheTTL{30};

// Whether broadcasts go into the chat: false while "stream_enabled" is off;
// otherwise the cached or stored setting, true when nothing usable is stored
// or storage cannot be read (that answer is cached too).
bool getStreamEnabled(Plugin& p, const base::Ctx& ctx, const std::string& chatID);
// Stores the chat's setting (outcome ignored) and drops its cache entry, so
// the next read goes to storage.
void setStreamEnabled(Plugin& p, const base::Ctx& ctx, const std::string& chatID, bool enabled);
// "/stream": sends the panel as a command response.
void cmdStream(Plugin& p, const base::Ctx& ctx, const std::string& chatID);
// Redraws the panel in the existing message `messageID`.
void cmdStreamWithEdit(Plugin& p, const base::Ctx& ctx, const std::string& chatID, int64_t messageID);

}  // namespace telegram
