/*
 * Turns a "message_reaction" update into a perception record, or into nothing when a check stops
 * it. reactionPerception drives the work: it logs the arrival, applies the configuration's
 * filters, has buildReactionPerception make the record, and lets routeReply decide whether the
 * record goes out. The builder takes its emoji lists from reactionTexts, which reads the new and
 * the old list under the same limits. Chat activity is noted last, so a dropped reaction leaves
 * only its log line.
 */
#include "telegram/inbound/reaction_perception.h"

#include <algorithm>

#include "base/timefmt.h"
#include "telegram/broadcast/activity.h"
#include "telegram/inbound/perception.h"
#include "telegram/routing.h"

namespace telegram {
namespace {

using base::Json;
using base::member;

// A non-empty text (a user name, a first name, an emoji).
bool isReactorText(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// An emoji or custom emoji id fit to take: a short, non-empty text.
const std::string* shortText(const Json& v) {
  // The returned pointer looks into the Json value, so it holds only while that value lives;
  // reactionText copies the text at once.
  if (!isReactorText(v)) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() <= kMaxReactionTextBytes ? &s : nullptr;
}

// The text of one ReactionType; nullopt for what is skipped.
std::optional<std::string> reactionText(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json& type = member(entry, "type");
  if (type == "emoji") {
    // An emoji that fails shortText falls through to the nullopt at the end, so one bad entry is
    // skipped without losing the rest of the list.
    if (const std::string* e = shortText(member(entry, "emoji"))) return *e;
  } else if (type == "custom_emoji") {
    if (const std::string* id = shortText(member(entry, "custom_emoji_id"))) return "custom:" + *id;
  } else if (type == "paid") {
    return "paid";
  }
  return std::nullopt;
}

std::string joinedByBlanks(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// The reactor: the user, or for an anonymous group admin the chat it
// reacted as.
std::string senderOf(const Json& reaction) {
  std::string id = base::idToString(member(member(reaction, "user"), "id"));
  return id.empty() ? base::idToString(member(member(reaction, "actor_chat"), "id")) : id;
}

}  // namespace

std::vector<std::string> reactionTexts(const Json& reactions) {
  std::vector<std::string> out;
  if (!reactions.is_array()) return out;
  // The bound counts entries looked at, not texts taken: of 150 entries the first 100 are read,
  // and if 10 of those are skipped, 90 texts come back.
  size_t n = std::min(reactions.size(), kMaxReactionEntries);
  for (size_t i = 0; i < n; ++i) {
    if (auto t = reactionText(reactions[i])) out.push_back(std::move(*t));
  }
  return out;
}

std::optional<Json> buildReactionPerception(const Json& reaction, int64_t updateID) {
  const Json& chat = member(reaction, "chat");
  std::string chatID = base::idToString(member(chat, "id"));
  int64_t messageID = base::toInt64(member(reaction, "message_id"));
  if (chatID.empty() || messageID <= 0) return std::nullopt;
  std::vector<std::string> emojis = reactionTexts(member(reaction, "new_reaction"));
  // This also drops a new list whose entries were all skipped, not only an empty one.
  if (emojis.empty()) return std::nullopt;

  std::string sender = senderOf(reaction);
  std::string messageText = std::to_string(messageID);
  // The date ends the uid, so the same update delivered again gets the same one: chat 5, message 7
  // and date 1000 give "telegram:5:7:reaction:1000".
  int64_t date = base::toInt64(member(reaction, "date"));
  // Without a date the revision is now, as for an edit without one.
  std::string uid = "telegram:" + chatID + ":" + messageText + ":reaction:" +
                    std::to_string(date > 0 ? date : timeNowUnixNano());
  // Joined before the record is built, because the list is moved into it there.
  std::string text = joinedByBlanks(emojis);
  Json record = {
      {"source", "telegram"},       {"platform", "telegram"},  {"type", "reaction"},
      {"message_type", "reaction"}, {"sender", sender},        {"user_id", sender},
      {"platform_user_id", sender}, {"chat_id", chatID},       {"platform_chat_id", chatID},
      {"content", text},            {"text", text},            {"message_uid", uid},
      {"timestamp", base::formatRFC3339Nano(eventTimeFromUnix(date))},
      {"chat_context", buildChatContext(chat, reaction).value_or(Json())},
      {"reply_to", messageText},
      {"reaction", {{"message_id", messageText},
                    {"emojis", std::move(emojis)},
                    {"old_emojis", reactionTexts(member(reaction, "old_reaction"))}}},
      {"raw_data", {{"update_id", updateID}, {"message_reaction", reaction}}},
  };
  // A reaction made as a chat has no user to read, so both name keys stay absent instead of being
  // null.
  const Json& user = member(reaction, "user");
  if (const Json& u = member(user, "username"); isReactorText(u)) record["username"] = u;
  if (const Json& f = member(user, "first_name"); isReactorText(f)) record["user_name"] = f;
  return record;
}

std::optional<Json> reactionPerception(Plugin& p, const base::Logger& log, const Json& update) {
  int64_t updateID = base::toInt64(member(update, "update_id"));
  const Json& reaction = member(update, kReactionUpdateKind);
  std::string chatID = base::idToString(member(member(reaction, "chat"), "id"));
  log.info("telegram.update_received", {{"kind", kReactionUpdateKind}, {"update_id", updateID}, {"chat_id", chatID}});

  apiSnapshot snap = p.snapshot();
  if (!snap.cfg.reactionFeedback) return std::nullopt;
  // An empty list of allowed chats lets every chat through.
  if (!snap.cfg.allowedChats.empty() && !snap.cfg.allowedChats.contains(chatID)) return std::nullopt;
  // The name is lowered before the lookup, so "Alice" matches an entry "alice". A reactor without
  // a user name passes this filter.
  if (const Json& u = member(member(reaction, "user"), "username"); isReactorText(u)) {
    if (snap.cfg.ignoredUsers.contains(base::toLower(u.get_ref<const std::string&>()))) return std::nullopt;
  }
  auto record = buildReactionPerception(reaction, updateID);
  // Only reactions to what the bot sent for a chain reach the host, there.
  if (!record || !routeReply(p, chatID, *record, true)) return std::nullopt;
  noteChatActivity(p, chatID);
  return record;
}

}  // namespace telegram
