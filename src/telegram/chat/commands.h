// Chat commands: recognising "/word" messages and running their handlers,
// the command menu, command responses and their auto-delete. The message
// primitives (edits, button answers, deletions, keyboards) are in
// outbound/messages.h.
//
// Thread-safety: every function may be called from any task. The command
// room (`Plugin::commands`, cmdMu) is held only for map and timer
// operations, never across a Bot API call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "telegram/outbound/messages.h"
#include "telegram/plugin.h"

namespace telegram {

// A command handler: runs on the poll task with the chat id and the words
// after the command word.
using CommandHandler = void (*)(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap,
                                const std::string& chatID, const std::vector<std::string>& args);

// The help text sent for "/help" (Markdown).
const std::string& helpText();
// The command menu registered with "setMyCommands": a list of
// {"command", "description"} in menu order.
const base::Json& commandMenu();

// The handler of a lower-case command word; nullptr when the word has none
// (the message then goes to the agent as an ordinary message).
CommandHandler lookupCommand(const std::string& word);

// A "/word ..." text split into the lower-case command word (bot address
// removed) and its arguments. `addressedBot` is the lower-case name after
// "@", empty when the command names no bot.
struct parsedCommand {
  std::string word;
  std::string addressedBot;
  std::vector<std::string> args;
};
// Empty when the text is no command (not starting with "/").
std::optional<parsedCommand> parseCommand(const std::string& text);

// Offers a Telegram Message to the command table. True when the message was
// a command that was handled (or one addressed to another bot, which is
// swallowed); the caller then builds no perception from it. After a handler
// ran, the user's command message is deleted.
bool handleCommand(Plugin& p, const base::Ctx& ctx, const base::Json& message);

// Registers the command menu with Telegram.
[[nodiscard]] base::Error setMyCommands(Plugin& p, const base::Ctx& ctx);

// Sends a command response (Markdown rendered to Telegram HTML) with an
// optional keyboard (null: none). Deletes the chat's previous response in the
// background, records the new one as the chat's latest and schedules its
// auto-delete. Failures are logged ("telegram.send_cmd_response_failed") and
// returned; the result is the sent message's id (0 when Telegram gave none).
// A text past Telegram's 4096 characters goes out as several messages, the
// keyboard on the last, which becomes the chat's latest response (the others
// delete themselves after the same delay). Runs on the poll task, so it never
// waits out flood control: when the chat is held (429), the response is sent
// by a task of its own after the hold (three tries in all) and the result is
// 0.
base::Result<int64_t> sendCmdResponse(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap,
                                      const std::string& chatID, const std::string& text,
                                      const base::Json& keyboard);

// Replaces the text and keyboard (null: none) of a panel message, rendered
// like a command response. A text past Telegram's limit keeps its first
// piece in the message and continues in new messages, the keyboard on the
// last; those delete themselves after the auto-delete delay. Failures of the
// edit itself are ignored. A 429 is retried from a task of its own.
void editMessageText(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                     int64_t messageID, const std::string& text, const base::Json& keyboard);

// The format of command responses and panels: Markdown rendered to Telegram
// HTML under the configured outbound mode.
textFormat responseFormat(const apiSnapshot& snap);

// Deletes `messageID` after `delay` unless `ctx` ends first; the timer
// replaces the chat's pending one. When it fires and the message is still the
// chat's latest response, the chat's state is dropped. A deletion that is
// stopped or replaced leaves nothing behind on `ctx`.
void scheduleAutoDelete(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap,
                        const std::string& chatID, int64_t messageID,
                        std::chrono::steady_clock::duration delay);

// Restarts the auto-delete delay of the chat's latest response (a button of
// it was pressed). Uses a context that never ends.
void resetAutoDelete(Plugin& p, const apiSnapshot& snap, const std::string& chatID);

}  // namespace telegram
