/*
 * Fetches LLM records from the host, passes them to the view builders of llm_views and delivers
 * the built text and buttons to a chat. A page makes its main lookup first and ends with an error
 * text when that fails; lookups that add names or counts come after it and may come back empty.
 * The message id travels unchanged from the entry points to the two delivery functions, where it
 * decides between sending and editing. The channel actions return their answer text to the caller
 * instead, and two of them can redraw the detail page through the same path before they return.
 */
#include "telegram/chat/llm_panel.h"

#include <optional>

#include "pluginsdk/services.h"
#include "telegram/chat/commands.h"
#include "telegram/chat/sdk_unavailable.h"

namespace telegram {
namespace {

using base::Json;

// Runs a typed host call, or fails with "SDK unavailable" without an SDK.
template <class Fn>
auto withSDK(Plugin& p, Fn&& fn) -> decltype(fn(*p.sdk)) {
  // The value of base::fail must convert to whatever `fn` returns, so `fn` has to return a
  // base::Result.
  if (!p.sdk) return base::fail(errNoSDK());
  return fn(*p.sdk);
}

base::Result<Json> callHost(Plugin& p, const base::Ctx& ctx, const std::string& method, std::optional<Json> params) {
  // Moving `params` out of a by-reference capture is fine because withSDK runs the callable at
  // most once.
  return withSDK(p, [&](pluginsdk::SDK& sdk) { return sdk.callBus(ctx, method, std::move(params)); });
}

base::Result<std::vector<LLMChannelView>> listChannels(Plugin& p, const base::Ctx& ctx) {
  return withSDK(p, [&](pluginsdk::SDK& sdk) { return pluginsdk::LLMListChannels(sdk, ctx); });
}

base::Result<std::vector<LLMModelView>> listModels(Plugin& p, const base::Ctx& ctx) {
  return withSDK(p, [&](pluginsdk::SDK& sdk) { return pluginsdk::LLMListModels(sdk, ctx); });
}

// A secondary lookup: its failure only leaves names or counts out.
template <class T>
std::vector<T> orEmpty(base::Result<std::vector<T>> r) {
  // The error is dropped here without a log, so a caller that has to report a failure must test
  // the Result itself.
  return r ? std::move(*r) : std::vector<T>{};
}

std::string failure(std::string_view prefix, const base::Error& err) { return std::string(prefix) + err.message(); }

// A channel id from a button: ids are never negative.
std::optional<uint64_t> channelKey(int64_t id) {
  // Without this check -1 would wrap to 18446744073709551615 and be looked up like a real id.
  if (id < 0) return std::nullopt;
  return static_cast<uint64_t>(id);
}

}  // namespace

// Callers get no sign of whether delivery worked: sendCmdResponse logs its own failures and its
// result is dropped, and editMessageText returns nothing. Don't rely on the panel being visible on
// return, since a chat held by flood control gets it later from another task.
void sendPanelView(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                   int64_t messageID, const panelView& view) {
  Json keyboard = buildInlineKeyboard(view.rows);
  if (messageID < 1) {
    (void)sendCmdResponse(p, ctx, snap, chatID, view.text, keyboard);
  } else {
    editMessageText(p, ctx, snap, chatID, messageID, view.text, keyboard);
  }
}

// A null Json means no keyboard to both calls. The failure texts of the pages go through here, so
// a panel that turns into an error has no button left and the user starts again with a command.
void sendOrEditPanelText(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                         int64_t messageID, const std::string& text) {
  if (messageID < 1) {
    (void)sendCmdResponse(p, ctx, snap, chatID, text, Json());
  } else {
    editMessageText(p, ctx, snap, chatID, messageID, text, Json());
  }
}

void sendModelsPanelPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                         const std::string& view, int64_t page, int64_t messageID) {
  // There is no default case: a new ModelsPanelView value needs its own case here, or the function
  // ends without sending anything.
  switch (modelsPanelViewByName(view)) {
    case ModelsPanelView::Health:
      return sendModelsHealthPage(p, ctx, snap, chatID, messageID);
    case ModelsPanelView::Routes:
      return sendModelsRoutesPage(p, ctx, snap, chatID, page, messageID);
    case ModelsPanelView::Channels:
      return sendModelsChannelsPage(p, ctx, snap, chatID, page, messageID);
    case ModelsPanelView::Assignments:
      return sendModelsAssignmentsPage(p, ctx, snap, chatID, page, messageID);
    case ModelsPanelView::Models:
      return sendModelsListPage(p, ctx, snap, chatID, page, messageID);
  }
}

void sendModelsHealthPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                          int64_t messageID) {
  // The overview stays raw JSON, with no typed record in between; healthView copes with keys that
  // are absent.
  auto overview = callHost(p, ctx, "llm.overview", std::nullopt);
  if (!overview) return sendOrEditPanelText(p, ctx, snap, chatID, messageID, failure(kOverviewFailed, overview.error()));
  sendPanelView(p, ctx, snap, chatID, messageID, healthView(*overview));
}

void sendModelsListPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                        int64_t page, int64_t messageID) {
  auto models = listModels(p, ctx);
  if (!models) return sendOrEditPanelText(p, ctx, snap, chatID, messageID, failure(kModelListFailed, models.error()));
  // If this lookup fails, the header counts 0 channels, but the model lines stay complete because
  // each model record carries its channel's name.
  auto channels = orEmpty(listChannels(p, ctx));
  sendPanelView(p, ctx, snap, chatID, messageID, modelListView(std::move(*models), channels, page));
}

void sendModelsChannelsPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                            int64_t, int64_t messageID) {
  auto channels = listChannels(p, ctx);
  if (!channels) {
    return sendOrEditPanelText(p, ctx, snap, chatID, messageID, failure(kChannelListFailed, channels.error()));
  }
  // The records are handed over rather than copied because the view sorts them in place.
  sendPanelView(p, ctx, snap, chatID, messageID, channelsView(std::move(*channels)));
}

void sendChannelDetailPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                           int64_t channelID, int64_t messageID) {
  // The whole list is fetched again on each call, so a channel deleted since the panel was drawn
  // ends in the kChannelMissing text.
  auto channels = listChannels(p, ctx);
  if (!channels) {
    return sendOrEditPanelText(p, ctx, snap, chatID, messageID, failure(kChannelFetchFailed, channels.error()));
  }
  auto key = channelKey(channelID);
  // `channel` points into `*channels`, which must stay alive and unchanged until the view is
  // built. A negative id takes the same path as an unknown one.
  const LLMChannelView* channel = key ? findChannel(*channels, *key) : nullptr;
  if (!channel) return sendOrEditPanelText(p, ctx, snap, chatID, messageID, std::string(kChannelMissing));
  // Placed after the missing-channel check, so a vanished channel costs one host call instead of
  // two.
  auto models = orEmpty(listModels(p, ctx));
  sendPanelView(p, ctx, snap, chatID, messageID, channelDetailView(*channel, models));
}

void sendModelsRoutesPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                          int64_t, int64_t messageID) {
  auto routes = withSDK(p, [&](pluginsdk::SDK& sdk) { return pluginsdk::LLMListRoutes(sdk, ctx); });
  if (!routes) return sendOrEditPanelText(p, ctx, snap, chatID, messageID, failure(kRoutesFailed, routes.error()));
  // These two lists only turn ids into names; without them a target is shown by its number, such
  // as "渠道 #3".
  auto channels = orEmpty(listChannels(p, ctx));
  auto models = orEmpty(listModels(p, ctx));
  sendPanelView(p, ctx, snap, chatID, messageID, routesView(std::move(*routes), channels, models));
}

void sendModelsAssignmentsPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                               int64_t, int64_t messageID) {
  auto assignments = withSDK(p, [&](pluginsdk::SDK& sdk) { return pluginsdk::ListAssignments(sdk, ctx); });
  if (!assignments) {
    return sendOrEditPanelText(p, ctx, snap, chatID, messageID, failure(kAssignmentsFailed, assignments.error()));
  }
  // Without the configs an assignment still shows, with its model config 5 written as "模型 #5".
  auto configs = orEmpty(withSDK(p, [&](pluginsdk::SDK& sdk) { return pluginsdk::ListModelConfigs(sdk, ctx); }));
  sendPanelView(p, ctx, snap, chatID, messageID, assignmentsView(std::move(*assignments), configs));
}

std::string handleTestChannel(Plugin& p, const base::Ctx& ctx, const apiSnapshot&, const std::string&,
                              int64_t channelID, int64_t) {
  // The id goes to the host as received, not through channelKey, so a negative one is left for the
  // host to judge.
  auto r = callHost(p, ctx, "llm.channel.test", Json{{"id", channelID}});
  if (!r) return failure(kTestFailed, r.error());
  return testChannelAnswer(*r);
}

std::string handleSyncChannel(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                              int64_t channelID, int64_t messageID) {
  auto r = callHost(p, ctx, "llm.channel.sync-models", Json{{"id", channelID}});
  if (!r) return failure(kSyncFailed, r.error());
  syncAnswer answer = syncChannelAnswer(*r);
  // The redraw makes its own host calls and finishes them before the answer text is returned. If
  // one of its lookups fails, that shows in the panel and not in the answer.
  if (answer.redraw) sendChannelDetailPage(p, ctx, snap, chatID, channelID, messageID);
  return answer.text;
}

std::string handleToggleChannel(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                                int64_t channelID, int64_t messageID) {
  // The flip starts from the record fetched now, not from the label of the pressed button. If a
  // panel still offers "⏸ 禁用渠道" but the channel has been disabled since, the press enables it.
  auto channels = listChannels(p, ctx);
  if (!channels) return failure(kChannelFetchFailed, channels.error());
  auto key = channelKey(channelID);
  const LLMChannelView* channel = key ? findChannel(*channels, *key) : nullptr;
  if (!channel) return std::string(kChannelMissing);
  ChannelInput input = toggleChannelInput(*channel);
  // Taken from the same record as `input`, so the answer names the state that was sent to the
  // host.
  bool nowEnabled = !channel->enabled;
  // `key` is known to hold a value here, because `channel` is non-null only when it did.
  auto updated = withSDK(p, [&](pluginsdk::SDK& sdk) { return pluginsdk::UpdateChannel(sdk, ctx, *key, input); });
  if (!updated) return failure(kUpdateFailed, updated.error());
  // Has to follow the update: the page fetches the list again and so shows the state the host now
  // reports.
  sendChannelDetailPage(p, ctx, snap, chatID, channelID, messageID);
  return toggleChannelAnswer(nowEnabled);
}

void cmdModels(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
               const std::vector<std::string>&) {
  // Message id 0 is below 1 and therefore means a new message; page 0 is the first page.
  sendModelsPanelPage(p, ctx, snap, chatID, "models", 0, 0);
}

void cmdLLM(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
            const std::vector<std::string>&) {
  // The health view takes no page, so the first 0 has no effect here.
  sendModelsPanelPage(p, ctx, snap, chatID, "health", 0, 0);
}

}  // namespace telegram
