// The callback data grammar of every inline button the plugin sends, and the
// fixed answer texts of the button presses.
//
// `parseCallbackData` tests the data against the rows in the order below and
// returns the first match as a `CallbackAction`, so the callback handler is a
// switch over `kind`. "Prefix" rows match any data that begins with the
// prefix; the rest is the argument.
//
//   data                           kind                 argument
//   "switch_list"                  SwitchList           -
//   "skill_page:" page             SkillPage            number (lenient integer)
//   "skill_toggle:" name           SkillToggle          text (reference resolved)
//   "models_view:" view            ModelsView           text
//   "models_page:" view ":" page   ModelsPage           text + number; no ":" gives "models", 0
//   "llm_channel:" id              LLMChannel           number (lenient integer)
//   "llm_test:" id                 LLMTest              number
//   "llm_sync:" id                 LLMSync              number
//   "llm_toggle_channel:" id       LLMToggleChannel     number
//   "llm_reset_health"...          LLMResetHealth       -
//   "stream_on"                    StreamOn             -
//   "stream_off"                   StreamOff            -
//   "toggle_accept_chains"         ToggleAcceptChains   -
//   "chain_info:" chain id         ChainInfo            text (reference resolved)
//   "switch:" chain id             Switch               text (reference resolved)
//   "chain_page:" page             ChainPage            number (strict integer, else 0)
//   "accept_chain_msg:" chain id   AcceptChainMsg       text (reference resolved)
//   "noop"                         Noop                 -  (page counters, the current view)
//   anything else                  Unknown              -
//
// A text argument of the form "~<base36>" is a reference made by
// `callbackDataFor` (callback_refs.h) for an argument too long for Telegram's
// 64 bytes. When the reference is no longer known (the table dropped it, or
// the button dates from an earlier run) the kind is StaleRef; the handler
// should answer the press without acting on it.
//
// Lenient integers are read as the plugin reads every number
// (`base::toInt64`: leading blanks and a sign allowed, digits up to the first
// non-digit, 0 without digits). Pure functions except for reference lookups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telegram/chat/callback_refs.h"
#include "telegram/chat/chains.h"

namespace telegram {

enum class CallbackKind {
  SwitchList,
  SkillPage,
  SkillToggle,
  ModelsView,
  ModelsPage,
  LLMChannel,
  LLMTest,
  LLMSync,
  LLMToggleChannel,
  LLMResetHealth,
  StreamOn,
  StreamOff,
  ToggleAcceptChains,
  ChainInfo,
  Switch,
  ChainPage,
  AcceptChainMsg,
  Noop,
  StaleRef,
  Unknown,
};

// One parsed button press. `text` holds the text argument (skill name, chain
// id, view name); `number` the page or channel id. Members a kind does not
// use stay empty / 0.
struct CallbackAction {
  CallbackKind kind = CallbackKind::Unknown;
  std::string text;
  int64_t number = 0;
};

CallbackAction parseCallbackData(std::string_view data, CallbackRefs& refs = callbackRefs());

// A strict decimal integer: an optional sign and one or more digits, nothing
// else, within 64 bits; 0 otherwise.
int64_t parseStrictInt(std::string_view text);

// Answer texts of the presses.
inline constexpr std::string_view kAnswerViewSwitched = "已切换视图";
inline constexpr std::string_view kAnswerStreamOn = "✅ 流式广播已开启";
inline constexpr std::string_view kAnswerStreamOff = "❌ 流式广播已关闭";
inline constexpr std::string_view kAnswerUnknown = "未知操作";
inline constexpr std::string_view kAnswerChainMissing = "❌ 思维链不存在";
inline constexpr std::string_view kAnswerBindFailed = "❌ 绑定失败: ";  // + error text
inline constexpr std::string_view kAnswerChainListFailed = "❌ 获取思维链列表失败: ";  // + error text
inline constexpr std::string_view kAnswerResetFailed = "❌ 重置失败: ";  // + error text
// The answer to a press of a button whose reference is no longer known.
inline constexpr std::string_view kAnswerStaleButton = "⌛ 按钮已过期，请重新打开面板";

// "❌ 已关闭" when the chat accepted other chains before the press, else
// "✅ 已开启".
std::string acceptToggleAnswer(bool wasAccepting);
// "✅ 已切换到: " + the chain's label.
std::string switchedAnswer(const ChainState& chain);
// The "chain_info:" answer: "🏷 主链\nID: <id>" for the main chain,
// "🏷 <label>\nID: <id>" for another, "链信息不可用" without a chain.
std::string chainInfoAnswer(const ChainState* chain, std::string_view chainID);
// The notice after "llm.health.reset" succeeded: "✅ 重置完成: 模型 %v, 渠道 %v"
// with the members "models_reset" and "channels_reset" when the result is an
// object, else "✅ 健康已重置".
std::string resetHealthNotice(const base::Json& result);

}  // namespace telegram
