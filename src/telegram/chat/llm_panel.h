// The LLM management panel as chat output: each view fetches the host's
// records through the typed LLM services, renders them with llm_views.h and
// sends the result as a new command response (message id below 1) or edits
// the pressed panel message in place. The three channel actions return the
// short text that the button press is answered with.
//
// Views and actions run on the poll task and make their host calls one after
// another; nothing is cached between renderings. No lock is held across a
// host call or a Bot API request. Without an SDK object every host call
// fails with "SDK unavailable", shown like any other host failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "telegram/chat/llm_views.h"
#include "telegram/plugin.h"

namespace telegram {

// Delivers a rendered panel: a new command response when `messageID` < 1,
// else an edit of that message. The keyboard is {"inline_keyboard": rows},
// also when `rows` is empty.
void sendPanelView(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                   int64_t messageID, const panelView& view);
// The same rule for a text without keyboard (an edit removes the buttons).
void sendOrEditPanelText(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                         int64_t messageID, const std::string& text);

// The view named `view` ("health", "routes", "channels", "assignments"; any
// other name is the model list, which alone uses `page`).
void sendModelsPanelPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                         const std::string& view, int64_t page, int64_t messageID);

void sendModelsHealthPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                          int64_t messageID);
void sendModelsListPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                        int64_t page, int64_t messageID);
void sendModelsChannelsPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                            int64_t page, int64_t messageID);
void sendChannelDetailPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                           int64_t channelID, int64_t messageID);
void sendModelsRoutesPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                          int64_t page, int64_t messageID);
void sendModelsAssignmentsPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                               int64_t page, int64_t messageID);

// Channel actions; each returns the press's answer text.
// "llm.channel.test"; the panel stays as it is.
std::string handleTestChannel(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                              int64_t channelID, int64_t messageID);
// "llm.channel.sync-models"; the detail page is redrawn unless models were
// discovered.
std::string handleSyncChannel(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                              int64_t channelID, int64_t messageID);
// Flips the channel's enabled state and redraws its detail page.
std::string handleToggleChannel(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                                int64_t channelID, int64_t messageID);

// Command handlers: "/models" opens the model list, "/llm" the health view,
// both as a new message.
void cmdModels(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
               const std::vector<std::string>& args);
void cmdLLM(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
            const std::vector<std::string>& args);

}  // namespace telegram
