// The typing indicator: while the agent works on a chat's message, the chat
// shows a chat action ("typing", "upload_photo", ...), repeated every 4 s
// until the reply has been delivered or has failed. Node events of the
// chain switch the action to suit what the agent does.
//
// Registry p.typing.typingStops (chat id -> typingState) under typingMu;
// each state's `mu` guards its action and chain. Lock order: typingMu before
// a state's mu (rooms.h). A start sends its chat's action at once; one
// timer drives every refresh after that: it fires when the earliest is due,
// sends each due action without waiting (the HTTP engine carries it, within
// the action lane's 5 s) and sets itself for the next. So a chat whose
// Telegram answers slowly delays only its own next refresh, and the caller
// never waits for Telegram. A chat has at most one action out: a refresh
// due while the last is still out goes once it is back. A restart updates
// the chat's entry in place, so restarts that come faster than the refresh
// cost one action. An indicator costs no task, timer or thread of its own.
// An indicator ends kTypingMaxDuration after its last start even when no
// answer stops it, so one whose answer never comes does not run for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "telegram/outbound/bot_api.h"
#include "telegram/plugin.h"

namespace telegram {

inline constexpr std::chrono::seconds kTypingRefreshPeriod{4};
inline constexpr std::chrono::minutes kTypingMaxDuration{5};

struct typingState {
  std::mutex mu;  // guards `action` and `chain`
  std::string action;
  std::string chain;  // the chat's bound chain when typing started; may be empty
  // Under typingRegistry::typingMu:
  botAPI api;                                 // what the refreshes send with
  std::chrono::steady_clock::time_point due;  // the next refresh
  bool inFlight = false;                      // an action is out
  // The cap: typingMaxDuration() after the last start.
  std::chrono::steady_clock::time_point ends = std::chrono::steady_clock::time_point::max();
};

// The one refresh schedule of a plugin's indicators, under typingMu.
struct typingSchedule {
  base::Timer timer;  // the next refresh, at `armedAt`
  std::chrono::steady_clock::time_point armedAt = std::chrono::steady_clock::time_point::max();
};

// Starts (or restarts, in place) the chat's indicator with `action`
// ("typing" when empty), due at once on the schedule unless Telegram holds
// the chat after a 429. Nothing without a token, a client or a chat id.
void startTyping(Plugin& p, const botAPI& api, const std::string& chatID, const std::string& chainID,
                 const std::string& action);
// Changes a running indicator's action (sent at the next refresh); an empty
// action is ignored.
void setTypingAction(Plugin& p, const std::string& chatID, const std::string& action);
// Ends the chat's indicator, if any (after its answer was delivered or
// failed).
void stopTyping(Plugin& p, const std::string& chatID);
// Ends every indicator (unload).
void stopAllTyping(Plugin& p);

// The action a node event calls for; empty when it leaves the action alone.
std::string actionForNode(const std::string& nodeType, const base::Json& data);
// The action of a tool call by the lower-cased tool name.
std::string actionForTool(const std::string& lowerToolName);
// Switches the indicators started for `chainID` to the node's action; never
// starts one.
void typingStepForNode(Plugin& p, const std::string& chainID, const std::string& nodeType, const base::Json& data);

// The refresh period: kTypingRefreshPeriod. Test-only override: the
// environment variable TELEGRAM_TEST_TYPING_PERIOD_MS (read once), or
// setTypingRefreshPeriodForTest in process (zero restores the default).
std::chrono::milliseconds typingRefreshPeriod();
void setTypingRefreshPeriodForTest(std::chrono::milliseconds period);
// The longest an indicator runs after its last start: kTypingMaxDuration.
// Test-only override: setTypingMaxDurationForTest (zero restores the
// default); it applies to indicators started after it.
std::chrono::milliseconds typingMaxDuration();
void setTypingMaxDurationForTest(std::chrono::milliseconds cap);

}  // namespace telegram
