/*
 * Turns a chain event into one HTML text and posts it to the chats following the chain. Both
 * broadcast functions hand a render callback to one common path, which calls it only once the
 * configuration allows a notice and a chat was found; an empty text ends the broadcast. One step
 * is then posted per chat, and inside it the order matters: the send yields the message id that
 * tracking, reply registration and the delayed deletion need.
 */
#include "telegram/broadcast/system_broadcast.h"

#include <array>

#include <fmt/format.h>

#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/broadcast_delays.h"
#include "telegram/broadcast/broadcast_send.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_setting.h"
#include "telegram/routing.h"
#include "telegram/text/html_escape.h"
#include "telegram/text/text_space.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

using base::Json;
using base::member;

// Entries must be lower case, since they are searched for in lower-cased text. They match as
// substrings, so "max_tokens" counts as a hit for "token".
constexpr std::array<std::string_view, 4> kSensitiveWords = {"password", "token", "secret", "api_key"};
constexpr size_t kSystemTextRunes = 800;
constexpr size_t kSummaryPreviewBytes = 200;
constexpr size_t kSummaryPreviewRunes = 200;

using base::stringMember;

// The summary's non-empty lines, trimmed and joined with blanks, taken until
// the preview passes the byte budget, then cut to its character budget.
// Lines lose Unicode white space (full-width indentation too).
std::string summaryPreview(const std::string& summary) {
  std::string whole(trimUnicodeSpace(summary));
  std::string preview;
  size_t pos = 0;
  // The byte budget only stops the collecting of lines. Three lines of 30 three-byte characters
  // grow the preview to 90, 181 and 272 bytes; the loop then ends with 92 characters, which the
  // final cut leaves whole. That cut matters for long lines.
  while (pos <= whole.size() && preview.size() <= kSummaryPreviewBytes) {
    size_t nl = whole.find('\n', pos);
    if (nl == std::string::npos) nl = whole.size();
    std::string piece(trimUnicodeSpace(std::string_view(whole).substr(pos, nl - pos)));
    // Advances before the blank-line check, or an empty line would be read forever.
    pos = nl + 1;
    if (piece.empty()) continue;
    if (!preview.empty()) preview += ' ';
    preview += piece;
  }
  return truncateRunes(preview, kSummaryPreviewRunes);
}

// Sends `text` into every chat of `chats` whose stream setting is on, tracks
// each message, registers it for `registerChain` (when not empty) and
// deletes it after 12 s.
void sendNotice(Plugin& p, const apiSnapshot& snap, const std::vector<std::string>& chats,
                const std::string& text, const std::string& registerChain) {
  const base::Ctx bg = base::Context::background();
  for (const std::string& chat : chats) {
    if (!getStreamEnabled(p, bg, chat)) continue;
    // Each chat's notice goes in its own turn; none waits for another chat.
    postLiveStep(p, chat, [api = snap.api, chat, text, registerChain](Plugin& pl) {
      int64_t id = sendStreamMessage(pl, base::Context::background(), api, chat, text, Json());
      if (id <= 0) return;
      trackMessage(pl, chat, id);
      if (!registerChain.empty()) registerMsg(pl, chat, id, registerChain);
      // A weak pointer, so that a pending deletion does not keep the plugin alive.
      std::weak_ptr<Plugin> weak = pl.weak_from_this();
      deleteLater(pl, chat, id, broadcastDelay(kShortBroadcastDelete), [weak, chat, id] {
        if (auto plugin = weak.lock()) untrackMessage(*plugin, chat, id);
      });
    });
  }
}

// The common path of the two notices: configuration, chats, text, sends.
void broadcastNotice(Plugin& p, const std::string& chainID, const std::function<std::string()>& render,
                     bool registerReplies) {
  apiSnapshot snap = p.snapshot();
  if (!snap.api.ready() || !snap.cfg.streamEnabled) return;
  std::vector<std::string> chats = findActiveChatsForChain(p, chainID);
  if (chats.empty()) return;
  // Called before this function returns, so the callers' lambdas may capture by reference.
  std::string text = render();
  if (text.empty()) return;
  sendNotice(p, snap, chats, text, registerReplies ? chainID : std::string());
}

}  // namespace

bool mentionsSecret(std::string_view text) {
  std::string lower = base::toLower(text);
  for (std::string_view word : kSensitiveWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string formatSystemText(const Json& content) {
  if (!content.is_object()) return "";
  std::string text = stringMember(content, "text");
  if (text.empty() || stringMember(content, "event") == "command_complete") return "";
  // Tests the full text, so a word beyond the 800-character cut still suppresses the notice.
  if (mentionsSecret(text)) return "";
  // Cuts before escaping: the limit counts the original characters, and no entity such as "&lt;"
  // is split.
  return "⚙️ <b>System</b>\n" + telegramHTMLEscape(truncateRunes(text, kSystemTextRunes));
}

std::string formatSummaryText(const Json& data) {
  const Json& content = member(data, "content");
  if (!content.is_object()) return "";
  std::string summary = stringMember(content, "summary");
  if (summary.empty()) return "";
  // The placeholder replaces the whole summary, even if the word lies outside the preview; the
  // node count is still shown.
  if (mentionsSecret(summary)) summary = "(已折叠敏感摘要)";
  std::string header = "📦 <b>上下文压缩</b>";
  if (int64_t nodes = base::toInt(member(content, "span_node_count"), 0); nodes > 0) {
    header += fmt::format("：{} 节点 → 摘要", nodes);
  }
  return header + "\n<blockquote expandable>" + telegramHTMLEscape(summaryPreview(summary)) + "</blockquote>";
}

void broadcastSystemEvent(Plugin& p, const std::string& chainID, const Json& data) {
  const Json& content = member(data, "content");
  broadcastNotice(p, chainID, [&] { return formatSystemText(content.is_object() ? content : Json()); }, false);
}

void broadcastSummaryEvent(Plugin& p, const std::string& chainID, const Json& data) {
  // Unlike the system formatter, this one takes the whole event data and extracts "content"
  // itself.
  broadcastNotice(p, chainID, [&] { return formatSummaryText(data); }, true);
}

}  // namespace telegram
