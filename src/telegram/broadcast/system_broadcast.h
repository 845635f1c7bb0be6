// System notices and context-compression summaries of a thought chain, sent
// into the chats that follow the chain as short-lived HTML messages (deleted
// 12 s after sending, tracked for the pending-delete passes until then).
//
// Notices that mention a secret ("password", "token", "secret", "api_key",
// any case) are not shown; summaries that do are shown folded.
//
// Thread-safety: the broadcasts run on the node event task; they take no
// lock of their own and make their Telegram calls with no lock held. The
// formatters are pure.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "telegram/plugin.h"

namespace telegram {

// True when the lower-cased `text` holds one of the sensitive words.
[[nodiscard]] bool mentionsSecret(std::string_view text);

// "⚙️ <b>System</b>\n" and the notice's "text" (at most 800 characters,
// escaped). Empty for no content, an empty or non-text "text", a
// "command_complete" event, or a text that mentions a secret.
[[nodiscard]] std::string formatSystemText(const base::Json& content);

// "📦 <b>上下文压缩</b>" (with "：N 节点 → 摘要" when "span_node_count" is
// above 0) and a one-line preview of the summary, at most 200 characters, in
// an expandable quotation. Empty when the event's "content" holds no summary.
[[nodiscard]] std::string formatSummaryText(const base::Json& data);

// Broadcasts a "system" node of chain `chainID` (event data `data`).
void broadcastSystemEvent(Plugin& p, const std::string& chainID, const base::Json& data);

// Broadcasts a "summary" node; a reply to the message goes to `chainID`.
void broadcastSummaryEvent(Plugin& p, const std::string& chainID, const base::Json& data);

}  // namespace telegram
