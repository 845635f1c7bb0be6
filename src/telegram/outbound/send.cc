#include "telegram/outbound/send.h"

#include <charconv>
#include <future>

#include "base/task.h"
#include "pluginbus/conn.h"
#include "telegram/outbound/answer_plan.h"
#include "telegram/outbound/answer_queues.h"
#include "telegram/outbound/answer_run.h"
#include "telegram/outbound/deliver.h"
#include "telegram/outbound/messages.h"
#include "telegram/outbound/status_reactions.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/typing.h"
#include "telegram/chat/callback_refs.h"
#include "telegram/chat/chains.h"
#include "telegram/routing.h"

namespace telegram {
namespace {

using pluginsdk::SendResult;
using pluginsdk::UnifiedMessage;

// A transmission whose texts come to at most this many bytes is planned on
// the thread that queued it (the bus's read loop); a longer one, and one
// whose chain must be looked up in storage, on a pool task.
constexpr size_t kPlanInPlaceBytes = 8192;

std::string textMember(const base::Json& obj, std::string_view key) {
  const auto& v = base::member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

SendResult sendFailed(std::string error) { return {false, std::nullopt, std::move(error)}; }

size_t textBytes(const UnifiedMessage& message) {
  size_t n = 0;
  for (const auto& part : message.parts) n += textMember(part, "text").size() + textMember(part, "caption").size();
  return n;
}

int64_t idOf(const std::string& text) {
  int64_t id = 0;
  std::from_chars(text.data(), text.data() + text.size(), id);
  return id;
}

// Bookkeeping after a delivery, before its answer: the chat's typing
// indicator ends and its status reactions come off, every message sent
// answers to the source chain, and the chain is recorded as one that
// delivers into the chat (a storage write, on a task of its own: the run may
// end on the HTTP engine's thread).
void noteDelivery(Plugin& p, const std::string& chatID, const answerOutcome& out, const std::string& sourceChainID,
                  std::function<void()> then) {
  stopTyping(p, chatID);
  clearStatusReactions(p, chatID);
  for (const auto& earlier : out.earlierIDs) registerMsg(p, chatID, idOf(earlier), sourceChainID);
  if (!out.lastID.empty()) registerMsg(p, chatID, idOf(out.lastID), sourceChainID);
  if (sourceChainID.empty()) return then();
  auto note = [weak = p.weak_from_this(), chatID, sourceChainID, then] {
    if (auto self = weak.lock()) noteChatChainBinding(*self, chatID, sourceChainID);
    then();
  };
  if (base::spawn(note)) note();
}

// A source chain is foreign when it is neither the chat's bound chain nor the
// main chain; failed lookups read as unbound and as not the main chain.
bool isForeignChain(Plugin& p, const base::Ctx& ctx, const std::string& chatID, const std::string& sourceChainID) {
  std::string bound = getBoundChainID(p, ctx, chatID).chainID;
  bool isMain = isMainChainID(p, ctx, sourceChainID).value_or(false);
  return sourceChainID != bound && !isMain;
}

using SendDone = std::function<void(SendResult)>;

// Plans the transmission and runs it. A foreign chain's message reaches a
// chat that accepts other chains, its text parts with a button that
// switches the chat to that chain.
void planAndRun(Plugin& p, const base::Ctx& ctx, const std::string& chatID, std::shared_ptr<const UnifiedMessage> msg,
                SendDone done) {
  apiSnapshot snap = p.snapshot();
  if (!snap.api.ready()) return done(sendFailed("Telegram bot not initialized"));
  // A topic named by the metadata wins over the chat's latest one.
  if (auto topic = topicOfMetadata(msg->metadata)) snap.api.threadID = *topic;
  std::string source = textMember(msg->metadata, "source_chain_id");
  const bool foreign = !source.empty() && isForeignChain(p, ctx, chatID, source);
  base::Json keyboard;
  if (foreign) {
    if (!getAcceptOtherChains(p, ctx, chatID)) return done(sendFailed("accept_chains disabled"));
    auto chain = getChainByID(p, ctx, source);
    std::string label = chain && chain->has_value() ? chainLabel(**chain) : source;
    keyboard = buildInlineKeyboard({{{"🔗 切换到此链: " + label, callbackDataFor("accept_chain_msg:", source)}}});
  }
  auto parts = planParts(chatID, *msg, snap.cfg.outboundMode, keyboard, !foreign);
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  runAnswer(ctx, snap.api, snap.log, chatID, std::move(parts), foreign,
            [weak, chatID, source, foreign, done = std::move(done)](answerOutcome out) {
              auto self = weak.lock();
              if (!self) return done(sendFailed("plugin is gone"));
              if (!out.ok) {
                // The answer failed: the chat stops "typing" all the same.
                if (out.partFailed) stopTyping(*self, chatID);
                return done(sendFailed(out.error));
              }
              auto last = out.lastID.empty() ? std::nullopt : std::optional(out.lastID);
              if (!foreign) last = out.lastID;
              noteDelivery(*self, chatID, out, source, [done, last] { done({true, last, std::nullopt}); });
            });
}

std::string chatOf(const pluginsdk::TransmissionTarget& target) {
  return base::firstNonEmpty({target.platformChatID.value_or(""), target.platformUserID.value_or("")});
}

}  // namespace

void deliverTransmission(Plugin& p, const base::Ctx& requestCtx, const pluginsdk::TransmissionTarget& target,
                         UnifiedMessage message, std::function<void(SendResult)> done) {
  if (!p.apiReady()) return done(sendFailed("Telegram bot not initialized"));
  std::string chatID = chatOf(target);
  if (chatID.empty()) return done(sendFailed("Missing chat_id or user_id"));
  // One bound for the whole answer, its wait in the queue included: every
  // part, piece, pause and hold (deliver.h); the host gets its result by then.
  base::Ctx ctx = answerContext(requestCtx);
  auto msg = std::make_shared<const UnifiedMessage>(std::move(message));
  const bool inPlace = textMember(msg->metadata, "source_chain_id").empty() && textBytes(*msg) <= kPlanInPlaceBytes;
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  p.answers->add(
      ctx, chatID,
      [weak, chatID, msg, inPlace](const base::Ctx& c, answerQueues::Done finished, std::function<void()> started) {
        auto self = weak.lock();
        if (!self) {
          finished(sendFailed("plugin is gone"));
          return started();
        }
        if (inPlace && pluginbus::onReadLoop()) {
          planAndRun(*self, c, chatID, msg, std::move(finished));
          return started();
        }
        auto plan = [weak, c, chatID, msg, finished, started]() mutable {
          if (auto s = weak.lock()) {
            planAndRun(*s, c, chatID, msg, std::move(finished));
          } else {
            finished(sendFailed("plugin is gone"));
          }
          started();
        };
        if (base::spawn(plan)) plan();
      },
      [ctx, done = std::move(done)](SendResult result) {
        ctx->cancel();
        done(std::move(result));
      });
}

SendResult sendMessageFull(Plugin& p, const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                           const UnifiedMessage& message) {
  auto result = std::make_shared<std::promise<SendResult>>();
  auto got = result->get_future();
  deliverTransmission(p, ctx, target, message, [result](SendResult r) { result->set_value(std::move(r)); });
  return got.get();
}

void Plugin::SendMessageAsync(const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                              UnifiedMessage message, std::function<void(pluginsdk::SendOutcome)> done) {
  deliverTransmission(*this, ctx, target, std::move(message),
                      [done = std::move(done)](SendResult result) { done({std::move(result), {}}); });
}

pluginsdk::SendOutcome Plugin::SendMessage(const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                                           const pluginsdk::UnifiedMessage& message) {
  return {sendMessageFull(*this, ctx, target, message), {}};
}

}  // namespace telegram
