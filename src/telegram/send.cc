#include "telegram/send.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <map>

#include "telegram/answer_queues.h"
#include "telegram/botapi/api.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/typing.h"
#include "telegram/chat/chains.h"
#include "telegram/botapi/deliver.h"
#include "telegram/chat/callback_refs.h"
#include "telegram/botapi/messages.h"
#include "telegram/text/html_escape.h"
#include "telegram/text/html_split.h"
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

// One transmission on its way: what every part sender needs, and the ids of
// the messages a part sent before its last one (the pieces of a long text,
// the media before a caption's overflow), registered for reply routing
// together with the last id.
struct partJob {
  Plugin& p;
  const base::Ctx& ctx;
  const apiSnapshot& snap;
  const std::string& chatID;
  const UnifiedMessage& message;
  std::vector<std::string> earlierIDs;  // of the part whose last id is the message's last so far
  std::vector<std::string> partEarlier;  // of the part being sent

  // Sends one part; a part that produced an id makes its earlier messages
  // the ones registered with the last id.
  base::Result<std::string> run(const base::Json& part);

  deliveryPolicy policy() const {
    deliveryPolicy pol;
    pol.floods = &p.floods;
    pol.chatID = chatID;
    pol.log = &snap.log;
    return pol;
  }
};

base::Result<std::string> send(partJob& job, std::string_view method, const base::Json& payload) {
  return deliverResult<std::string>(job.ctx, job.policy(),
                                    [&](const base::Ctx& c) { return callSend(c, job.snap.api, method, payload); });
}

// A converted text as one message per piece; the id of the last, the others
// kept in the job.
base::Result<std::string> sendConverted(partJob& job, const OutboundText& out, const base::Json& keyboard) {
  sentPieces sent = sendLongText(job.ctx, job.snap.api, job.policy(), job.chatID, out.text, out.parseMode, keyboard);
  std::string last;
  for (const auto& result : sent.results) {
    auto msg = decodeSentMessage(result);
    if (!msg) return base::fail(msg.error());
    if (!last.empty()) job.partEarlier.push_back(last);
    last = msg->MessageID == 0 ? std::string() : std::to_string(msg->MessageID);
  }
  if (sent.err) return base::fail(sent.err);
  return last;
}

// sendMessage with `text` converted for the part's format; `keyboard` (null:
// none) becomes the reply markup of its last piece.
base::Result<std::string> sendText(partJob& job, std::string text, const base::Json& part,
                                   const base::Json& keyboard) {
  OutboundText out = outboundText(std::move(text), base::toString(base::member(part, "format")),
                                  job.message.metadata, job.snap.cfg.outboundMode);
  return sendConverted(job, out, keyboard);
}

base::Result<std::string> sendMediaPart(partJob& job, const base::Json& part, const std::string& field);

using PartSender = std::function<base::Result<std::string>(partJob&, const base::Json& part)>;

PartSender mediaSender(std::string field) {
  return [field = std::move(field)](partJob& job, const base::Json& part) {
    return sendMediaPart(job, part, field);
  };
}

// How each part type is sent; types not listed are skipped.
const std::map<std::string, PartSender>& partSenders() {
  static const std::map<std::string, PartSender> senders = {
      {"text",
       [](partJob& job, const base::Json& part) -> base::Result<std::string> {
         std::string text(trimUnicodeSpace(textField(part, "text")));
         if (text.empty()) return std::string();
         return sendText(job, std::move(text), part, nullptr);
       }},
      {"dice",
       [](partJob& job, const base::Json& part) {
         std::string emoji = textField(part, "emoji");
         return send(job, "sendDice", {{"chat_id", job.chatID}, {"emoji", emoji.empty() ? "🎲" : emoji}});
       }},
      {"contact",
       [](partJob& job, const base::Json& part) {
         return send(job, "sendContact",
                     {{"chat_id", job.chatID},
                      {"phone_number", textField(part, "phone")},
                      {"first_name", textField(part, "first_name")}});
       }},
      {"sticker",
       [](partJob& job, const base::Json& part) -> base::Result<std::string> {
         std::string fileID = textField(part, "file_id");
         if (fileID.empty()) return std::string();
         return send(job, "sendSticker", {{"chat_id", job.chatID}, {"sticker", fileID}});
       }},
      {"location",
       [](partJob& job, const base::Json& part) {
         return send(job, "sendLocation",
                     {{"chat_id", job.chatID},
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

base::Result<std::string> partJob::run(const base::Json& part) {
  const auto& senders = partSenders();
  auto it = senders.find(textField(part, "type"));
  if (it == senders.end()) return std::string();
  partEarlier.clear();
  auto id = it->second(*this, part);
  if (id && !id->empty()) earlierIDs = std::move(partEarlier);
  return id;
}

base::Result<std::string> sendPart(partJob& job, const base::Json& part) { return job.run(part); }

// Bookkeeping after a delivery: the chat's typing indicator ends, every
// message sent answers to the source chain, and the chain is recorded as one
// that delivers into the chat (written to storage on this task).
void noteDelivery(partJob& job, const std::string& lastID, const std::string& sourceChainID) {
  stopTyping(job.p, job.chatID);
  auto idOf = [](const std::string& text) {
    int64_t id = 0;
    std::from_chars(text.data(), text.data() + text.size(), id);
    return id;
  };
  for (const auto& earlier : job.earlierIDs) registerMsg(job.p, job.chatID, idOf(earlier), sourceChainID);
  if (!lastID.empty()) registerMsg(job.p, job.chatID, idOf(lastID), sourceChainID);
  noteChatChainBinding(job.p, job.chatID, sourceChainID);  // nothing without a source chain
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
SendResult deliverForeign(partJob& job, const std::string& sourceChainID) {
  Plugin& p = job.p;
  if (!getAcceptOtherChains(p, job.ctx, job.chatID)) return failed("accept_chains disabled");
  auto chain = getChainByID(p, job.ctx, sourceChainID);
  std::string label = chain && chain->has_value() ? chainLabel(**chain) : sourceChainID;
  base::Json keyboard = buildInlineKeyboard({{{"🔗 切换到此链: " + label, callbackDataFor("accept_chain_msg:", sourceChainID)}}});

  bool delivered = false;
  std::string lastID;
  for (const auto& part : job.message.parts) {
    if (textField(part, "type") == "text") {
      std::string text = textField(part, "text");
      if (isBlankText(text)) continue;
      delivered = true;
      job.partEarlier.clear();
      auto id = sendText(job, std::move(text), part, keyboard);
      if (id && !id->empty()) {
        lastID = *id;
        job.earlierIDs = std::move(job.partEarlier);
      }
      continue;
    }
    auto id = sendPart(job, part);
    if (id && !id->empty()) {
      delivered = true;
      lastID = *id;
    }
  }
  if (!delivered) return failed("No sendable parts");
  noteDelivery(job, lastID, sourceChainID);
  return {true, lastID.empty() ? std::nullopt : std::optional(lastID), std::nullopt};
}

// Sends the parts in order and stops at the first failure.
SendResult deliverOrdinary(partJob& job, const std::string& sourceChainID) {
  std::string lastID;
  for (const auto& part : job.message.parts) {
    auto id = sendPart(job, part);
    if (!id) {
      stopTyping(job.p, job.chatID);  // the answer failed: the chat stops "typing" all the same
      return failed(id.error().message());
    }
    if (!id->empty()) lastID = *id;
  }
  if (lastID.empty()) return failed("No sendable parts in message");
  noteDelivery(job, lastID, sourceChainID);
  return {true, lastID, std::nullopt};
}

// A converted caption cut to Telegram's caption limit, measured as HTML or
// as plain text by its parse mode.
CaptionSplit cutCaption(const OutboundText& out) {
  if (out.parseMode == "HTML") return splitCaption(out.text);
  std::string escaped = telegramHTMLEscape(out.text);
  if (telegramTextLength(escaped) <= kTelegramCaptionLimit) return {out.text, ""};
  CaptionSplit cut = splitCaption(escaped);
  return {htmlToPlainText(cut.caption), htmlToPlainText(cut.rest)};
}

// A media part: the media with its caption (converted once), and what does
// not fit in a caption as a text message after it.
base::Result<std::string> sendMediaPart(partJob& job, const base::Json& part, const std::string& field) {
  mediaSource src{field, textField(part, "file_id"), "", ""};
  if (src.FileID.empty()) src.URL = textField(part, "url");
  if (src.FileID.empty() && src.URL.empty()) src.FilePath = textField(part, "file_path");
  if (src.FileID.empty() && src.URL.empty() && src.FilePath.empty()) return std::string();
  std::string method = "send" + field;
  method[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(method[4])));
  OutboundText caption;
  if (std::string written = textField(part, "caption"); !written.empty()) {
    caption = outboundText(written, "", job.message.metadata, job.snap.cfg.outboundMode);
  }
  CaptionSplit cut = cutCaption(caption);
  auto id = sendPreparedMedia(job.ctx, job.snap.api, method, job.chatID, src, cut.caption, caption.parseMode,
                              job.policy());
  if (!id || cut.rest.empty()) return id;
  if (!id->empty()) job.partEarlier.push_back(*id);
  return sendConverted(job, {cut.rest, caption.parseMode}, nullptr);
}

}  // namespace

SendResult sendMessageFull(Plugin& p, const base::Ctx& requestCtx, const pluginsdk::TransmissionTarget& target,
                           const UnifiedMessage& message) {
  // One bound for the whole answer: every part, piece, pause and hold
  // (deliver.h); the host gets its result by then.
  const base::Ctx ctx = answerContext(requestCtx);
  apiSnapshot snap = p.snapshot();
  if (!snap.api.ready()) return failed("Telegram bot not initialized");
  // A topic named by the metadata wins over the chat's latest one.
  if (auto topic = topicOfMetadata(message.metadata)) snap.api.threadID = *topic;
  std::string chatID =
      base::firstNonEmpty({target.platformChatID.value_or(""), target.platformUserID.value_or("")});
  if (chatID.empty()) return failed("Missing chat_id or user_id");
  std::string source = textField(message.metadata, "source_chain_id");
  partJob job{p, ctx, snap, chatID, message, {}};
  if (!source.empty() && isForeignChain(p, ctx, chatID, source)) return deliverForeign(job, source);
  return deliverOrdinary(job, source);
}

void Plugin::SendMessageAsync(const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                              UnifiedMessage message, std::function<void(pluginsdk::SendOutcome)> done) {
  std::string chatID =
      base::firstNonEmpty({target.platformChatID.value_or(""), target.platformUserID.value_or("")});
  // Without a chat the delivery fails at once, with nothing to wait for.
  if (chatID.empty()) return done({sendMessageFull(*this, ctx, target, message), {}});
  // The answer's bound counts from its arrival, its wait in the queue included.
  base::Ctx bound = answerContext(ctx);
  auto msg = std::make_shared<const UnifiedMessage>(std::move(message));
  std::weak_ptr<Plugin> weak = weak_from_this();
  answers->add(
      bound, chatID,
      [weak, target, msg](const base::Ctx& c) {
        auto self = weak.lock();
        return self ? sendMessageFull(*self, c, target, *msg) : failed("plugin is gone");
      },
      [bound, done = std::move(done)](SendResult result) {
        bound->cancel();
        done({std::move(result), {}});
      });
}

pluginsdk::SendOutcome Plugin::SendMessage(const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                                           const pluginsdk::UnifiedMessage& message) {
  return {sendMessageFull(*this, ctx, target, message), {}};
}

}  // namespace telegram
