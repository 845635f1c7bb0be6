// The views of the LLM management panel as text and buttons: the health
// overview, the paged model list, the channels, a channel's detail page, the
// purpose routes and the purpose assignments, plus the answers of the three
// channel actions. The callers fetch the host's records, pick a view with
// these functions and send or edit the panel message (the text is Markdown).
//
// Pure functions over the host's records; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "pluginsdk/service_records.h"
#include "telegram/outbound/messages.h"

namespace telegram {

using pluginsdk::ChannelInput;
using pluginsdk::LLMChannelView;
using pluginsdk::LLMModelView;
using pluginsdk::LLMRouteCandidate;
using pluginsdk::LLMRouteView;
using pluginsdk::ModelAssignmentInfo;
using pluginsdk::ModelConfigInfo;

using keyboardRows = std::vector<std::vector<keyboardButton>>;

// One rendered panel message: Markdown text and its keyboard rows (empty:
// no keyboard).
struct panelView {
  std::string text;
  keyboardRows rows;
};

// The views `sendModelsPanelPage` can show, picked by exact name: "health",
// "routes", "channels", "assignments"; any other name is the model list.
enum class ModelsPanelView { Health, Models, Channels, Routes, Assignments };
ModelsPanelView modelsPanelViewByName(std::string_view name);

// Texts that start a failure message; the error's text follows.
inline constexpr std::string_view kOverviewFailed = "❌ 获取健康概览失败: ";
inline constexpr std::string_view kModelListFailed = "❌ 获取模型列表失败: ";
inline constexpr std::string_view kChannelListFailed = "❌ 获取渠道列表失败: ";
inline constexpr std::string_view kChannelFetchFailed = "❌ 获取渠道失败: ";  // detail page and actions
inline constexpr std::string_view kRoutesFailed = "❌ 获取用途路由失败: ";
inline constexpr std::string_view kAssignmentsFailed = "❌ 获取用途分配失败: ";
inline constexpr std::string_view kUpdateFailed = "❌ 更新失败: ";
inline constexpr std::string_view kTestFailed = "❌ 测试失败: ";
inline constexpr std::string_view kSyncFailed = "❌ 同步失败: ";
// The detail page or an action names a channel the host does not list.
inline constexpr std::string_view kChannelMissing = "❌ 渠道不存在";

// Models per page of the model list.
inline constexpr int kModelPageSize = 8;
// Longest text (in bytes) of the channels, detail, routes and assignments
// views before it is cut.
inline constexpr size_t kPanelTextLimitBytes = 3800;

// Pages of the model list: models / 8 rounded up, at least 1.
int modelPageCount(size_t models);
// The page actually shown: a page past the end is the last, a negative one 0.
int clampModelPage(int64_t page, size_t models);

// The panel text limit: a text of at most 3800 bytes is returned unchanged.
// A longer one keeps its first 3800 characters (code points), followed by
// "…" when it had more, and always ends with "\n…（过长截断）". The kept part
// is also held to 4000 UTF-16 units, so that Telegram's 4096 limit holds for
// texts full of characters outside the BMP.
std::string applyPanelTextLimit(std::string text);

// Health view of the "llm.overview" result (a non-object counts as empty).
panelView healthView(const base::Json& overview);

// Model list page: models sorted by key, 8 per page, `page` clamped. The
// channels only give the counts in the header.
panelView modelListView(std::vector<LLMModelView> models, const std::vector<LLMChannelView>& channels,
                        int64_t page);

// Every channel, sorted by id, one button each; cut by the text limit.
panelView channelsView(std::vector<LLMChannelView> channels);

// One channel with the models the list assigns to it, in the given order;
// cut by the text limit.
panelView channelDetailView(const LLMChannelView& channel, const std::vector<LLMModelView>& models);

// What a route candidate points at: "分组 #3", "模型 <key>", "模型 #7",
// "渠道 <name>", "渠道 #2", or the target type itself.
std::string describeRouteTarget(const LLMRouteCandidate& candidate,
                                const std::map<uint64_t, std::string>& channelNames,
                                const std::map<uint64_t, std::string>& modelKeys);
// The two lookup tables of `describeRouteTarget`.
std::map<uint64_t, std::string> channelNameTable(const std::vector<LLMChannelView>& channels);
std::map<uint64_t, std::string> modelKeyTable(const std::vector<LLMModelView>& models);

// Routes sorted by purpose with their candidates; cut by the text limit.
// Channels and models only name the targets (empty when their lookup failed).
panelView routesView(std::vector<LLMRouteView> routes, const std::vector<LLMChannelView>& channels,
                     const std::vector<LLMModelView>& models);

// "provider/model" with " (禁用)" for a disabled model configuration.
std::string modelConfigLabel(const ModelConfigInfo& config);
// Assignments sorted by purpose with their model and fallback labels; cut by
// the text limit. `configs` is empty when its lookup failed.
panelView assignmentsView(std::vector<ModelAssignmentInfo> assignments,
                          const std::vector<ModelConfigInfo>& configs);

// The channel among `channels` with that id; nullptr when none.
const LLMChannelView* findChannel(const std::vector<LLMChannelView>& channels, uint64_t id);

// The update that flips a channel on or off: only its name and the opposite
// of its enabled state, every other member empty or null.
ChannelInput toggleChannelInput(const LLMChannelView& channel);
// "✅ 渠道已启用" or "⏸ 渠道已禁用" for the new state.
std::string toggleChannelAnswer(bool nowEnabled);

// The answer to "llm.channel.test" that succeeded: "✅ 渠道测试通过" when
// "ok" is true, "❌ 测试失败: " + "error" when that is a non-empty text,
// "✅ 渠道测试完成" otherwise.
std::string testChannelAnswer(const base::Json& result);

// The answer to "llm.channel.sync-models" that succeeded, and whether the
// detail page is redrawn: "✅ 发现 %v 个模型" without redraw when
// "discovered_models" is a number above 0, else "✅ 模型同步完成" with redraw.
struct syncAnswer {
  std::string text;
  bool redraw = false;
};
syncAnswer syncChannelAnswer(const base::Json& result);

}  // namespace telegram
