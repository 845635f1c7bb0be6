/*
 * Fetches what the skills panel shows and applies a button press to the host. `sendSkillPanelPage`
 * is the common path: it reads the active names, then the skill list, then the chain's label, and
 * passes all three to `skillPanelView`. The command and a successful toggle both end there, so the
 * panel is drawn from freshly read host state and nothing is cached between presses. A failed read
 * of the active names or of the list ends the page early with its own failure text.
 */
#include "telegram/chat/skills_panel.h"

#include <algorithm>
#include <optional>

#include "pluginsdk/services.h"
#include "telegram/chat/chains.h"
#include "telegram/chat/llm_panel.h"
#include "telegram/chat/sdk_unavailable.h"
#include "telegram/chat/skill_views.h"

namespace telegram {
namespace {

// One request, from the start of the host's list.
constexpr int64_t kSkillListLimit = 100;

// Reduces the host's records to names, which is all that the panel and the toggle compare. An
// empty `chainID` is passed on as it is.
base::Result<std::vector<std::string>> activeSkillNames(Plugin& p, const base::Ctx& ctx, const std::string& chainID) {
  if (!p.sdk) return base::fail(errNoSDK());
  auto active = pluginsdk::ListActiveSkills(*p.sdk, ctx, chainID);
  if (!active) return base::fail(active.error());
  std::vector<std::string> names;
  for (const auto& s : *active) names.push_back(s.name);
  return names;
}

// "skill.activate" / "skill.deactivate" for one name. nullopt when the host
// answered without a result: that is told apart from a result that reports
// failure.
base::Result<std::optional<SkillMutationResult>> mutateSkill(Plugin& p, const base::Ctx& ctx,
                                                             const std::string& method, const std::string& chainID,
                                                             const std::string& name) {
  if (!p.sdk) return base::fail(errNoSDK());
  // The host method takes a list of names, so the single name is wrapped in one.
  base::OJson params = {{"chain_id", chainID}, {"names", std::vector<std::string>{name}}};
  auto raw = p.sdk->callHost(ctx, method, params);
  if (!raw) return base::fail(raw.error());
  // Tested before parsing, so that a null answer becomes an empty optional and not a parsing
  // matter.
  if (raw->is_null()) return std::optional<SkillMutationResult>();
  SkillMutationResult result;
  if (auto err = pluginsdk::fromJSON(*raw, result)) return base::fail(err);
  return std::optional<SkillMutationResult>(std::move(result));
}

// The chain line of the panel.
std::string panelChainLabel(Plugin& p, const base::Ctx& ctx, const std::string& chainID) {
  if (chainID.empty()) return skillChainLabel(chainID, nullptr);
  auto chain = getChainByID(p, ctx, chainID);
  // Points into the local `chain`, so it may be used only within this function. A failed lookup
  // and an unknown chain both give nullptr, and the label falls back to the start of the id: a
  // label problem does not fail the panel.
  const ChainState* found = chain && chain->has_value() ? &**chain : nullptr;
  return skillChainLabel(chainID, found);
}

void failedPanel(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                 int64_t messageID, std::string_view prefix, const base::Error& err) {
  sendOrEditPanelText(p, ctx, snap, chatID, messageID, std::string(prefix) + err.message());
}

}  // namespace

void cmdSkills(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
               const std::vector<std::string>&) {
  // The last two arguments are page 0 and message 0, the latter meaning a new message.
  sendSkillPanelPage(p, ctx, snap, chatID, getBoundChainID(p, ctx, chatID).chainID, 0, 0);
}

void sendSkillPanelPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                        const std::string& chainID, int64_t page, int64_t messageID) {
  auto active = activeSkillNames(p, ctx, chainID);
  if (!active) return failedPanel(p, ctx, snap, chatID, messageID, kActiveSkillsFailed, active.error());
  if (!p.sdk) return failedPanel(p, ctx, snap, chatID, messageID, kSkillListFailed, errNoSDK());
  // At most 100 skills are asked for, so the panel has no more than 13 pages.
  auto skills = pluginsdk::ListSkills(*p.sdk, ctx, "", kSkillListLimit);
  if (!skills) return failedPanel(p, ctx, snap, chatID, messageID, kSkillListFailed, skills.error());
  std::string label = panelChainLabel(p, ctx, chainID);
  panelView view = skillPanelView(label, std::move(*active), std::move(skills->items), page);
  sendPanelView(p, ctx, snap, chatID, messageID, view);
}

std::string handleSkillToggle(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                              const std::string& skillName, int64_t messageID) {
  // The binding is looked up at each press, so a toggle acts on the chain bound now, even if the
  // panel was drawn for another.
  std::string chainID = getBoundChainID(p, ctx, chatID).chainID;
  auto active = activeSkillNames(p, ctx, chainID);
  if (!active) return std::string(kSkillStateFailed) + active.error().message();
  // The direction comes from the host's current state, not from the marker on the pressed button,
  // which may be outdated.
  bool deactivate = std::find(active->begin(), active->end(), skillName) != active->end();
  auto result = mutateSkill(p, ctx, deactivate ? "skill.deactivate" : "skill.activate", chainID, skillName);
  if (!result) return std::string(kSkillMutationFailed) + result.error().message();
  if (!result->has_value()) return std::string(kSkillNoResult);
  if (!(*result)->success) return skillMutationErrorAnswer(**result);
  // Uses the same `chainID` as the mutation, so the redrawn markers belong to the chain just
  // changed.
  sendSkillPanelPage(p, ctx, snap, chatID, chainID, 0, messageID);
  return skillToggledAnswer(deactivate, skillName);
}

}  // namespace telegram
