#include "telegram/inbound/perception.h"

#include <algorithm>
#include <array>
#include <optional>
#include <mutex>
#include <vector>

#include "base/timefmt.h"
#include "base/utf8.h"
#include "telegram/outbound/download.h"
#include "telegram/routing.h"

namespace telegram {
namespace {

using base::Json;
using base::member;

bool isText(const Json& v) { return v.is_string(); }
bool isNonEmptyText(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }
const std::string& textRef(const Json& v) { return v.get_ref<const std::string&>(); }

const std::string kNoText;

// The message text: "text" if it is a text, else "caption" if that is one.
const std::string& messageText(const Json& message) {
  if (const Json& t = member(message, "text"); isText(t)) return textRef(t);
  if (const Json& c = member(message, "caption"); isText(c)) return textRef(c);
  return kNoText;
}

// --- UTF-16 slicing for entity offsets ---

// UTF-16 to UTF-8; a lone surrogate (an entity cut inside a pair)
// becomes U+FFFD.
std::string fromUTF16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    base::appendUTF8(out, c);
  }
  return out;
}

// Appends the UTF-16 form of one code point.
void appendUTF16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Walks a UTF-8 text by UTF-16 units, forward only, so that an entity's
// text is found without converting the whole message (a bad byte counts as
// one U+FFFD).
class UTF16Cursor {
 public:
  explicit UTF16Cursor(std::string_view s) : s_(s) {}

  // The units [off, off+len) in UTF-8 (a surrogate cut off from its pair
  // becomes U+FFFD); nullopt when the text is shorter. Calls come in
  // ascending order of `off`.
  std::optional<std::string> slice(int64_t off, int64_t len) {
    // Step to the code point that holds unit `off` (or to the end).
    while (pos_ < s_.size()) {
      Step st = step(pos_);
      if (unit_ + st.units > off) break;
      pos_ += st.bytes;
      unit_ += st.units;
    }
    if (unit_ > off) return std::nullopt;  // only after an out-of-order call
    std::u16string units;
    for (size_t i = pos_; i < s_.size() && unit_ + static_cast<int64_t>(units.size()) < off + len;) {
      base::Rune r = base::decodeRune(s_, i);
      appendUTF16(units, r.len ? r.cp : char32_t{0xFFFD});
      i += r.len ? r.len : 1;
    }
    auto from = static_cast<size_t>(off - unit_);
    if (from + static_cast<size_t>(len) > units.size()) return std::nullopt;
    return fromUTF16(std::u16string_view(units).substr(from, static_cast<size_t>(len)));
  }

 private:
  struct Step {
    size_t bytes;
    int64_t units;
  };
  Step step(size_t i) const {
    base::Rune r = base::decodeRune(s_, i);
    if (!r.len) return {1, 1};
    return {r.len, r.cp >= 0x10000 ? 2 : 1};
  }

  std::string_view s_;
  size_t pos_ = 0;    // byte where the current code point starts
  int64_t unit_ = 0;  // its UTF-16 offset
};

// An entity's "offset"/"length": a number truncated to an integer, else 0.
int64_t entityInt(const Json& entity, std::string_view key) {
  auto n = base::asNumber(member(entity, key));
  if (!n || !(*n > -9.2e18 && *n < 9.2e18)) return 0;
  return static_cast<int64_t>(*n);
}

// --- content parts ---

enum : unsigned {
  kDuration = 1u << 0,
  kCaption = 1u << 1,
  kMimeFromSource = 1u << 2,
  kEmoji = 1u << 3,
  kFileName = 1u << 4,
  kFileSize = 1u << 5,
  kVoiceNote = 1u << 6,
};

// A file-carrying member of a message and how it becomes a content part.
struct mediaRule {
  const char* source;
  const char* type;
  const char* fixedMime;  // nullptr: no fixed MIME type
  unsigned members;
};

constexpr std::array<mediaRule, 7> kMediaRules = {{
    {"sticker", "sticker", nullptr, kEmoji},
    {"video", "video", "video/mp4", kDuration | kCaption},
    {"animation", "video", "video/mp4", kDuration | kCaption},
    {"video_note", "video", "video/mp4", kDuration},
    {"voice", "voice", nullptr, kVoiceNote | kDuration | kMimeFromSource},
    {"audio", "audio", nullptr, kDuration | kMimeFromSource | kCaption},
    {"document", "file", nullptr, kFileName | kMimeFromSource | kFileSize | kCaption},
}};

void setIfPositive(Json& part, const char* key, const Json& value) {
  if (int64_t n = base::toInt64(value); n > 0) part[key] = n;
}

void setCaption(Json& part, const Json& message) {
  if (const Json& c = member(message, "caption"); isNonEmptyText(c)) part["caption"] = c;
}

Json mediaPart(const mediaRule& rule, const Json& src, const Json& message) {
  Json part = {{"type", rule.type}, {"file_id", base::idToString(member(src, "file_id"))}};
  if (rule.members & kEmoji) {
    if (const Json& e = member(src, "emoji"); isText(e)) part["emoji"] = e;
  }
  if (rule.members & kVoiceNote) part["is_voice_note"] = true;
  if (rule.members & kFileName) {
    if (const Json& n = member(src, "file_name"); isText(n)) part["file_name"] = n;
  }
  if (rule.fixedMime) part["mime_type"] = rule.fixedMime;
  if (rule.members & kMimeFromSource) {
    if (const Json& m = member(src, "mime_type"); isNonEmptyText(m)) part["mime_type"] = m;
  }
  if (rule.members & kDuration) setIfPositive(part, "duration", member(src, "duration"));
  if (rule.members & kFileSize) setIfPositive(part, "file_size", member(src, "file_size"));
  if (rule.members & kCaption) setCaption(part, message);
  return part;
}

std::optional<Json> photoPart(const Json& message) {
  const Json& photo = member(message, "photo");
  if (!photo.is_array() || photo.empty() || !photo.back().is_object()) return std::nullopt;
  const Json& largest = photo.back();
  Json part = {{"type", "image"}, {"file_id", base::idToString(member(largest, "file_id"))}};
  setIfPositive(part, "width", member(largest, "width"));
  setIfPositive(part, "height", member(largest, "height"));
  setCaption(part, message);
  return part;
}

Json locationPart(const Json& loc) {
  Json part = {{"type", "location"}};
  for (const char* key : {"latitude", "longitude"}) {
    if (const Json& v = member(loc, key); v.is_number()) part[key] = v;
  }
  return part;
}

Json contactPart(const Json& contact) {
  Json part = {{"type", "contact"}};
  if (const Json& v = member(contact, "first_name"); isText(v)) part["first_name"] = v;
  if (const Json& v = member(contact, "phone_number"); isText(v)) part["phone"] = v;
  return part;
}

Json pollPart(const Json& poll) {
  Json part = {{"type", "poll"}};
  const Json& q = member(poll, "question");
  part["question"] = isText(q) ? q : Json("");
  Json options = Json::array();
  if (const Json& opts = member(poll, "options"); opts.is_array()) {
    for (const Json& o : opts) {
      if (const Json& t = member(o, "text"); isText(t)) options.push_back(t);
    }
  }
  part["options"] = std::move(options);
  return part;
}

// Kinds of content no part describes, named so that the agent can say what
// it cannot see.
constexpr std::array<const char*, 6> kUnsupportedKinds = {"story", "checklist", "giveaway", "paid_media",
                                                          "game",  "invoice"};

// The replied-to message's text is cut to this many characters (code
// points), the last of them "…".
constexpr size_t kReplyTextLimit = 1000;

// `s` cut to at most `limit` code points, ending in "…" when cut; a
// malformed byte counts as one.
std::string cutToCharacters(const std::string& s, size_t limit) {
  size_t count = 0, keepEnd = 0;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::decodeRune(s, i);
    i += r.len ? r.len : 1;
    ++count;
    if (count == limit - 1) keepEnd = i;
    if (count > limit) return s.substr(0, keepEnd) + "…";
  }
  return s;
}

// "reply_to_text", "reply_to_quote" and "reply_to_from" of a reply, each
// only when not empty.
void addReplyMembers(Json& record, const Json& message) {
  // A quote may come with a reply to a message of another chat, which has
  // no "reply_to_message".
  if (const Json& q = member(member(message, "quote"), "text"); isNonEmptyText(q)) record["reply_to_quote"] = q;
  const Json& replied = member(message, "reply_to_message");
  if (!replied.is_object()) return;
  if (const std::string& text = messageText(replied); !text.empty()) {
    record["reply_to_text"] = cutToCharacters(text, kReplyTextLimit);
  }
  const Json& from = member(replied, "from");
  if (const Json& u = member(from, "username"); isNonEmptyText(u)) {
    record["reply_to_from"] = u;
  } else if (const Json& f = member(from, "first_name"); isNonEmptyText(f)) {
    record["reply_to_from"] = f;
  }
}

// The message members left out of the copy in "raw_update".
constexpr std::array<std::string_view, 9> kRawUpdateDropped = {
    "photo", "audio", "video", "voice", "sticker", "document", "animation", "video_note", "media_group_id"};

}  // namespace

std::string detectMessageTypeFromMap(const Json& message) {
  if (!message.is_object()) return "unknown";
  auto has = [&](const char* key) { return message.contains(key); };
  auto nonEmptyList = [&](const char* key) {
    const Json& v = member(message, key);
    return v.is_array() && !v.empty();
  };
  // Checked in order: Telegram describes some kinds with several members
  // (a venue also has "location", an animation also has "document").
  static constexpr std::array<std::pair<const char*, const char*>, 6> kFirst = {{
      {"poll", "poll"}, {"contact", "contact"}, {"venue", "venue"},
      {"location", "location"}, {"dice", "dice"}, {"sticker", "sticker"},
  }};
  for (auto [key, type] : kFirst) {
    if (has(key)) return type;
  }
  if (nonEmptyList("photo")) return "image";
  static constexpr std::array<std::pair<const char*, const char*>, 5> kFiles = {{
      {"animation", "animation"}, {"video_note", "video_note"}, {"video", "video"},
      {"voice", "audio"}, {"audio", "audio"},
  }};
  for (auto [key, type] : kFiles) {
    if (has(key)) return type;
  }
  if (has("document")) return "file";
  if (nonEmptyList("new_chat_members")) return "new_chat_members";
  if (has("left_chat_member")) return "left_chat_member";
  if (isNonEmptyText(member(message, "new_chat_title"))) return "new_chat_title";
  if (has("pinned_message")) return "pinned_message";
  return "text";
}

// The longest "mention" entity in UTF-16 units: "@" and a user name of at
// most 32 characters.
constexpr int64_t kMaxMentionUnits = 33;

std::string detectMentions(const Json& message, const std::string& botUsername) {
  const Json* entities = &member(message, "entities");
  if (!entities->is_array() || entities->empty()) entities = &member(message, "caption_entities");
  if (!entities->is_array() || entities->empty()) return "";

  std::string bot = botUsername;
  if (!bot.empty() && bot[0] == '@') bot.erase(0, 1);
  bot = base::toLower(bot);

  // The names of the "mention" entities, found in one forward walk over
  // the text in order of offset (Telegram sends them so; any order works).
  // A longer entity names nobody; copying each one out would let a message
  // with many overlapping entities grow the record with the square of its
  // size.
  struct Span {
    size_t index;
    int64_t off, len;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < entities->size(); ++i) {
    const Json& e = (*entities)[i];
    if (!e.is_object() || member(e, "type") != "mention") continue;
    int64_t off = entityInt(e, "offset"), len = entityInt(e, "length");
    if (off < 0 || len < 0 || len > kMaxMentionUnits) continue;
    spans.push_back({i, off, len});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.off < b.off; });
  std::vector<std::optional<std::string>> names(entities->size());
  UTF16Cursor cursor(messageText(message));
  for (const Span& sp : spans) names[sp.index] = cursor.slice(sp.off, sp.len);

  std::vector<std::string> others;
  for (size_t i = 0; i < entities->size(); ++i) {
    const Json& e = (*entities)[i];
    if (!e.is_object()) continue;
    const Json& type = member(e, "type");
    if (type == "mention") {
      if (!names[i]) continue;
      std::string name = std::move(*names[i]);
      if (!name.empty() && name[0] == '@') name.erase(0, 1);
      if (base::toLower(name) == bot) return "";
      others.push_back("@" + name);
    } else if (type == "text_mention") {
      const Json& user = member(e, "user");
      if (const Json& u = member(user, "username"); isNonEmptyText(u)) {
        if (base::toLower(textRef(u)) == bot) return "";
        others.push_back("@" + textRef(u));
      } else if (const Json& f = member(user, "first_name"); isNonEmptyText(f)) {
        others.push_back(textRef(f));
      }
    }
  }
  std::string joined;
  for (const auto& o : others) {
    if (!joined.empty()) joined += ", ";
    joined += o;
  }
  return joined;
}

std::optional<Json> buildContentParts(const Json& message, const std::string& text) {
  Json parts = Json::array();
  if (!text.empty()) parts.push_back({{"type", "text"}, {"text", text}, {"format", "plain"}});
  if (auto photo = photoPart(message)) parts.push_back(std::move(*photo));
  for (const auto& rule : kMediaRules) {
    if (const Json& src = member(message, rule.source); src.is_object()) {
      parts.push_back(mediaPart(rule, src, message));
    }
  }
  if (const Json& loc = member(message, "location"); loc.is_object()) parts.push_back(locationPart(loc));
  if (const Json& c = member(message, "contact"); c.is_object()) parts.push_back(contactPart(c));
  if (const Json& dice = member(message, "dice"); dice.is_object()) {
    if (const Json& e = member(dice, "emoji"); isText(e)) parts.push_back({{"type", "dice"}, {"emoji", e}});
  }
  if (const Json& poll = member(message, "poll"); poll.is_object()) parts.push_back(pollPart(poll));
  // Nothing but the text read: a kind no part describes is named.
  if (parts.size() == (text.empty() ? 0u : 1u)) {
    for (const char* kind : kUnsupportedKinds) {
      if (message.contains(kind)) {
        parts.push_back({{"type", "unsupported"}, {"kind", kind}});
        break;
      }
    }
  }
  if (parts.empty() || (parts.size() == 1 && parts[0]["type"] == "text")) return std::nullopt;
  return parts;
}

std::optional<Json> buildChatContext(const Json& chat, const Json& message) {
  if (!chat.is_object()) return std::nullopt;
  const Json& typeV = member(chat, "type");
  std::string type = isNonEmptyText(typeV) ? textRef(typeV) : "private";
  const Json& topic = member(message, "is_topic_message");
  int64_t thread = base::toInt64(member(message, "message_thread_id"));
  Json ctx = {
      {"chat_id", base::idToString(member(chat, "id"))},
      {"chat_type", type},
      {"is_group_chat", type == "group" || type == "supergroup"},
      {"is_topic_message", topic.is_boolean() && topic.get<bool>()},
      {"thread_id", thread > 0 ? std::to_string(thread) : ""},
  };
  if (const Json& t = member(chat, "title"); isText(t)) ctx["chat_title"] = t;
  if (const Json& u = member(chat, "username"); isText(u)) ctx["chat_username"] = u;
  return ctx;
}

Json buildRawData(const Json& message, int64_t updateID, bool edited) {
  return buildRawData(Json(message), updateID, edited);
}

Json buildRawData(Json&& message, int64_t updateID, bool edited) {
  const Json& chat = member(message, "chat");
  const Json& from = member(message, "from");
  Json raw = {
      {"update_id", updateID},
      {"message_id", base::idToString(member(message, "message_id"))},
      {"chat", chat.is_object() ? chat : Json()},
      {"from_user", from.is_object() ? from : Json()},
      {"date", member(message, "date")},
      {"is_edited", edited},
  };
  if (int64_t thread = base::toInt64(member(message, "message_thread_id")); thread > 0) raw["thread_id"] = thread;
  if (message.is_object()) {
    for (auto d : kRawUpdateDropped) message.erase(std::string(d));
    raw["raw_update"] = std::move(message);
  } else {
    raw["raw_update"] = Json::object();
  }
  return raw;
}

std::string nativeMessageUID(const std::string& chatID, int64_t messageID, bool edited, int64_t editDate) {
  if (chatID.empty() || messageID == 0) return "";
  std::string uid = "telegram:" + chatID + ":" + std::to_string(messageID);
  if (!edited) return uid;
  return uid + ":edited:" + std::to_string(editDate != 0 ? editDate : timeNowUnixNano());
}

std::chrono::system_clock::time_point eventTimeFromUnix(int64_t seconds) {
  // The clock counts nanoseconds in 64 bits (about ±292 years around 1970);
  // farther values cannot be represented and count as missing.
  constexpr int64_t kMaxSeconds = int64_t{9'000'000'000};
  if (seconds <= 0 || seconds > kMaxSeconds) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

int64_t timeNowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<Json> buildMessagePerception(const Json& message, int64_t updateID, bool edited,
                                           const std::string& botUsername) {
  return buildMessagePerception(Json(message), updateID, edited, botUsername);
}

std::optional<Json> buildMessagePerception(Json&& message, int64_t updateID, bool edited,
                                           const std::string& botUsername) {
  const Json& chat = member(message, "chat");
  const Json& from = member(message, "from");
  std::string chatID = base::idToString(member(chat, "id"));
  if (chatID.empty()) return std::nullopt;
  std::string sender = base::idToString(member(from, "id"));
  std::string type = detectMessageTypeFromMap(message);
  const std::string& text = messageText(message);

  std::string uid = nativeMessageUID(chatID, base::toInt64(member(message, "message_id")), edited,
                                     base::toInt64(member(message, "edit_date")));
  if (uid.empty()) {
    uid = "telegram:" + chatID + ":" + sender + ":" + type + ":" + std::to_string(timeNowUnixNano());
  }
  auto when = eventTimeFromUnix(base::toInt64(member(message, "date")));
  Json chatContext = buildChatContext(chat, message).value_or(Json());

  Json record = {
      {"source", "telegram"},    {"platform", "telegram"},   {"type", type},
      {"message_type", type},    {"sender", sender},         {"user_id", sender},
      {"platform_user_id", sender}, {"chat_id", chatID},     {"platform_chat_id", chatID},
      {"message_uid", uid},      {"timestamp", base::formatRFC3339Nano(when)},
  };
  // The text goes in twice (and once more inside "raw_update"): each member
  // is built in place, without a temporary copy.
  record["text"] = text;
  if (auto parts = buildContentParts(message, text)) {
    record["content"] = Json{{"parts", std::move(*parts)}};
  } else {
    record["content"] = text;
  }

  std::string others;
  if (chatContext.is_object() && chatContext["is_group_chat"] == true) {
    others = detectMentions(message, botUsername);
    if (!others.empty()) {
      chatContext["not_mentioned"] = true;
      chatContext["mentioned"] = others;
    }
  }
  if (int64_t replyTo = base::toInt64(member(member(message, "reply_to_message"), "message_id")); replyTo > 0) {
    record["reply_to"] = std::to_string(replyTo);
  }
  addReplyMembers(record, message);
  if (from.is_object()) {
    if (const Json& u = member(from, "username"); isNonEmptyText(u)) record["username"] = u;
    if (const Json& f = member(from, "first_name"); isNonEmptyText(f)) record["user_name"] = f;
  }
  record["chat_context"] = std::move(chatContext);
  // Last: the message itself becomes "raw_update".
  Json raw = buildRawData(std::move(message), updateID, edited);
  if (!others.empty()) {
    raw["not_mentioned"] = true;
    raw["mentioned"] = std::move(others);
  }
  if (!botUsername.empty()) raw["bot_username"] = botUsername;
  record["raw_data"] = std::move(raw);
  return record;
}

bool carriesMedia(const Json& message) {
  if (member(message, "photo").is_array()) return true;
  return std::ranges::any_of(kMediaRules, [&](const mediaRule& r) { return member(message, r.source).is_object(); });
}

std::optional<Json> preparePerception(const apiSnapshot& snap, Json message, int64_t updateID, bool edited) {
  std::string chatID = base::idToString(member(member(message, "chat"), "id"));
  if (!snap.cfg.allowedChats.empty() && !snap.cfg.allowedChats.contains(chatID)) return std::nullopt;
  if (const Json& u = member(member(message, "from"), "username"); isNonEmptyText(u)) {
    if (snap.cfg.ignoredUsers.contains(base::toLower(textRef(u)))) return std::nullopt;
  }
  return buildMessagePerception(std::move(message), updateID, edited, snap.botUsername);
}

std::optional<Json> buildPerception(Plugin& p, const base::Ctx& ctx, Json message, int64_t updateID,
                                    bool edited, std::optional<std::string>* boundChain) {
  std::string chatID = base::idToString(member(member(message, "chat"), "id"));
  apiSnapshot snap = p.snapshot();
  auto record = preparePerception(snap, std::move(message), updateID, edited);
  if (!record) return std::nullopt;
  autoDownloadMedia(ctx, snap.cfg, snap.api, snap.log, chatID, *record);
  std::optional<std::string> asked = injectRoutingHint(p, ctx, chatID, *record);
  if (boundChain) *boundChain = std::move(asked);
  return record;
}

}  // namespace telegram
