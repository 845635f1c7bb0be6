// The skills panel as chat output: which skills are active for the chain the
// chat is bound to, one toggle button per skill, eight per page. The panel is
// sent once by "/skills" and then edited in place by its buttons.
//
// Runs on the poll task; host calls are made one after another and no lock
// is held across them. Without an SDK object every host call fails with
// "SDK unavailable", shown like any other host failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "telegram/plugin.h"

namespace telegram {

// "/skills": page 0 of the panel for the chat's bound chain, as a new
// message.
void cmdSkills(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
               const std::vector<std::string>& args);

// Renders `page` of the panel for `chainID` (empty: the chat is unbound) and
// sends it as a new response (messageID < 1) or edits that message. A failed
// host call replaces the whole panel by its failure text, without buttons.
void sendSkillPanelPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                        const std::string& chainID, int64_t page, int64_t messageID);

// Activates the skill when it is inactive for the chat's chain, deactivates
// it otherwise; on success redraws page 0 into `messageID`. Returns the
// press's answer text.
std::string handleSkillToggle(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                              const std::string& skillName, int64_t messageID);

}  // namespace telegram
