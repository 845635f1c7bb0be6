#include "telegram/broadcast/typing.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/task.h"
#include "telegram/outbound/async_call.h"
#include "telegram/outbound/outbox.h"

namespace telegram {
namespace {

std::atomic<int64_t> testTypingPeriodMs{0};
std::atomic<int64_t> testTypingCapMs{0};

const std::string kDefaultAction = "typing";

// The environment is read once, on the first call, and the result kept for the process. A missing,
// non-numeric or non-positive value gives the default period.
std::chrono::milliseconds typingPeriodFromEnv() {
  static const std::chrono::milliseconds period = [] {
    const char* v = std::getenv("TELEGRAM_TEST_TYPING_PERIOD_MS");
    int64_t ms = v ? std::atoll(v) : 0;
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kTypingRefreshPeriod);
  }();
  return period;
}

struct dueAction {
  std::string chat;
  std::string action;
  botAPI api;
  std::shared_ptr<typingState> state;
};

// Ends the indicators past their cap, collects the refreshes due by `now`
// (a little slack gathers those due together) and moves them a period on;
// a chat whose last action is still out waits for it. The next time the
// schedule must look again. Under typingMu.
std::chrono::steady_clock::time_point collectDue(Plugin& p, std::chrono::steady_clock::time_point now,
                                                 std::chrono::milliseconds period, std::vector<dueAction>& out) {
  auto next = std::chrono::steady_clock::time_point::max();
  auto slack = period / 16;
  auto& stops = p.typing.typingStops;
  for (auto it = stops.begin(); it != stops.end();) {
    const auto& state = it->second;
    if (!state || state->ends <= now) {
      it = stops.erase(it);
      continue;
    }
    if (state->inFlight) {
      // Looked at again when its action is back (actionBack).
      next = std::min(next, state->ends);
      ++it;
      continue;
    }
    if (state->due <= now + slack) {
      std::lock_guard lk(state->mu);
      out.push_back({it->first, state->action, state->api, state});
      state->inFlight = true;
      state->due = now + period;
    }
    next = std::min({next, state->due, state->ends});
    ++it;
  }
  return next;
}

void refresh(std::weak_ptr<Plugin> weak, std::shared_ptr<typingSchedule> schedule);
void actionBack(Plugin& p, const std::shared_ptr<typingSchedule>& schedule, const std::string& chat,
                const std::shared_ptr<typingState>& state);

// Sends the action without waiting, unless Telegram holds the chat after a
// 429 (whose answer holds it in turn); the outcome is otherwise ignored.
// The chat may refresh again once it is back.
void sendAction(Plugin& p, const std::shared_ptr<typingSchedule>& schedule, const dueAction& d) {
  if (d.action.empty() || p.floods.held(d.chat) || !d.api.client) return actionBack(p, schedule, d.chat, d.state);
  auto ctx = base::Context::withTimeout(base::Context::background(), laneDeadline(Lane::kAction));
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  callTelegramAsync(ctx, d.api, "sendChatAction", {{"chat_id", d.chat}, {"action", d.action}},
                    [weak, schedule, ctx, chat = d.chat, state = d.state](base::Result<base::Json> r) {
                      ctx->cancel();
                      auto plugin = weak.lock();
                      if (!plugin) return;
                      if (!r && plugin->outbox) plugin->outbox->noteNested(chat, r.error());
                      actionBack(*plugin, schedule, chat, state);
                    });
}

// Sets the schedule's timer for `at` unless it fires by then already.
// Under typingMu.
void armLocked(const std::weak_ptr<Plugin>& weak, const std::shared_ptr<typingSchedule>& schedule,
               std::chrono::steady_clock::time_point at) {
  if (schedule->armedAt <= at) return;
  schedule->timer.stop();
  schedule->armedAt = at;
  auto delay = std::max(at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  schedule->timer = base::afterFunc(delay, [weak, schedule] { refresh(weak, schedule); });
}

// A chat's action is back: one that became due meanwhile (a restart) goes
// at once, from here; otherwise the schedule has its next refresh.
void actionBack(Plugin& p, const std::shared_ptr<typingSchedule>& schedule, const std::string& chat,
                const std::shared_ptr<typingState>& state) {
  std::optional<dueAction> again;
  {
    std::lock_guard lk(p.typing.typingMu);
    state->inFlight = false;
    auto it = p.typing.typingStops.find(chat);
    if (it == p.typing.typingStops.end() || it->second != state) return;  // stopped or replaced
    auto now = std::chrono::steady_clock::now();
    if (state->due <= now && state->ends > now) {
      state->inFlight = true;
      state->due = now + typingRefreshPeriod();
      std::lock_guard stateLock(state->mu);
      again = dueAction{it->first, state->action, state->api, state};
    }
    armLocked(p.weak_from_this(), schedule, std::min(state->due, state->ends));
  }
  if (again) sendAction(p, schedule, *again);
}

// The timer's callback: hands each due action to a task of its own and
// sets the timer for the next one, while some indicator is left.
void refresh(std::weak_ptr<Plugin> weak, std::shared_ptr<typingSchedule> schedule) {
  auto p = weak.lock();
  if (!p) return;
  std::vector<dueAction> due;
  {
    std::lock_guard lk(p->typing.typingMu);
    schedule->armedAt = std::chrono::steady_clock::time_point::max();
    auto now = std::chrono::steady_clock::now();
    auto next = collectDue(*p, now, typingRefreshPeriod(), due);
    if (!p->typing.typingStops.empty()) {
      if (next == std::chrono::steady_clock::time_point::max()) next = now + typingRefreshPeriod();
      armLocked(weak, schedule, next);
    }
  }
  for (const auto& d : due) sendAction(*p, schedule, d);
}

bool containsAnyOf(const std::string& s, const std::vector<std::string_view>& words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void startTyping(Plugin& p, const botAPI& api, const std::string& chatID, const std::string& chainID,
                 const std::string& action) {
  if (api.token.empty() || !api.client || chatID.empty()) return;
  const std::string& act = action.empty() ? kDefaultAction : action;
  {
    std::lock_guard lk(p.typing.typingMu);
    auto& state = p.typing.typingStops[chatID];
    if (!state) state = std::make_shared<typingState>();
    {
      std::lock_guard stateLock(state->mu);
      state->action = act;
      state->chain = chainID;
    }
    state->api = api;
    auto now = std::chrono::steady_clock::now();
    state->ends = now + typingMaxDuration();
    if (!p.typing.schedule) p.typing.schedule = std::make_shared<typingSchedule>();
    // Due at once: the schedule's timer sends it, or, while the chat's last
    // action is still out, actionBack once it is back.
    state->due = now;
    if (!state->inFlight) armLocked(p.weak_from_this(), p.typing.schedule, now);
  }
}

// Changes an existing indicator only and does not wake the task, so the new action appears with
// the next refresh.
void setTypingAction(Plugin& p, const std::string& chatID, const std::string& action) {
  if (action.empty()) return;
  std::lock_guard lk(p.typing.typingMu);
  auto it = p.typing.typingStops.find(chatID);
  if (it == p.typing.typingStops.end() || !it->second) return;
  std::lock_guard stateLock(it->second->mu);
  it->second->action = action;
}

// An action already collected by the schedule task may still be sent after this returns.
void stopTyping(Plugin& p, const std::string& chatID) {
  std::lock_guard lk(p.typing.typingMu);
  p.typing.typingStops.erase(chatID);
}

void stopAllTyping(Plugin& p) {
  // Declared before the lock guard, so the swapped-out entries are destroyed after typingMu is
  // released.
  std::map<std::string, std::shared_ptr<typingState>> all;
  std::lock_guard lk(p.typing.typingMu);
  all.swap(p.typing.typingStops);
}

// An empty result means the node leaves the current action alone. For a tool call, a non-empty
// "tool_name" wins over "name"; with neither, the empty name matches no rule and gives "typing".
std::string actionForNode(const std::string& nodeType, const base::Json& data) {
  static const std::set<std::string> typingNodes = {"summary", "thinking", "perception", "tool_result",
                                                     "transmission"};
  if (typingNodes.contains(nodeType)) return "typing";
  if (nodeType != "tool_call") return "";
  std::string name;
  const base::Json& toolName = base::member(data, "tool_name");
  const base::Json& plainName = base::member(data, "name");
  if (toolName.is_string() && !toolName.get_ref<const std::string&>().empty()) {
    name = toolName.get<std::string>();
  } else if (plainName.is_string()) {
    name = plainName.get<std::string>();
  }
  return actionForTool(base::toLower(name));
}

std::string actionForTool(const std::string& lowerToolName) {
  // The first matching rule wins, so order matters: "image_to_video" gives "record_video" because
  // the video rule precedes the image one. The words are lower-case, as the name must be.
  static const std::pair<std::vector<std::string_view>, const char*> rules[] = {
      {{"voice", "tts", "speak"}, "record_voice"},
      {{"video"}, "record_video"},
      {{"image", "photo", "draw", "multimodal"}, "upload_photo"},
      {{"location", "map"}, "find_location"},
  };
  for (const auto& [words, action] : rules) {
    if (containsAnyOf(lowerToolName, words)) return action;
  }
  return "typing";
}

void typingStepForNode(Plugin& p, const std::string& chainID, const std::string& nodeType, const base::Json& data) {
  if (chainID.empty()) return;
  std::string action = actionForNode(nodeType, data);
  if (action.empty()) return;
  std::vector<std::string> chats;
  {
    std::lock_guard lk(p.typing.typingMu);
    for (const auto& [chat, state] : p.typing.typingStops) {
      if (!state) continue;
      std::lock_guard stateLock(state->mu);
      if (state->chain == chainID) chats.push_back(chat);
    }
  }
  // Done after the loop because setTypingAction locks typingMu itself. A chat stopped in between
  // is simply ignored there.
  for (const auto& chat : chats) setTypingAction(p, chat, action);
}

// A positive test override wins over the environment and the default. The schedule task asks again
// each round, so a change needs no restart.
std::chrono::milliseconds typingRefreshPeriod() {
  int64_t ms = testTypingPeriodMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : typingPeriodFromEnv();
}

void setTypingRefreshPeriodForTest(std::chrono::milliseconds period) { testTypingPeriodMs = period.count(); }

std::chrono::milliseconds typingMaxDuration() {
  int64_t ms = testTypingCapMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kTypingMaxDuration);
}

void setTypingMaxDurationForTest(std::chrono::milliseconds cap) { testTypingCapMs = cap.count(); }

}  // namespace telegram
