#include "telegram/outbound/pacing.h"

#include "telegram/outbound/outbox.h"

namespace telegram {

std::string payloadChatID(const base::Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("chat_id");
  if (it == payload.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return std::to_string(base::toInt64(*it));
  return {};
}

base::Error pacedCall(const base::Ctx& ctx, const botAPI& api, std::string_view method,
                      const std::string& chatID, const std::function<base::Error(const base::Ctx&)>& call) {
  if (!api.outbox || method == "getUpdates") return call(ctx);
  std::string chat = chatID.empty() ? api.chatID : chatID;
  if (chat.empty() && method != "answerCallbackQuery") return call(ctx);
  Lane lane = api.lane == Lane::kAuto ? defaultLaneFor(method) : api.lane;
  auto withDeadline = [&]() -> base::Error {
    auto d = laneDeadline(lane);
    if (d.count() <= 0) return call(ctx);
    base::Ctx bounded = base::Context::withTimeout(ctx, d);
    base::Error err = call(bounded);
    bounded->cancel();
    return err;
  };
  // A live call or chat action made by a waiting caller fails at once while
  // the chat is held: its caller must not stall behind the hold (posted jobs
  // wait in the queue instead). A delete waits the hold out (below).
  const bool background = lane == Lane::kLive || lane == Lane::kAction;
  if (background && !api.outbox->holdsTurn(chat) &&
      api.outbox->holdRemaining(chat) > std::chrono::steady_clock::duration::zero()) {
    return base::Error("telegram outbox: chat " + chat + " is held after a 429");
  }
  // A chat action shows a status and sends no message: it takes no turn,
  // and its 429 holds the chat.
  if (lane == Lane::kAction && !api.outbox->holdsTurn(chat)) {
    base::Error err = withDeadline();
    api.outbox->noteNested(chat, err);
    return err;
  }
  if (api.outbox->holdsTurn(chat)) {
    base::Error err = withDeadline();
    api.outbox->noteNested(chat, err);
    return err;
  }
  // Deletes and button answers put no message into the chat.
  const bool costsChat = method != "deleteMessage" && method != "answerCallbackQuery";
  if (lane == Lane::kDeletion) {
    // A delete made by a waiting caller waits for its turn through the
    // chat's hold, within kDeleteBound (deletes posted to the outbox,
    // postDelete, wait in its queue instead and hold no thread).
    base::Ctx bounded = base::Context::withTimeout(ctx, kDeleteBound);
    base::Error err = api.outbox->run(bounded, lane, chat, withDeadline, api.waitOutFlood, costsChat);
    bounded->cancel();
    return err;
  }
  return api.outbox->run(ctx, lane, chat, withDeadline, api.waitOutFlood, costsChat);
}

}  // namespace telegram
