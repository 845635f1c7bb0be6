/*
 * Builds the skills panel and the toggle's answers from values handed in, without asking the host
 * for anything. `skillPanelView` sorts both lists, looks active skills up in a name set, and takes
 * one `skillButton` row for each skill of the page that `effectiveSkillPage` picks. The only
 * shared state is the `CallbackRefs`, which may take in a long name while a button is built.
 */
#include "telegram/chat/skill_views.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/utf8.h"

namespace telegram {

std::string skillChainLabel(std::string_view chainID, const ChainState* chain) {
  if (chainID.empty()) return "主链（默认）";
  if (chain != nullptr) return chainLabel(chain);
  // Up to 8 bytes, backing off so that no character is split.
  size_t pos = 0;
  // With three-byte characters two fit (6 bytes) and a third would reach 9, so the result is 6
  // bytes long.
  while (pos < chainID.size()) {
    size_t len = base::decodeRune(chainID, pos).len;
    // A zero length would keep the loop on the same byte forever.
    if (len == 0) len = 1;
    if (pos + len > 8) break;
    pos += len;
  }
  return std::string(chainID.substr(0, pos));
}

// 9 skills give (9 + 7) / 8 = 2 pages; no skills give 0.
int skillPageCount(size_t skills) { return static_cast<int>((skills + kSkillPageSize - 1) / kSkillPageSize); }

int effectiveSkillPage(int64_t page, size_t skills) {
  // Out of range means the first page, not the nearest one: page 5 of 2 shows page 0.
  if (page < 0 || page >= skillPageCount(skills)) return 0;
  return static_cast<int>(page);
}

std::string skillMarker(const SkillInfo& skill, bool active) {
  if (active) return "✅";
  return skill.disableModelInvocation ? "🔒" : "⬜";
}

keyboardButton skillButton(const SkillInfo& skill, bool active, CallbackRefs& refs) {
  std::string text = skillMarker(skill, active) + " " + skill.name;
  if (!skill.description.empty()) text += " — " + truncateRunes(skill.description, kSkillDescriptionRunes);
  return {std::move(text), callbackDataFor("skill_toggle:", skill.name, refs)};
}

panelView skillPanelView(const std::string& chainLabel, std::vector<std::string> activeNames,
                         std::vector<SkillInfo> skills, int64_t page, CallbackRefs& refs) {
  std::sort(activeNames.begin(), activeNames.end());
  std::set<std::string, std::less<>> active(activeNames.begin(), activeNames.end());
  // Sorted before paging, so that a page number selects the same skills whatever order the host
  // lists them in.
  std::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  panelView v;
  v.text = "🧩 **Skill 管理**\n";
  v.text += fmt::format("绑定链: {}\n\n", chainLabel);
  if (activeNames.empty()) {
    v.text += "当前链暂无已激活的 Skill\n\n";
  } else {
    v.text += fmt::format("**✅ 已激活 ({}):**\n", activeNames.size());
    for (const auto& name : activeNames) v.text += "• `" + name + "`\n";
    v.text += "\n";
  }
  if (skills.empty()) {
    v.text += "📭 没有可用的 Skill";
    // Below this point there is at least one skill, hence at least one page.
    return v;
  }
  v.text += fmt::format("**全部可用 ({}，点击切换)：**", skills.size());

  int pages = skillPageCount(skills.size());
  int shown = effectiveSkillPage(page, skills.size());
  size_t first = static_cast<size_t>(shown) * kSkillPageSize;
  size_t last = std::min(skills.size(), first + kSkillPageSize);
  for (size_t i = first; i < last; ++i) {
    v.rows.push_back({skillButton(skills[i], active.contains(skills[i].name), refs)});
  }
  std::vector<keyboardButton> nav;
  if (shown > 0) nav.push_back({"⬅️ 上一页", fmt::format("skill_page:{}", shown - 1)});
  // Present even for a single page, as "1/1".
  nav.push_back({fmt::format("{}/{}", shown + 1, pages), "noop"});
  if (shown < pages - 1) nav.push_back({"➡️ 下一页", fmt::format("skill_page:{}", shown + 1)});
  v.rows.push_back(std::move(nav));
  // Not cut: a long list goes out split into several messages, as every
  // long text does.
  return v;
}

std::string skillToggledAnswer(bool deactivated, std::string_view name) {
  return fmt::format("{}: {}", deactivated ? "已停用" : "已激活", name);
}

std::string skillMutationErrorAnswer(const SkillMutationResult& result) {
  return "❌ " + (result.error.empty() ? std::string("未知错误") : result.error);
}

}  // namespace telegram
