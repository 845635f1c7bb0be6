#include "telegram/broadcast/typing.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"
#include "telegram/botapi/api.h"
#include "telegram/broadcast/ticker.h"

namespace telegram {
namespace {

std::atomic<int64_t> testPeriodMs{0};

std::chrono::milliseconds envPeriod() {
  static const std::chrono::milliseconds period = [] {
    const char* v = std::getenv("TELEGRAM_TEST_TYPING_PERIOD_MS");
    int64_t ms = v ? std::atoll(v) : 0;
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kTypingRefreshPeriod);
  }();
  return period;
}

// Sends the state's current action once, unless Telegram holds the chat
// after a 429. The outcome is ignored.
void sendAction(Plugin& p, const botAPI& api, const std::string& chatID, typingState& state) {
  std::string action;
  {
    std::lock_guard lk(state.mu);
    action = state.action;
  }
  if (action.empty() || p.floods.held(chatID)) return;
  base::Ctx ctx = base::Context::withTimeout(base::Context::background(), kTypingRequestDeadline);
  (void)telegramCall(ctx, api, "sendChatAction", {{"chat_id", chatID}, {"action", action}});
  ctx->cancel();
}

// One state's refresh loop: the action at once, then at every tick until the
// state is stopped or the plugin is gone.
void refreshLoop(std::weak_ptr<Plugin> weak, botAPI api, std::string chatID, std::shared_ptr<typingState> state,
                 std::chrono::milliseconds period) {
  ticker tick(period);
  do {
    if (state->stop->done()) return;
    auto p = weak.lock();
    if (!p) return;
    sendAction(*p, api, chatID, *state);
  } while (tick.wait(state->stop));
}

bool contains(const std::string& s, const std::vector<std::string_view>& words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void startTyping(Plugin& p, const botAPI& api, const std::string& chatID, const std::string& chainID,
                 const std::string& action) {
  if (api.token.empty() || !api.client || chatID.empty()) return;
  auto state = std::make_shared<typingState>();
  state->stop = base::Context::withCancel(base::Context::background());
  state->action = action.empty() ? "typing" : action;
  state->chain = chainID;
  {
    std::lock_guard lk(p.typing.typingMu);
    auto& slot = p.typing.typingStops[chatID];
    if (slot) slot->stop->cancel();  // the replaced loop ends
    slot = state;
  }
  // A refused task only means no typing action is shown.
  (void)base::spawn([weak = p.weak_from_this(), api, chatID, state, period = typingRefreshPeriod()] {
    refreshLoop(weak, api, chatID, state, period);
  });
}

void setTypingAction(Plugin& p, const std::string& chatID, const std::string& action) {
  if (action.empty()) return;
  std::lock_guard lk(p.typing.typingMu);
  auto it = p.typing.typingStops.find(chatID);
  if (it == p.typing.typingStops.end() || !it->second) return;
  std::lock_guard stateLock(it->second->mu);
  it->second->action = action;
}

void stopTyping(Plugin& p, const std::string& chatID) {
  std::shared_ptr<typingState> state;
  {
    std::lock_guard lk(p.typing.typingMu);
    auto it = p.typing.typingStops.find(chatID);
    if (it == p.typing.typingStops.end()) return;
    state = std::move(it->second);
    p.typing.typingStops.erase(it);
  }
  if (state) state->stop->cancel();
}

void stopAllTyping(Plugin& p) {
  std::map<std::string, std::shared_ptr<typingState>> all;
  {
    std::lock_guard lk(p.typing.typingMu);
    all.swap(p.typing.typingStops);
  }
  for (auto& [_, state] : all) {
    if (state) state->stop->cancel();
  }
}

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
  static const std::pair<std::vector<std::string_view>, const char*> rules[] = {
      {{"voice", "tts", "speak"}, "record_voice"},
      {{"video"}, "record_video"},
      {{"image", "photo", "draw", "multimodal"}, "upload_photo"},
      {{"location", "map"}, "find_location"},
  };
  for (const auto& [words, action] : rules) {
    if (contains(lowerToolName, words)) return action;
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
  for (const auto& chat : chats) setTypingAction(p, chat, action);
}

std::chrono::milliseconds typingRefreshPeriod() {
  int64_t ms = testPeriodMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : envPeriod();
}

void setTypingRefreshPeriodForTest(std::chrono::milliseconds period) { testPeriodMs = period.count(); }

}  // namespace telegram
