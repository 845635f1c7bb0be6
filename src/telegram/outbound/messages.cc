#include "telegram/outbound/messages.h"

#include "base/log.h"
#include "base/task.h"
#include "telegram/outbound/flood_hold.h"
#include "telegram/outbound/outbox.h"
#include "telegram/outbound/api.h"
#include "telegram/outbound/async_call.h"
#include "telegram/text/markdown.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

using base::Json;

// The plugin's log attributes, for primitives that get no Plugin.
const base::Logger& primitivesLog() {
  // Never destroyed: detached tasks may log while the process exits.
  static const base::Logger& log = *new base::Logger(
      base::processLogger().with({{"component", "plugin.telegram-bot"}, {"mode", "external"}}));
  return log;
}

// The "text"/"parse_mode"/"reply_markup" members of a message.
void setText(Json& payload, const std::string& text, const textFormat& fmt, const Json& keyboard) {
  OutboundText out = outboundText(text, fmt.format, Json(), fmt.outboundMode);
  payload["text"] = out.text;
  if (!out.parseMode.empty()) payload["parse_mode"] = out.parseMode;
  if (!keyboard.is_null()) payload["reply_markup"] = keyboard;
}

base::Error callOnly(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                     const Json& payload) {
  auto r = telegramCall(ctx, api, method, payload);
  return r ? base::Error() : r.error();
}

}  // namespace

std::string cutToUnits(std::string_view text, size_t units) {
  std::string valid = toValidUTF8(std::string(text));
  if (units == 0 || utf16Length(valid) <= units) return valid;
  return std::string(prefixUTF16(valid, units - 1)) + "…";
}

Json buildInlineKeyboard(const std::vector<std::vector<keyboardButton>>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json r = Json::array();
    for (const auto& b : row) {
      std::string label = b.Text.empty() ? std::string("…") : cutToUnits(b.Text, kButtonTextLimit);
      r.push_back({{"text", std::move(label)}, {"callback_data", b.CallbackData}});
    }
    out.push_back(std::move(r));
  }
  return {{"inline_keyboard", std::move(out)}};
}

base::Result<int64_t> sendTextMessage(const base::Ctx& ctx, const botAPI& api,
                                      const std::string& chatID, const std::string& text,
                                      const textFormat& fmt, const Json& keyboard) {
  Json payload = {{"chat_id", chatID}};
  setText(payload, text, fmt, keyboard);
  auto sent = telegramCallMap(ctx, api, "sendMessage", payload);
  if (!sent) return base::fail(sent.error());
  return base::toInt64(base::member(*sent, "message_id"));
}

base::Error editMessageText(const base::Ctx& ctx, const botAPI& api, const std::string& chatID,
                            int64_t messageID, const std::string& text, const textFormat& fmt,
                            const Json& keyboard) {
  Json payload = {{"chat_id", chatID}, {"message_id", messageID}};
  setText(payload, text, fmt, keyboard);
  return callOnly(ctx, api, "editMessageText", payload);
}

base::Error answerCallbackQuery(const base::Ctx& ctx, const botAPI& api,
                                const std::string& callbackID, const std::string& text) {
  Json payload = {{"callback_query_id", callbackID}};
  if (!text.empty()) {
    payload["text"] = cutToUnits(text, kCallbackAnswerLimit);
    payload["show_alert"] = false;
  }
  // Telegram drops a press's query after about 15 s: a held chat is waited
  // out for 10 s at most.
  base::Ctx bounded = base::Context::withTimeout(ctx, std::chrono::seconds(10));
  base::Error err = callOnly(bounded, api, "answerCallbackQuery", payload);
  bounded->cancel();
  return err;
}

namespace {

// One delete; "not found" (already gone) counts as done. Logs nothing.
base::Error tryDelete(const base::Ctx& ctx, const botAPI& api, const std::string& chatID, int64_t messageID) {
  if (messageID <= 0) return {};
  base::Error err = callOnly(ctx, api, "deleteMessage", {{"chat_id", chatID}, {"message_id", messageID}});
  if (!err || err.message().find("not found") != std::string::npos) return {};
  return err;
}

base::Error logged(const std::string& chatID, int64_t messageID, base::Error err) {
  if (err) primitivesLog().warn("telegram.delete_failed", {{"chat_id", chatID}, {"message_id", messageID}, {"err", err}});
  return err;
}

// A posted delete: a call submitted to the chat's deletion lane that makes
// its request without waiting (the HTTP engine carries it) and submits
// itself again after a 429, to wait for the hold's end in the queue.
// The delete holds its outbox weakly: a queued call must not keep alive the
// outbox whose queue holds it.
struct postedDelete : std::enable_shared_from_this<postedDelete> {
  base::Ctx ctx;
  botAPI api;  // without its outbox, which is `outbox`
  std::weak_ptr<Outbox> outbox;
  std::string chatID;
  int64_t messageID = 0;
  std::function<void(const base::Error&)> done;
  base::Error last;  // the last 429 met

  void finish(const base::Error& err) {
    if (done) done(err);
  }
  bool submit() {
    auto o = outbox.lock();
    if (!o) return false;
    OutboxCall call;
    call.ctx = ctx;
    call.lane = Lane::kDeletion;
    call.chatID = chatID;
    call.retryFlood = false;
    call.costsChat = false;  // it puts no message into the chat
    call.startInline = true;
    call.start = [self = shared_from_this()](std::function<void(base::Error)> finishCall) {
      auto transfer = base::Context::withTimeout(self->ctx, laneDeadline(Lane::kDeletion));
      callTelegramAsync(transfer, self->api, "deleteMessage",
                        {{"chat_id", self->chatID}, {"message_id", self->messageID}},
                        [transfer, finishCall = std::move(finishCall)](base::Result<base::Json> r) {
                          transfer->cancel();
                          base::Error err = r ? base::Error() : r.error();
                          // "not found": already gone, which counts as done.
                          if (err && err.message().find("not found") != std::string::npos) err = {};
                          finishCall(err);
                        });
    };
    call.done = [self = shared_from_this()](base::Error err) { self->ended(std::move(err)); };
    o->submit(std::move(call));
    return true;
  }
  void ended(base::Error err) {
    if (retryAfterOf(err) > 0 && !ctx->done()) {
      last = err;
      if (submit()) return;
    }
    if (err && ctx->done() && base::is(err, ctx->err())) {
      // Ended while it waited: the 429 that held it, else nothing was tried
      // (and nothing is logged).
      if (!last) return finish(err);
      err = last;
    }
    finish(logged(chatID, messageID, err));
  }
};

}  // namespace

base::Error deleteMessage(const base::Ctx& ctx, const botAPI& api, const std::string& chatID,
                          int64_t messageID) {
  return logged(chatID, messageID, tryDelete(ctx, api, chatID, messageID));
}

base::Ctx deleteContext(const base::Ctx& parent) {
  return base::Context::withTimeout(parent ? parent : base::Context::background(), kDeleteBound);
}

void postDelete(const base::Ctx& ctx, const botAPI& api, const std::string& chatID, int64_t messageID,
                std::function<void(const base::Error&)> done) {
  if (messageID <= 0) {
    if (done) done({});
    return;
  }
  auto job = std::make_shared<postedDelete>();
  job->ctx = ctx ? ctx : deleteContext(nullptr);
  job->api = api.in(Lane::kDeletion);
  job->chatID = chatID;
  job->messageID = messageID;
  job->done = std::move(done);
  job->outbox = std::exchange(job->api.outbox, nullptr);
  if (job->outbox.expired()) {
    // No pacing at all (a handle built by hand): a task of its own.
    if (base::spawn([job] { job->finish(deleteMessage(job->ctx, job->api, job->chatID, job->messageID)); })) {
      job->finish(base::Error("telegram delete: no task could start"));
    }
    return;
  }
  if (!job->submit()) job->finish(logged(chatID, messageID, base::Error("telegram outbox stopped")));
}

}  // namespace telegram
