/*
 * Puts every live call into a chat behind the same flood check. The direct calls test p.floods
 * before building a request and hand a failure to noteFloodAnswer, which records the hold that the
 * next test sees. The queued forms wrap their work in outbox jobs and the delete starts from a
 * timer; these hold the plugin weakly and lock it when they run, so they do nothing once it is
 * gone. Texts go out with parse_mode HTML and are not escaped here, so callers must pass valid
 * markup.
 */
#include "telegram/broadcast/broadcast_send.h"

#include "telegram/outbound/api.h"
#include "telegram/outbound/flood_hold.h"
#include "telegram/outbound/messages.h"
#include "telegram/outbound/outbox.h"
#include "telegram/broadcast/pending_deletes.h"

namespace telegram {

using base::Json;

bool noteFloodAnswer(Plugin& p, const std::string& chatID, const base::Error& err) {
  int64_t wait = retryAfterOf(err);
  if (wait <= 0) return false;
  if (p.floods.hold(chatID, std::chrono::seconds(wait))) {
    p.snapshot().log.warn("telegram.broadcast_flood_hold", {{"chat_id", chatID}, {"seconds", wait}});
  }
  // True also when the chat was already held and nothing was logged: the result tells what kind of
  // answer came, not whether the hold is new.
  return true;
}

int64_t sendStreamMessage(Plugin& p, const base::Ctx& ctx, const botAPI& api,
                          const std::string& chatID, const std::string& text,
                          const Json& keyboard) {
  if (p.floods.held(chatID)) return 0;
  Json payload = {{"chat_id", chatID},
                  {"text", text},
                  {"disable_notification", true},
                  {"disable_web_page_preview", true},
                  {"parse_mode", "HTML"}};
  if (!keyboard.is_null()) payload["reply_markup"] = keyboard;
  base::Result<std::string> id = callSend(ctx, api.in(Lane::kLive), "sendMessage", payload);
  if (!id) {
    noteFloodAnswer(p, chatID, id.error());
    return 0;
  }
  return base::toInt64(Json(*id));
}

bool editStreamMessage(Plugin& p, const base::Ctx& ctx, const botAPI& api,
                       const std::string& chatID, int64_t messageID, const std::string& text,
                       const Json& keyboard) {
  if (p.floods.held(chatID)) return false;
  Json payload = {{"chat_id", chatID}, {"message_id", messageID}, {"text", text}, {"parse_mode", "HTML"}};
  if (!keyboard.is_null()) payload["reply_markup"] = keyboard;
  base::Error err = callTelegramJSON(ctx, api.in(Lane::kLive), "editMessageText", payload, nullptr);
  // Only a 429 gives false here. Success and any other error, such as a 400 for unchanged text,
  // both give true, so the caller does not try again.
  return !noteFloodAnswer(p, chatID, err);
}

bool postStreamEdit(Plugin& p, const std::string& chatID, int64_t messageID, const std::string& text,
                    const Json& keyboard) {
  // sendStreamMessage returns 0 on failure, so an id of 0 means there is no message to edit.
  if (!p.outbox || messageID <= 0) return false;
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  // The key names one message: chat -100 and message 7 give "edit:-100:7", so edits of other
  // messages in the chat are not replaced.
  return p.outbox->post(Lane::kLive, chatID, "edit:" + chatID + ":" + std::to_string(messageID),
                        [weak, chatID, messageID, text, keyboard]() -> base::Error {
                          auto plugin = weak.lock();
                          if (!plugin) return {};
                          // The snapshot is taken when the job runs, not when it is queued, so the
                          // edit uses the settings current at that moment.
                          apiSnapshot snap = plugin->snapshot();
                          editStreamMessage(*plugin, base::Context::background(), snap.api, chatID, messageID,
                                            text, keyboard);
                          // The edit's outcome is dropped, so a caller learns only whether the
                          // edit was queued.
                          return {};
                        });
}

bool postLiveStep(Plugin& p, const std::string& chatID, std::function<void(Plugin&)> step) {
  if (!p.outbox) return false;
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  return p.outbox->post(Lane::kLive, chatID, "", [weak, step = std::move(step)]() -> base::Error {
    if (auto plugin = weak.lock()) step(*plugin);
    return {};
  });
}

base::Timer deleteLater(Plugin& p, const std::string& chatID, int64_t messageID,
                        std::chrono::steady_clock::duration delay,
                        std::function<void()> onDeleted) {
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  return base::afterFunc(delay, [weak, chatID, messageID, onDeleted = std::move(onDeleted)] {
    std::shared_ptr<Plugin> plugin = weak.lock();
    if (!plugin) return;
    // Waits out the chat's holds in the deletion lane; a delete that still
    // fails leaves its record to the periodic passes.
    postDelete(deleteContext(nullptr), plugin->snapshot().api, chatID, messageID,
               [weak, chatID, messageID, onDeleted](const base::Error& err) {
                 std::shared_ptr<Plugin> plugin = weak.lock();
                 // After a failed delete the message stays in the sent list and `onDeleted` does
                 // not run.
                 if (err || !plugin) return;
                 forgetSentMessage(*plugin, chatID, messageID);
                 // The storage call of `onDeleted` must not hold up the HTTP engine.
                 if (onDeleted && base::spawn(onDeleted)) onDeleted();
               });
  });
}

}  // namespace telegram
