// The skills panel as text and buttons: which skills are active for the
// chat's chain, and one toggle button per skill of the current page. The
// caller fetches the active skills and the skill list from the host and sends
// or edits the panel message (the text is Markdown).
//
// Pure functions except that a skill name too long for a button's callback
// data is replaced by a reference from the given `CallbackRefs`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pluginsdk/service_records.h"
#include "telegram/chat/callback_refs.h"
#include "telegram/chat/chains.h"
#include "telegram/chat/llm_views.h"

namespace telegram {

using pluginsdk::SkillInfo;
using pluginsdk::SkillMutationResult;

// Skills per page of the panel.
inline constexpr int kSkillPageSize = 8;
// Characters of a skill's description shown on its button.
inline constexpr size_t kSkillDescriptionRunes = 40;

// Texts of the panel and the toggle when a host call fails; the error's text
// follows.
inline constexpr std::string_view kActiveSkillsFailed = "❌ 获取已激活 Skill 失败: ";
inline constexpr std::string_view kSkillListFailed = "❌ 获取 Skill 列表失败: ";
inline constexpr std::string_view kSkillStateFailed = "❌ 查询状态失败: ";
inline constexpr std::string_view kSkillMutationFailed = "❌ 操作失败: ";
inline constexpr std::string_view kSkillNoResult = "❌ 操作无响应";

// The chain line of the panel: "主链（默认）" for an unbound chat (empty id),
// the chain's label when the host knows it, else the first 8 bytes of the id
// (never splitting a character).
std::string skillChainLabel(std::string_view chainID, const ChainState* chain);

// Pages of the skill list: skills / 8 rounded up.
int skillPageCount(size_t skills);
// The page actually shown: `page` when it has skills, else 0.
int effectiveSkillPage(int64_t page, size_t skills);

// "✅" active, "🔒" inactive and not invocable by the model, "⬜" otherwise.
std::string skillMarker(const SkillInfo& skill, bool active);
// The button of one skill: marker, name and the description cut to 40
// characters; data "skill_toggle:" + name (a reference when too long).
keyboardButton skillButton(const SkillInfo& skill, bool active, CallbackRefs& refs = callbackRefs());

// The whole panel for `page`: header, chain line, active names (sorted),
// the list title and the page's toggle rows with a navigation row; with no
// skills, "📭 没有可用的 Skill" and no keyboard. A text over the panel limit
// is cut as the LLM panel's texts are.
panelView skillPanelView(const std::string& chainLabel, std::vector<std::string> activeNames,
                         std::vector<SkillInfo> skills, int64_t page, CallbackRefs& refs = callbackRefs());

// The toggle's answer after a successful mutation: "已停用: " or "已激活: "
// followed by the name.
std::string skillToggledAnswer(bool deactivated, std::string_view name);
// The toggle's answer after the host reported failure: "❌ " followed by the
// result's error, or "未知错误" when it gives none.
std::string skillMutationErrorAnswer(const SkillMutationResult& result);

}  // namespace telegram
