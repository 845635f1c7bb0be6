#include "telegram/chat/callbacks.h"

#include <climits>
#include <optional>
#include <string>

#include "pluginsdk/services.h"
#include "telegram/broadcast/stream_setting.h"
#include "telegram/chat/callback_data.h"
#include "telegram/chat/chains.h"
#include "telegram/chat/commands.h"
#include "telegram/chat/llm_panel.h"
#include "telegram/chat/skills_panel.h"

namespace telegram {
namespace {

using base::Json;
using base::member;

// What a callback query says about the press.
struct press {
  std::string data;        // callback data ("" when not a text)
  std::string callbackID;  // "" when not a text
  std::string chatID;      // the message's chat, else the pressing user
  int64_t messageID = 0;   // the pressed message; 0 without one
  std::string messageText; // the pressed message's text as delivered
};

using base::stringValue;

press readPress(const Json& query) {
  press out;
  out.data = stringValue(member(query, "data"));
  out.callbackID = stringValue(member(query, "id"));
  const Json& message = member(query, "message");
  out.chatID = base::idToString(member(member(message, "chat"), "id"));
  if (out.chatID.empty()) out.chatID = base::idToString(member(member(query, "from"), "id"));
  out.messageID = base::toInt64(member(message, "message_id"));
  out.messageText = stringValue(member(message, "text"));
  return out;
}

// A page number from a button, within int.
int pageOf(int64_t n) { return n < 0 ? -1 : n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Everything one press needs.
struct pressCtx {
  Plugin& p;
  const base::Ctx& ctx;
  const apiSnapshot& snap;
  const press& pr;
};

// The chain list page of a "chain_page:" press: the remembered search while
// it still finds chains, else the main list; nothing when that fails.
void chainListPage(const pressCtx& c, int page) {
  std::optional<std::vector<ChainState>> chains;
  if (std::string query = getSearchQuery(c.p, c.pr.chatID); !query.empty() && c.p.sdk) {
    auto found = pluginsdk::SearchChains(*c.p.sdk, c.ctx, query, "");
    if (found && !found->empty()) chains = std::move(*found);
  }
  if (!chains) {
    auto main = listMainAndFirstLevelChains(c.p, c.ctx);
    if (!main) return;
    chains = std::move(*main);
  }
  std::string bound = getBoundChainID(c.p, c.ctx, c.pr.chatID).chainID;
  sendChainListPage(c.p, c.ctx, c.snap, c.pr.chatID, *chains, bound, page, c.pr.messageID);
}

// "switch_list": page 0 of the main list; the failure text as the answer.
std::string switchList(const pressCtx& c) {
  auto chains = listMainAndFirstLevelChains(c.p, c.ctx);
  if (!chains) return std::string(kAnswerChainListFailed) + chains.error().message();
  if (chains->empty()) return "";
  std::string bound = getBoundChainID(c.p, c.ctx, c.pr.chatID).chainID;
  sendChainListPage(c.p, c.ctx, c.snap, c.pr.chatID, *chains, bound, 0, c.pr.messageID);
  return "";
}

// The chain a switch names; nullopt (after a Warn on a failed lookup) when
// there is none.
std::optional<ChainState> chainToSwitchTo(const pressCtx& c, const std::string& chainID) {
  auto chain = getChainByID(c.p, c.ctx, chainID);
  if (!chain) {
    c.snap.log.warn("telegram.chain_state_get_failed", {{"chain_id", chainID}, {"err", chain.error()}});
    return std::nullopt;
  }
  return std::move(*chain);
}

// Binds the chat to the chain; the answer, and whether it reports success.
std::pair<std::string, bool> switchTo(const pressCtx& c, const std::string& chainID) {
  auto chain = chainToSwitchTo(c, chainID);
  if (!chain) return {std::string(kAnswerChainMissing), false};
  if (auto err = bindChain(c.p, c.ctx, c.pr.chatID, chainID)) return {std::string(kAnswerBindFailed) + err.message(), false};
  return {switchedAnswer(*chain), true};
}

// Shows `response` under the pressed message's own text, without its
// buttons (or as a new response when there is no pressed message); the
// pressed message becomes the chat's latest response.
std::string respondInPlace(const pressCtx& c, const std::string& response, bool autoDelete) {
  if (c.pr.messageID < 1) {
    (void)sendCmdResponse(c.p, c.ctx, c.snap, c.pr.chatID, response, Json());
    return response;
  }
  std::string text = c.pr.messageText.empty() ? response : c.pr.messageText + "\n\n" + response;
  editMessageText(c.p, c.ctx, c.snap, c.pr.chatID, c.pr.messageID, text, Json());
  c.p.commands.recordResponse(c.pr.chatID, c.pr.messageID);
  if (autoDelete && c.snap.cfg.autoDeleteDelay > 0) {
    scheduleAutoDelete(c.p, c.ctx, c.snap, c.pr.chatID, c.pr.messageID,
                       std::chrono::seconds(c.snap.cfg.autoDeleteDelay));
  }
  return response;
}

std::string resetHealth(const pressCtx& c) {
  std::string notice;
  if (!c.p.sdk) {
    notice.append(kAnswerResetFailed).append("SDK unavailable");
  } else if (auto r = c.p.sdk->callBus(c.ctx, "llm.health.reset", std::nullopt); !r) {
    notice.append(kAnswerResetFailed).append(r.error().message());
  } else {
    notice = resetHealthNotice(*r);
  }
  sendModelsHealthPage(c.p, c.ctx, c.snap, c.pr.chatID, c.pr.messageID);
  return notice;
}

std::string setStream(const pressCtx& c, bool enabled) {
  setStreamEnabled(c.p, c.ctx, c.pr.chatID, enabled);
  cmdStreamWithEdit(c.p, c.ctx, c.pr.chatID, c.pr.messageID);
  return std::string(enabled ? kAnswerStreamOn : kAnswerStreamOff);
}

std::string toggleAccept(const pressCtx& c) {
  bool was = getAcceptOtherChains(c.p, c.ctx, c.pr.chatID);
  setAcceptOtherChains(c.p, c.ctx, c.pr.chatID, !was);
  cmdSettingsWithEdit(c.p, c.ctx, c.snap, c.pr.chatID, c.pr.messageID);
  return acceptToggleAnswer(was);
}

std::string chainInfo(const pressCtx& c, const std::string& chainID) {
  auto chain = getChainByID(c.p, c.ctx, chainID);
  const ChainState* found = chain && chain->has_value() ? &**chain : nullptr;
  return chainInfoAnswer(found, chainID);
}

std::string boundChainOf(const pressCtx& c) { return getBoundChainID(c.p, c.ctx, c.pr.chatID).chainID; }

// Runs the action of the press; the answer text ("" for none).
std::string act(const pressCtx& c, const CallbackAction& a) {
  Plugin& p = c.p;
  const std::string& chat = c.pr.chatID;
  int64_t msg = c.pr.messageID;
  switch (a.kind) {
    case CallbackKind::SwitchList:
      return switchList(c);
    case CallbackKind::SkillPage:
      sendSkillPanelPage(p, c.ctx, c.snap, chat, boundChainOf(c), a.number, msg);
      return "";
    case CallbackKind::SkillToggle:
      return handleSkillToggle(p, c.ctx, c.snap, chat, a.text, msg);
    case CallbackKind::ModelsView:
      sendModelsPanelPage(p, c.ctx, c.snap, chat, a.text, 0, msg);
      return std::string(kAnswerViewSwitched);
    case CallbackKind::ModelsPage:
      sendModelsPanelPage(p, c.ctx, c.snap, chat, a.text, a.number, msg);
      return "";
    case CallbackKind::LLMChannel:
      sendChannelDetailPage(p, c.ctx, c.snap, chat, a.number, msg);
      return "";
    case CallbackKind::LLMTest:
      return handleTestChannel(p, c.ctx, c.snap, chat, a.number, msg);
    case CallbackKind::LLMSync:
      return handleSyncChannel(p, c.ctx, c.snap, chat, a.number, msg);
    case CallbackKind::LLMToggleChannel:
      return handleToggleChannel(p, c.ctx, c.snap, chat, a.number, msg);
    case CallbackKind::LLMResetHealth:
      return resetHealth(c);
    case CallbackKind::StreamOn:
      return setStream(c, true);
    case CallbackKind::StreamOff:
      return setStream(c, false);
    case CallbackKind::ToggleAcceptChains:
      return toggleAccept(c);
    case CallbackKind::ChainInfo:
      return chainInfo(c, a.text);
    case CallbackKind::Switch: {
      auto [answer, ok] = switchTo(c, a.text);
      return respondInPlace(c, answer, ok);
    }
    case CallbackKind::ChainPage:
      chainListPage(c, pageOf(a.number));
      return "";
    case CallbackKind::AcceptChainMsg:
      return switchTo(c, a.text).first;
    case CallbackKind::Noop:
      return "";
    case CallbackKind::StaleRef:
      return std::string(kAnswerStaleButton);
    case CallbackKind::Unknown:
      break;
  }
  return respondInPlace(c, std::string(kAnswerUnknown), false);
}

}  // namespace

void handleCallback(Plugin& p, const base::Ctx& ctx, const Json& query) {
  apiSnapshot snap = p.snapshot();
  snap.api.threadID = topicOfMessage(member(query, "message"));  // the pressed message's topic
  press pr = readPress(query);
  if (pr.chatID.empty()) return;
  if (!snap.cfg.allowedChats.empty() && !snap.cfg.allowedChats.contains(pr.chatID)) return;
  resetAutoDelete(p, snap, pr.chatID);
  std::string answer = act(pressCtx{p, ctx, snap, pr}, parseCallbackData(pr.data));
  if (pr.callbackID.empty()) return;
  (void)answerCallbackQuery(ctx, snap.api.in(Lane::kPanel, pr.chatID), pr.callbackID, answer);
}

}  // namespace telegram
