/*
 * Turns LLM records into panel text in Markdown and rows of inline buttons, and host results into
 * short answer texts, without any host or Telegram call of its own. The list views sort their
 * records first, so the order does not depend on how the host returned them, then write a header,
 * the lines and the buttons. The channel, detail, route and assignment views pass their text
 * through applyPanelTextLimit, while the model list is split into pages instead. Button data
 * carries view names, page numbers or channel ids, so a change to these strings must be matched
 * where presses are handled.
 */
#include "telegram/chat/llm_views.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "telegram/chat/chains.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

// The two limits apply together and leave room for the endings: 4000 UTF-16 units plus "…" and the
// 8 characters of kCutSuffix make 4009, below the 4096 at which a response is split into several
// messages.
constexpr size_t kPanelTextLimitRunes = 3800;
constexpr size_t kPanelTextLimitUTF16 = 4000;
// A label of 30 runes stays whole; from 31 on it is truncated with 29 as the limit.
constexpr size_t kChannelButtonMaxRunes = 30;
constexpr size_t kChannelButtonKeepRunes = 29;
constexpr std::string_view kCutSuffix = "\n…（过长截断）";

const char* enabledMarker(bool enabled) { return enabled ? "✅" : "⬜"; }

// A missing state counts as healthy, so records without health data get no warning.
bool isHealthy(const std::optional<std::string>& state) {
  return !state || state->empty() || *state == "healthy";
}

// " [state]", or nothing for a healthy (absent, empty, "healthy") state.
std::string stateSuffix(const std::optional<std::string>& state) {
  return isHealthy(state) ? std::string() : " [" + *state + "]";
}

// Counts runes as base::decodeRune splits them. A reported length of 0 is stepped over as one
// byte, or the loop would never end.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) {
    size_t len = base::decodeRune(s, pos).len;
    pos += len == 0 ? 1 : len;
  }
  return n;
}

// The view buttons shared by the keyboards, by view.
const keyboardButton kModelsButton{"🧠 模型列表", "models_view:models"};
const keyboardButton kChannelsButton{"📡 渠道", "models_view:channels"};
const keyboardButton kRoutesButton{"🛣 用途路由", "models_view:routes"};
const keyboardButton kAssignmentsButton{"📋 用途分配", "models_view:assignments"};
const keyboardButton kHealthButton{"🩺 健康", "models_view:health"};

}  // namespace

// The names must match the part after "models_view:" in the buttons above. "models" has no test of
// its own and reaches the last line just as an unknown name does.
ModelsPanelView modelsPanelViewByName(std::string_view name) {
  if (name == "health") return ModelsPanelView::Health;
  if (name == "routes") return ModelsPanelView::Routes;
  if (name == "channels") return ModelsPanelView::Channels;
  if (name == "assignments") return ModelsPanelView::Assignments;
  return ModelsPanelView::Models;
}

int modelPageCount(size_t models) {
  // Rounds up, so one model more than a full page gives 2 pages. An empty list still has 1 page,
  // which keeps the range in clampModelPage valid.
  return std::max<int>(1, static_cast<int>((models + kModelPageSize - 1) / kModelPageSize));
}

// Pages count from 0. A button from an older, longer list may name a page that is gone; it then
// shows the last page, and a negative page shows the first.
int clampModelPage(int64_t page, size_t models) {
  int64_t last = modelPageCount(models) - 1;
  return static_cast<int>(std::clamp<int64_t>(page, 0, last));
}

// Returns text within the byte limit untouched. Longer text is walked rune by rune until the rune
// or the UTF-16 limit is met: ordinary Chinese text stops at 3800 runes, while a run of emoji
// stops at 2000, as each takes 2 units.
std::string applyPanelTextLimit(std::string text) {
  if (text.size() <= kPanelTextLimitBytes) return text;
  size_t pos = 0, runes = 0, units = 0;
  while (pos < text.size() && runes < kPanelTextLimitRunes) {
    base::Rune r = base::decodeRune(text, pos);
    // Code points above 0xFFFF need a surrogate pair in UTF-16, hence 2 units; an undecodable byte
    // counts as 1.
    size_t w = r.len != 0 && r.cp > 0xFFFF ? 2 : 1;
    if (units + w > kPanelTextLimitUTF16) break;
    pos += r.len == 0 ? 1 : r.len;
    ++runes;
    units += w;
  }
  // `pos` has advanced by whole decoded runes, so the cut does not split a character.
  if (pos < text.size()) text = toValidUTF8(text.substr(0, pos)) + "…";
  return text + std::string(kCutSuffix);
}

panelView healthView(const base::Json& overview) {
  // The array order is the display order. Each format needs exactly one "{}", and as it is picked
  // at run time, a mistake in it is not found when compiling.
  static constexpr std::pair<std::string_view, std::string_view> kLines[] = {
      {"channels", "渠道: {}\n"},          {"models", "模型: {}\n"},
      {"routes", "路由: {}\n"},            {"healthy_models", "健康模型: {}\n"},
      {"cooling_models", "冷却模型: {}\n"}, {"calls_24h", "24h 调用: {}\n"},
      {"success_24h", "24h 成功: {}\n"},    {"avg_latency_ms_24h", "24h 平均延迟: {}ms\n"},
  };
  panelView v;
  v.text = "🩺 **LLM 健康概览**\n\n";
  // A result that is no object leaves just the title, and an absent key drops its line; the
  // buttons are added in either case.
  if (overview.is_object()) {
    for (const auto& [key, line] : kLines) {
      auto it = overview.find(key);
      if (it != overview.end()) v.text += fmt::format(fmt::runtime(line), base::formatV(*it));
    }
  }
  v.rows = {
      {{"🔄 重置健康", "llm_reset_health"}},
      {kModelsButton, kChannelsButton, kRoutesButton, kAssignmentsButton},
      {kAssignmentsButton},
  };
  return v;
}

panelView modelListView(std::vector<LLMModelView> models, const std::vector<LLMChannelView>& channels,
                        int64_t page) {
  // Every page press fetches the models anew, so a fixed order is needed for pages to fit
  // together. Models with the same key keep the host's order.
  std::stable_sort(models.begin(), models.end(),
                   [](const auto& a, const auto& b) { return a.modelKey < b.modelKey; });
  int pages = modelPageCount(models.size());
  int shown = clampModelPage(page, models.size());
  auto enabledChannels = std::count_if(channels.begin(), channels.end(), [](const auto& c) { return c.enabled; });

  panelView v;
  v.text = "🧠 **模型与渠道**\n";
  v.text += fmt::format("渠道 {} 个（启用 {}）· 模型 {} 个\n\n", channels.size(), enabledChannels, models.size());
  if (models.empty()) v.text += "暂无已配置的模型\n";
  // `shown` is already clamped, so `first` never passes the end; with no models both bounds are 0
  // and the loop is skipped.
  size_t first = static_cast<size_t>(shown) * kModelPageSize;
  size_t last = std::min(models.size(), first + kModelPageSize);
  for (size_t i = first; i < last; ++i) {
    const auto& m = models[i];
    const char* marker = "⬜";
    std::string suffix;
    // A disabled model keeps "⬜" and shows no state, whatever its record says. An enabled one in
    // state "cooling" gets "🌡" and the suffix " [cooling]"; a state not listed here gets "❔".
    if (m.enabled) {
      std::string state = m.state.value_or("");
      marker = isHealthy(m.state)        ? "✅"
               : state == "cooling"  ? "🌡"
               : state == "degraded" ? "🟡"
               : state == "disabled" ? "⛔"
                                     : "❔";
      suffix = stateSuffix(m.state);
    }
    v.text += fmt::format("{} {} @ {}{}\n", marker, m.modelKey, m.channelName, suffix);
  }

  // The data counts pages from 0 and the label from 1: with `shown` 1 of 3 pages the row is back
  // to page 0, "2/3", and forward to page 2. The first and last page leave out the button that
  // would lead nowhere.
  std::vector<keyboardButton> nav;
  if (shown > 0) nav.push_back({"⬅️ 上一页", fmt::format("models_page:models:{}", shown - 1)});
  nav.push_back({fmt::format("{}/{}", shown + 1, pages), "noop"});
  if (shown < pages - 1) nav.push_back({"➡️ 下一页", fmt::format("models_page:models:{}", shown + 1)});
  v.rows = {std::move(nav), {kChannelsButton, kRoutesButton, kAssignmentsButton, kHealthButton}};
  return v;
}

panelView channelsView(std::vector<LLMChannelView> channels) {
  std::stable_sort(channels.begin(), channels.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  panelView v;
  v.text = "📡 **LLM 渠道**\n\n";
  if (channels.empty()) v.text += "暂无渠道\n";
  for (const auto& c : channels) {
    v.text += fmt::format("{} #{} {} ({}) — {} 模型{}\n", enabledMarker(c.enabled), c.id, c.name, c.provider,
                          c.modelCount, stateSuffix(c.state));
    std::string label = fmt::format("#{} {}", c.id, c.name);
    // Only the button label is shortened; the text line above keeps the full name.
    if (runeCount(label) > kChannelButtonMaxRunes) label = truncateRunes(label, kChannelButtonKeepRunes);
    // The data holds the id and not the name, which keeps it short: 12 characters and at most 20
    // digits for a 64-bit id, well inside Telegram's 64 bytes for callback data.
    v.rows.push_back({{std::move(label), fmt::format("llm_channel:{}", c.id)}});
  }
  v.rows.push_back({kModelsButton, kRoutesButton, kAssignmentsButton, kHealthButton});
  // Cuts the text alone, so a channel whose line is lost can still be opened by its button.
  v.text = applyPanelTextLimit(std::move(v.text));
  return v;
}

panelView channelDetailView(const LLMChannelView& channel, const std::vector<LLMModelView>& models) {
  panelView v;
  v.text = fmt::format("{} **渠道 #{}: {}**\n", enabledMarker(channel.enabled), channel.id, channel.name);
  v.text += fmt::format("Provider: {} | Protocol: {}\n", channel.provider, channel.protocol);
  v.text += fmt::format("API Base: {}\n", channel.apiBase);
  // Unlike stateSuffix, this also prints "healthy"; just an absent or empty state is left out.
  if (channel.state && !channel.state->empty()) v.text += fmt::format("State: {}\n", *channel.state);
  // The count comes from the channel record, not from the lines below, so it remains when the
  // model lookup failed and `models` is empty.
  v.text += fmt::format("Models: {}\n\n", channel.modelCount);
  for (const auto& m : models) {
    if (m.channelID != channel.id) continue;
    v.text += fmt::format("  {} {}{}\n", enabledMarker(m.enabled), m.modelKey, stateSuffix(m.state));
  }
  v.rows = {
      {{channel.enabled ? "⏸ 禁用渠道" : "⬜ 启用渠道", fmt::format("llm_toggle_channel:{}", channel.id)},
       {"🧪 测试", fmt::format("llm_test:{}", channel.id)},
       {"🔄 同步模型", fmt::format("llm_sync:{}", channel.id)}},
      {{"⬅️ 返回渠道列表", "models_view:channels"}, kHealthButton},
  };
  v.text = applyPanelTextLimit(std::move(v.text));
  return v;
}

// Picks the most readable name a candidate allows. For a "model" target an id wins over the key
// text: id 7 gives the key found in the table, or "模型 #7" when there is none. A target without the
// field its type needs falls through to the bare type, such as "group".
std::string describeRouteTarget(const LLMRouteCandidate& c, const std::map<uint64_t, std::string>& channelNames,
                                const std::map<uint64_t, std::string>& modelKeys) {
  // An empty name counts as unknown, so the number is shown instead of a blank.
  auto known = [](const std::map<uint64_t, std::string>& table, uint64_t id) -> const std::string* {
    auto it = table.find(id);
    return it == table.end() || it->second.empty() ? nullptr : &it->second;
  };
  if (c.targetType == "group" && c.groupID) return fmt::format("分组 #{}", *c.groupID);
  if (c.targetType == "model") {
    if (c.channelModelID) {
      if (const auto* key = known(modelKeys, *c.channelModelID)) return "模型 " + *key;
      return fmt::format("模型 #{}", *c.channelModelID);
    }
    if (!c.modelKey.empty()) return "模型 " + c.modelKey;
  }
  if (c.targetType == "channel" && c.channelID) {
    if (const auto* name = known(channelNames, *c.channelID)) return "渠道 " + *name;
    return fmt::format("渠道 #{}", *c.channelID);
  }
  return c.targetType;
}

std::map<uint64_t, std::string> channelNameTable(const std::vector<LLMChannelView>& channels) {
  std::map<uint64_t, std::string> out;
  // If an id occurs twice, the later record wins.
  for (const auto& c : channels) out[c.id] = c.name;
  return out;
}

std::map<uint64_t, std::string> modelKeyTable(const std::vector<LLMModelView>& models) {
  std::map<uint64_t, std::string> out;
  for (const auto& m : models) out[m.id] = m.modelKey;
  return out;
}

panelView routesView(std::vector<LLMRouteView> routes, const std::vector<LLMChannelView>& channels,
                     const std::vector<LLMModelView>& models) {
  std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.purpose < b.purpose; });
  auto names = channelNameTable(channels);
  auto keys = modelKeyTable(models);
  panelView v;
  v.text = "🛣 **用途路由**\n";
  v.text += fmt::format("共 {} 条用途\n\n", routes.size());
  if (routes.empty()) v.text += "暂无用途路由配置\n";
  for (const auto& r : routes) {
    v.text += fmt::format("{} **{}**\n", enabledMarker(r.enabled), r.purpose);
    // Candidates stay in the order the host gave; `position` is printed but not used for sorting.
    for (const auto& c : r.candidates) {
      v.text += fmt::format("   {} #{} {}\n", c.enabled ? " ·" : " ✗", c.position, describeRouteTarget(c, names, keys));
    }
    v.text += "\n";
  }
  v.rows = {
      {{"📦 模型列表", "models_view:models"}},
      {{"🛣 用途路由", "noop"}},
      {kChannelsButton},
      {kAssignmentsButton, kHealthButton},
  };
  v.text = applyPanelTextLimit(std::move(v.text));
  return v;
}

std::string modelConfigLabel(const ModelConfigInfo& config) {
  return config.provider + "/" + config.modelID + (config.enabled ? "" : " (禁用)");
}

panelView assignmentsView(std::vector<ModelAssignmentInfo> assignments, const std::vector<ModelConfigInfo>& configs) {
  std::stable_sort(assignments.begin(), assignments.end(),
                   [](const auto& a, const auto& b) { return a.purpose < b.purpose; });
  std::map<uint64_t, std::string> labels;
  for (const auto& c : configs) labels[c.id] = modelConfigLabel(c);
  // An id without a config, because it was removed or the lookup failed, is shown by number.
  auto labelOf = [&](uint64_t id) {
    auto it = labels.find(id);
    return it != labels.end() ? it->second : fmt::format("模型 #{}", id);
  };
  panelView v;
  v.text = "📋 **用途分配**\n";
  v.text += fmt::format("共 {} 条分配\n\n", assignments.size());
  if (assignments.empty()) v.text += "暂无用途分配配置\n";
  for (const auto& a : assignments) {
    v.text += fmt::format("{} **{}**{}\n", enabledMarker(a.enabled), a.purpose, a.useStreaming ? " 🔄" : "");
    v.text += fmt::format("   → {}\n", labelOf(a.modelConfigID));
    if (a.fallbackID) v.text += fmt::format("   ↳ {}\n", labelOf(*a.fallbackID));
    v.text += "\n";
  }
  v.rows = {
      {{"📦 模型列表", "models_view:models"}},
      {kRoutesButton, kChannelsButton, {"📋 用途分配", "noop"}},
  };
  v.text = applyPanelTextLimit(std::move(v.text));
  return v;
}

// The result points into `channels` and is valid only while that vector lives and is not changed.
const LLMChannelView* findChannel(const std::vector<LLMChannelView>& channels, uint64_t id) {
  for (const auto& c : channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Sets just the name and the flipped flag; every other field of ChannelInput keeps its default.
ChannelInput toggleChannelInput(const LLMChannelView& channel) {
  ChannelInput in;
  in.name = channel.name;
  in.enabled = !channel.enabled;
  return in;
}

std::string toggleChannelAnswer(bool nowEnabled) { return nowEnabled ? "✅ 渠道已启用" : "⏸ 渠道已禁用"; }

std::string testChannelAnswer(const base::Json& result) {
  if (result.is_object()) {
    const auto& ok = base::member(result, "ok");
    // The type is checked before the value is read, so an "ok" that is not a boolean counts as
    // absent. A true "ok" wins even if "error" is set too.
    if (ok.is_boolean() && ok.get<bool>()) return "✅ 渠道测试通过";
    const auto& err = base::member(result, "error");
    if (err.is_string() && !err.get_ref<const std::string&>().empty()) {
      return std::string(kTestFailed) + err.get<std::string>();
    }
  }
  // Reached when the result reports neither success nor an error text, so the answer says only
  // that the test has finished.
  return "✅ 渠道测试完成";
}

syncAnswer syncChannelAnswer(const base::Json& result) {
  // A missing, non-numeric or zero count goes to the general answer below, which asks for a
  // redraw. With 3 discovered models the flag is false and handleSyncChannel leaves the panel as
  // it is.
  if (auto n = base::asNumber(base::member(result, "discovered_models")); n && *n > 0) {
    return {fmt::format("✅ 发现 {} 个模型", base::formatFloatV(*n)), false};
  }
  return {"✅ 模型同步完成", true};
}

}  // namespace telegram
