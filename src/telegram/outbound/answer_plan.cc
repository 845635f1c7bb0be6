/*
 * Turns a message into the Telegram Bot API calls that would deliver it, without sending any of
 * them. `planParts` walks the parts in order, looks up a handler by part type and gives it a
 * `planner`, through which the handler appends calls to that part's own result. Text goes through
 * `outboundText` and is then cut into pieces. Captions go the same way, but what exceeds the
 * caption limit follows the media as ordinary messages. The order of the calls within a part is
 * therefore the order in which its content should appear.
 */
#include "telegram/outbound/answer_plan.h"

#include <cctype>
#include <functional>

#include "telegram/outbound/deliver.h"
#include "telegram/text/html_escape.h"
#include "telegram/text/html_split.h"
#include "telegram/text/markdown.h"
#include "telegram/text/text_space.h"

namespace telegram {
namespace {

using base::Json;
using pluginsdk::UnifiedMessage;

// A member that counts only when it is a text; anything else reads as empty.
std::string textField(const Json& obj, std::string_view key) {
  const auto& v = base::member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A missing or non-numeric value becomes 0, so a location without a usable latitude is planned at
// latitude 0.
double numberField(const Json& obj, std::string_view key) { return base::asNumber(base::member(obj, key)).value_or(0); }

// Lives for one part only: all but `trimText` are references to the arguments of `planParts` and
// to the result entry being filled, so it must not be kept after the handler returns.
struct planner {
  const std::string& chatID;
  const UnifiedMessage& message;
  const std::string& outboundMode;
  const Json& keyboard;
  bool trimText;
  plannedPart& out;

  // `textKey` names the payload member that holds readable text ("text" or "caption"); it stays
  // empty for calls such as sendDice that have none.
  void call(std::string method, Json payload, std::string textKey = "") {
    out.calls.push_back({std::move(method), std::move(payload), std::nullopt, "", "", std::move(textKey)});
  }

  // One sendMessage per piece of a converted text; `withKeyboard` puts the
  // keyboard on the last.
  void pieces(const OutboundText& text, bool withKeyboard) {
    std::vector<std::string> cut = textPieces(text.text, text.parseMode);
    for (size_t i = 0; i < cut.size(); ++i) {
      Json payload = {{"chat_id", chatID}, {"text", cut[i]}};
      if (!text.parseMode.empty()) payload["parse_mode"] = text.parseMode;
      // With three pieces only index 2 gets the keyboard, so the buttons sit under the end of the
      // text.
      if (withKeyboard && !keyboard.is_null() && i + 1 == cut.size()) payload["reply_markup"] = keyboard;
      call("sendMessage", std::move(payload), "text");
    }
  }
};

// A converted caption cut to Telegram's caption limit, measured as HTML or
// as plain text by its parse mode.
CaptionSplit cutCaption(const OutboundText& out) {
  if (out.parseMode == "HTML") return splitCaption(out.text);
  // `splitCaption` works on HTML, so plain text is escaped for measuring and cutting, then both
  // halves are turned back. A "<" counts as the one character it shows, not as the four of "&lt;".
  // Text that fits is returned untouched.
  std::string escaped = telegramHTMLEscape(out.text);
  if (telegramTextLength(escaped) <= kTelegramCaptionLimit) return {out.text, ""};
  CaptionSplit cut = splitCaption(escaped);
  return {htmlToPlainText(cut.caption), htmlToPlainText(cut.rest)};
}

// A media part: the media with its caption (converted once), and what does
// not fit in a caption as text messages after it.
void planMedia(planner& pl, const Json& part, const std::string& field) {
  std::string fileID = textField(part, "file_id");
  // One source is used, in the order file_id, url, file_path; a later one is read only when those
  // before it are empty. With none, the part plans no call, and its caption is not sent either.
  std::string url = fileID.empty() ? textField(part, "url") : "";
  std::string path = fileID.empty() && url.empty() ? textField(part, "file_path") : "";
  if (fileID.empty() && url.empty() && path.empty()) return;
  std::string method = "send" + field;
  // Index 4 is the first letter after "send", so "photo" gives "sendPhoto". `field` must not be
  // empty.
  method[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(method[4])));
  OutboundText caption;
  if (std::string written = textField(part, "caption"); !written.empty()) {
    caption = outboundText(written, "", pl.message.metadata, pl.outboundMode);
  }
  CaptionSplit cut = cutCaption(caption);
  if (!fileID.empty() || !url.empty()) {
    // Telegram takes a file id or a URL in the same member, so both share this JSON call.
    Json payload = {{"chat_id", pl.chatID}, {field, fileID.empty() ? url : fileID}};
    if (!cut.caption.empty()) {
      payload["caption"] = cut.caption;
      if (!caption.parseMode.empty()) payload["parse_mode"] = caption.parseMode;
    }
    pl.call(method, std::move(payload), "caption");
  } else {
    std::map<std::string, std::string> fields = {{"chat_id", pl.chatID}};
    if (!cut.caption.empty()) {
      fields["caption"] = cut.caption;
      if (!caption.parseMode.empty()) fields["parse_mode"] = caption.parseMode;
    }
    // A local file has to be uploaded: the JSON payload stays null, and the string fields travel
    // with the name of the file field and the path.
    pl.out.calls.push_back({method, Json(), std::move(fields), field, path, "caption"});
  }
  // The rest is already converted, so it keeps the caption's parse mode and is not converted
  // again. It carries no keyboard.
  if (!cut.rest.empty()) pl.pieces({cut.rest, caption.parseMode}, false);
}

using PartPlanner = std::function<void(planner&, const Json& part)>;

// `field` is both the payload member and the source of the method name, which is why "image" maps
// to "photo" and "voice" goes out through sendAudio.
PartPlanner media(std::string field) {
  return [field = std::move(field)](planner& pl, const Json& part) { planMedia(pl, part, field); };
}

// How each part type is planned; types not listed plan nothing.
const std::map<std::string, PartPlanner>& partPlanners() {
  static const std::map<std::string, PartPlanner> planners = {
      {"text",
       [](planner& pl, const Json& part) {
         std::string text = textField(part, "text");
         if (pl.trimText) text = std::string(trimUnicodeSpace(text));
         // Blank text plans no call; the part's entry remains, with an empty list.
         if (isBlankText(text)) return;
         OutboundText out = outboundText(std::move(text), base::toString(base::member(part, "format")),
                                         pl.message.metadata, pl.outboundMode);
         pl.pieces(out, true);
       }},
      {"dice",
       [](planner& pl, const Json& part) {
         std::string emoji = textField(part, "emoji");
         pl.call("sendDice", {{"chat_id", pl.chatID}, {"emoji", emoji.empty() ? "🎲" : emoji}});
       }},
      {"contact",
       [](planner& pl, const Json& part) {
         pl.call("sendContact", {{"chat_id", pl.chatID},
                                 {"phone_number", textField(part, "phone")},
                                 {"first_name", textField(part, "first_name")}});
       }},
      {"sticker",
       [](planner& pl, const Json& part) {
         std::string fileID = textField(part, "file_id");
         if (!fileID.empty()) pl.call("sendSticker", {{"chat_id", pl.chatID}, {"sticker", fileID}});
       }},
      {"location",
       [](planner& pl, const Json& part) {
         pl.call("sendLocation", {{"chat_id", pl.chatID},
                                  {"latitude", numberField(part, "latitude")},
                                  {"longitude", numberField(part, "longitude")}});
       }},
      {"file", media("document")},
      {"image", media("photo")},
      {"video", media("video")},
      {"audio", media("audio")},
      {"voice", media("audio")},
  };
  return planners;
}

}  // namespace

std::vector<plannedPart> planParts(const std::string& chatID, const UnifiedMessage& message,
                                   const std::string& outboundMode, const Json& keyboard, bool trimText) {
  std::vector<plannedPart> parts;
  parts.reserve(message.parts.size());
  for (const auto& part : message.parts) {
    // The entry is added before the type is looked up, so result `i` belongs to `message.parts[i]`
    // even when nothing is planned for it.
    plannedPart& out = parts.emplace_back();
    std::string type = textField(part, "type");
    out.text = type == "text";
    auto it = partPlanners().find(type);
    if (it == partPlanners().end()) continue;
    planner pl{chatID, message, outboundMode, keyboard, trimText, out};
    it->second(pl, part);
  }
  return parts;
}

}  // namespace telegram
