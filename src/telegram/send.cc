#include "telegram/send.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <map>

#include "telegram/botapi/api.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/typing.h"
#include "telegram/chat/chains.h"
#include "telegram/botapi/messages.h"
#include "telegram/text/markdown.h"
#include "telegram/routing.h"
#include "telegram/text/text_space.h"

namespace telegram {
namespace {

using pluginsdk::SendResult;
using pluginsdk::UnifiedMessage;

// A member that counts only when it is a text; anything else reads as empty.
std::string textField(const base::Json& obj, std::string_view key) {
  const auto& v = base::member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double numberField(const base::Json& obj, std::string_view key) {
  return base::asNumber(base::member(obj, key)).value_or(0);
}

SendResult failed(std::string error) { return {false, std::nullopt, std::move(error)}; }

base::Result<std::string> send(const base::Ctx& ctx, const apiSnapshot& snap, std::string_view method,
                               const base::Json& payload) {
  return callSend(ctx, snap.api, method, payload);
}

// sendMessage with `text` converted for the part's format; `keyboard` (null:
// none) becomes the reply markup.
base::Result<std::string> sendText(const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                                   std::string text, const base::Json& part, const base::Json& metadata,
                                   const base::Json& keyboard) {
  OutboundText out =
      outboundText(std::move(text), base::toString(base::member(part, "format")), metadata, snap.cfg.outboundMode);
  base::Json payload = {{"chat_id", chatID}, {"text", out.text}};
  if (!out.parseMode.empty()) payload["parse_mode"] = out.parseMode;
  if (!keyboard.is_null()) payload["reply_markup"] = keyboard;
  return send(ctx, snap, "sendMessage", payload);
}

using PartSender = std::function<base::Result<std::string>(const base::Ctx&, const apiSnapshot&,
                                                           const std::string& chatID, const UnifiedMessage&,
                                                           const base::Json& part)>;

PartSender mediaSender(std::string field) {
  return [field = std::move(field)](const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                                    const UnifiedMessage& message, const base::Json& part) {
    return sendMediaPart(ctx, snap, chatID, part, field, message.metadata);
  };
}

// How each part type is sent; types not listed are skipped.
const std::map<std::string, PartSender>& partSenders() {
  static const std::map<std::string, PartSender> senders = {
      {"text",
       [](const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID, const UnifiedMessage& message,
          const base::Json& part) -> base::Result<std::string> {
         std::string text(trimUnicodeSpace(textField(part, "text")));
         if (text.empty()) return std::string();
         return sendText(ctx, snap, chatID, std::move(text), part, message.metadata, nullptr);
       }},
      {"dice",
       [](const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID, const UnifiedMessage&,
          const base::Json& part) {
         std::string emoji = textField(part, "emoji");
         return send(ctx, snap, "sendDice", {{"chat_id", chatID}, {"emoji", emoji.empty() ? "🎲" : emoji}});
       }},
      {"contact",
       [](const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID, const UnifiedMessage&,
          const base::Json& part) {
         return send(ctx, snap, "sendContact",
                     {{"chat_id", chatID},
                      {"phone_number", textField(part, "phone")},
                      {"first_name", textField(part, "first_name")}});
       }},
      {"sticker",
       [](const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID, const UnifiedMessage&,
          const base::Json& part) -> base::Result<std::string> {
         std::string fileID = textField(part, "file_id");
         if (fileID.empty()) return std::string();
         return send(ctx, snap, "sendSticker", {{"chat_id", chatID}, {"sticker", fileID}});
       }},
      {"location",
       [](const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID, const UnifiedMessage&,
          const base::Json& part) {
         return send(ctx, snap, "sendLocation",
                     {{"chat_id", chatID},
                      {"latitude", numberField(part, "latitude")},
                      {"longitude", numberField(part, "longitude")}});
       }},
      {"file", mediaSender("document")},
      {"image", mediaSender("photo")},
      {"video", mediaSender("video")},
      {"audio", mediaSender("audio")},
      {"voice", mediaSender("audio")},
  };
  return senders;
}

// Bookkeeping after a delivery: the chat's typing indicator ends, the last
// message answers to the source chain, and the chain is recorded as one that
// delivers into the chat (written to storage on this task).
void noteDelivery(Plugin& p, const std::string& chatID, const std::string& lastID, const std::string& sourceChainID) {
  stopTyping(p, chatID);
  int64_t id = 0;
  std::from_chars(lastID.data(), lastID.data() + lastID.size(), id);
  if (!lastID.empty()) registerMsg(p, chatID, id, sourceChainID);
  noteChatChainBinding(p, chatID, sourceChainID);  // nothing without a source chain
}

// A source chain is foreign when it is neither the chat's bound chain nor the
// main chain; failed lookups read as unbound and as not the main chain.
bool isForeignChain(Plugin& p, const base::Ctx& ctx, const std::string& chatID, const std::string& sourceChainID) {
  std::string bound = getBoundChainID(p, ctx, chatID).chainID;
  bool isMain = isMainChainID(p, ctx, sourceChainID).value_or(false);
  return sourceChainID != bound && !isMain;
}

// Delivers a foreign chain's message into a chat that accepts it: text parts
// carry a button that switches the chat to the chain. Send failures are
// ignored; an attempted text counts as delivered.
SendResult deliverForeign(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                          const UnifiedMessage& message, const std::string& sourceChainID) {
  if (!getAcceptOtherChains(p, ctx, chatID)) return failed("accept_chains disabled");
  auto chain = getChainByID(p, ctx, sourceChainID);
  std::string label = chain && chain->has_value() ? chainLabel(**chain) : sourceChainID;
  base::Json keyboard = buildInlineKeyboard({{{"🔗 切换到此链: " + label, "accept_chain_msg:" + sourceChainID}}});

  bool delivered = false;
  std::string lastID;
  for (const auto& part : message.parts) {
    if (textField(part, "type") == "text") {
      std::string text = textField(part, "text");
      if (isBlankText(text)) continue;
      delivered = true;
      auto id = sendText(ctx, snap, chatID, std::move(text), part, message.metadata, keyboard);
      if (id && !id->empty()) lastID = *id;
      continue;
    }
    auto id = sendPart(ctx, snap, chatID, message, part);
    if (id && !id->empty()) {
      delivered = true;
      lastID = *id;
    }
  }
  if (!delivered) return failed("No sendable parts");
  noteDelivery(p, chatID, lastID, sourceChainID);
  return {true, lastID.empty() ? std::nullopt : std::optional(lastID), std::nullopt};
}

// Sends the parts in order and stops at the first failure.
SendResult deliverOrdinary(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                           const UnifiedMessage& message, const std::string& sourceChainID) {
  std::string lastID;
  for (const auto& part : message.parts) {
    auto id = sendPart(ctx, snap, chatID, message, part);
    if (!id) return failed(id.error().message());
    if (!id->empty()) lastID = *id;
  }
  if (lastID.empty()) return failed("No sendable parts in message");
  noteDelivery(p, chatID, lastID, sourceChainID);
  return {true, lastID, std::nullopt};
}

}  // namespace

base::Result<std::string> sendMediaPart(const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                                        const base::Json& part, const std::string& field,
                                        const base::Json& metadata) {
  mediaSource src{field, textField(part, "file_id"), "", ""};
  if (src.FileID.empty()) src.URL = textField(part, "url");
  if (src.FileID.empty() && src.URL.empty()) src.FilePath = textField(part, "file_path");
  if (src.FileID.empty() && src.URL.empty() && src.FilePath.empty()) return std::string();
  std::string method = "send" + field;
  method[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(method[4])));
  return sendMedia(ctx, snap.api, method, chatID, snap.cfg.outboundMode, src,
                   textField(part, "caption"), metadata);
}

base::Result<std::string> sendPart(const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                                   const UnifiedMessage& message, const base::Json& part) {
  const auto& senders = partSenders();
  auto it = senders.find(textField(part, "type"));
  if (it == senders.end()) return std::string();
  return it->second(ctx, snap, chatID, message, part);
}

SendResult sendMessageFull(Plugin& p, const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                           const UnifiedMessage& message) {
  apiSnapshot snap = p.snapshot();
  if (!snap.api.ready()) return failed("Telegram bot not initialized");
  std::string chatID =
      base::firstNonEmpty({target.platformChatID.value_or(""), target.platformUserID.value_or("")});
  if (chatID.empty()) return failed("Missing chat_id or user_id");
  std::string source = textField(message.metadata, "source_chain_id");
  if (!source.empty() && isForeignChain(p, ctx, chatID, source)) {
    return deliverForeign(p, ctx, snap, chatID, message, source);
  }
  return deliverOrdinary(p, ctx, snap, chatID, message, source);
}

pluginsdk::SendOutcome Plugin::SendMessage(const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                                           const pluginsdk::UnifiedMessage& message) {
  return {sendMessageFull(*this, ctx, target, message), {}};
}

}  // namespace telegram
