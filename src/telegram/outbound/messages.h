// Message primitives: sending a formatted text with an optional inline
// keyboard, editing it, answering a button press, deleting a message, and
// building inline keyboards.
//
// Stateless functions on a botAPI handle; safe from any task. They know
// nothing of commands or broadcasts, so every feature may use them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "telegram/outbound/bot_api.h"

namespace telegram {

// One inline-keyboard button; both members are always written.
struct keyboardButton {
  std::string Text;          // "text"
  std::string CallbackData;  // "callback_data"
};

// Telegram's limits on short texts, in UTF-16 code units: a button's answer
// (toast) and, as the plugin keeps them, button labels.
inline constexpr size_t kCallbackAnswerLimit = 200;
inline constexpr size_t kButtonTextLimit = 64;

// `text` made valid UTF-8 and, when longer than `units` UTF-16 code units,
// cut to `units` - 1 of them followed by "…".
[[nodiscard]] std::string cutToUnits(std::string_view text, size_t units);

// {"inline_keyboard": rows}, each row a list of {"text", "callback_data"}.
// Labels longer than kButtonTextLimit are cut; an empty one becomes "…"
// (Telegram refuses a button without text).
base::Json buildInlineKeyboard(const std::vector<std::vector<keyboardButton>>& rows);

// How a text is written and how the plugin sends texts: `format` is the
// text's own format ("markdown", "html", "text"; see outboundText) and
// `outboundMode` the configured outbound mode.
struct textFormat {
  std::string format = "markdown";
  std::string outboundMode;
};

// sendMessage: `text` converted with outboundText, with `keyboard` (null:
// none) as the reply markup. The sent message's id (0 when Telegram gave
// none).
[[nodiscard]] base::Result<int64_t> sendTextMessage(const base::Ctx& ctx, const botAPI& api,
                                                    const std::string& chatID,
                                                    const std::string& text,
                                                    const textFormat& fmt,
                                                    const base::Json& keyboard);

// Replaces the text and keyboard (null: none) of a message. Callers normally
// ignore the result.
base::Error editMessageText(const base::Ctx& ctx, const botAPI& api, const std::string& chatID,
                            int64_t messageID, const std::string& text, const textFormat& fmt,
                            const base::Json& keyboard);

// Answers a button press; a non-empty text shows as a short notice, cut to
// kCallbackAnswerLimit. Name the press's chat on the handle (botAPI::in) so
// that the outbox paces and holds it with that chat; a held chat is waited
// out for 10 s at most.
[[nodiscard]] base::Error answerCallbackQuery(const base::Ctx& ctx, const botAPI& api,
                                              const std::string& callbackID,
                                              const std::string& text);

// Deletes a message. Empty when it is gone: deleted now, already deleted
// ("not found"), or an id of 0 or less. Other failures are logged
// ("telegram.delete_failed") and returned.
base::Error deleteMessage(const base::Ctx& ctx, const botAPI& api, const std::string& chatID,
                          int64_t messageID);

// Deletes a message without waiting: the delete is posted to the deletion
// lane of the handle's outbox and made when the chat's turn comes, after
// the end of a hold if the chat is held. A delete that meets a 429 itself
// goes back into the lane and is made once the hold it caused is over; none
// fails for a hold alone. `ctx` bounds the whole of it (give it a deadline:
// deleteContext); a delete still not made when it ends fails with the last
// 429 or the context's error. `done` (may be null) gets the outcome as
// deleteMessage gives it (failures other than a 429 on the way are logged
// as there); it runs on the thread that ended the delete (often the HTTP
// engine's), so it must not wait or call the host (spawn a task for that).
// Without an outbox the delete runs on a task; a stopped outbox fails it
// with "telegram outbox stopped".
void postDelete(const base::Ctx& ctx, const botAPI& api, const std::string& chatID, int64_t messageID,
                std::function<void(const base::Error&)> done = nullptr);

// `parent` bounded by kDeleteBound (outbox.h), for postDelete.
base::Ctx deleteContext(const base::Ctx& parent);

}  // namespace telegram
