/*
 * Answers the chain commands of a chat: which chain it is bound to, lists to choose from, the
 * alias and the settings. Bindings live with the host under a routing key made from the chat id;
 * the accept switch lives in plugin storage with p.chainSettings as a cache in front. A list
 * command fetches and filters chains, then builds text and keyboard from the same list and page,
 * and sends a new response or edits the pressed message. The buttons' callback data leads back to
 * the same functions. Host failures become answer texts or defaults such as unbound or false.
 */
#include "telegram/chat/chains.h"

#include <algorithm>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "pluginsdk/services.h"
#include "telegram/chat/callback_refs.h"
#include "telegram/chat/commands.h"
#include "telegram/chat/sdk_unavailable.h"
#include "telegram/text/utf8.h"

namespace telegram {
namespace {

// A lookup's answer as a binding: any failure reads as unbound.
boundChain boundOf(base::Result<pluginsdk::RoutingResolveResult> r) {
  // Callers can't tell a failed lookup from a chat that was never bound; the settings and status
  // texts show the main chain for both.
  if (!r || !r->found) return {};
  return {std::move(r->chainID), true};
}

constexpr size_t kLabelMaxRunes = 40;
constexpr size_t kButtonMaxRunes = 60;
// Stored settings are found by this namespace, the chat id and the key below, so changing either
// name makes existing choices read as unset.
constexpr const char* kSettingsNamespace = "chat_settings";
constexpr const char* kAcceptKey = "accept_other_chains";
constexpr const char* kMainChainText = "主链（默认）";

// A chain with another status is left out of the main and sub-chain lists, even the main chain
// itself.
bool isListedStatus(const std::string& status) {
  return status == "active" || status == "idle" || status == "completed";
}

// Lower ranks sort first. An unlisted status gets 3, so a list that was not filtered by status
// still has a defined order.
int statusRank(const std::string& status) {
  if (status == "active") return 0;
  if (status == "idle") return 1;
  if (status == "completed") return 2;
  return 3;
}

// Returns a reference into `c`, which must outlive its use. A chain without an update time counts
// as last active when it was created.
const std::string& lastActivity(const ChainState& c) { return c.updatedAt.empty() ? c.createdAt : c.updatedAt; }

// Starts at index `from`, which lets callers skip the subcommand: {"direct", "my", "chain"} from 1
// gives "my chain". A `from` past the end gives an empty text.
std::string joinWords(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The slice [first, last) of the chains shown on `page`.
std::pair<size_t, size_t> pageBounds(size_t count, int page) {
  // The page is corrected first, so `first` never passes `count`. If a page held 5 chains, page 2
  // of 12 would be [10, 12): the minimum cuts the last page short. An empty list gives [0, 0).
  size_t first = static_cast<size_t>(effectiveChainPage(count, page)) * kChainPageSize;
  return {first, std::min(count, first + kChainPageSize)};
}

int pageCount(size_t count) {
  // Rounds up so that a partly filled page counts, and gives an empty list one page, so the
  // heading reads 1/1 and not 1/0.
  return std::max<int>(1, static_cast<int>((count + kChainPageSize - 1) / kChainPageSize));
}

// The chat's chain as shown in settings and status: its label when the chat
// is bound and the chain is found, else the main chain text.
std::string boundChainText(Plugin& p, const base::Ctx& ctx, const std::string& chatID) {
  auto bound = getBoundChainID(p, ctx, chatID);
  if (!bound.bound()) return kMainChainText;
  auto chain = getChainByID(p, ctx, bound.chainID);
  if (!chain || !chain->has_value()) return kMainChainText;
  return chainLabel(**chain);
}

// The main chain's id; empty when it cannot be had.
std::string mainChainID(Plugin& p, const base::Ctx& ctx) {
  // No SDK, a failed request and a chain without an id all come out as the empty text, so callers
  // need a single test.
  if (!p.sdk) return "";
  auto main = pluginsdk::GetMainChain(*p.sdk, ctx);
  return main ? main->id : "";
}

const char* onOff(bool v, const char* on, const char* off) { return v ? on : off; }

// Drops the send result and returns void, which lets the void commands answer and leave in one
// `return respond(...)`.
void respond(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
             const std::string& text, const base::Json& keyboard = nullptr) {
  (void)sendCmdResponse(p, ctx, snap, chatID, text, keyboard);
}

std::string settingsText(const std::string& chainText, bool accept) {
  return fmt::format(
      "⚙️ **当前设置**\n\n🔗 绑定思维链: {}\n📨 接受其他链消息: {}\n\n使用 /accept_chains on|off 切换是否接受其他链消息",
      chainText, onOff(accept, "开启", "关闭"));
}

base::Json settingsKeyboard(bool accept) {
  // The first button names the state a press will bring about, not the present one: while other
  // chains are accepted it shows "关闭". The text above the buttons shows the present state.
  return buildInlineKeyboard({
      {{accept ? "❌ 接受其他链消息: 关闭" : "✅ 接受其他链消息: 开启", "toggle_accept_chains"}},
      {{"🔄 切换链", "switch_list"}},
  });
}

// Answers of "/accept_chains <word>": the value set, or nullopt for a word
// that is neither on nor off.
std::optional<bool> parseOnOff(const std::string& arg) {
  static const std::vector<std::pair<const char*, bool>> words = {
      {"on", true}, {"1", true}, {"yes", true}, {"true", true},
      {"off", false}, {"0", false}, {"no", false}, {"false", false},
  };
  // Case and surrounding blanks don't matter, so " ON " is read as "on".
  std::string w = base::toLower(base::trimSpace(arg));
  for (const auto& [word, value] : words) {
    if (w == word) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string routingKeyForChat(const std::string& chatID) { return "telegram:chat:" + chatID; }

// The first that applies wins: no chain, main chain, alias, purpose, id. The main chain is thus
// never shown by an alias. An empty alias or purpose counts as absent and falls through to the
// next.
std::string chainLabel(const ChainState* chain) {
  if (chain == nullptr) return "未知";
  if (chain->isMain) return "主链";
  if (chain->alias && !chain->alias->empty()) return truncateRunes(*chain->alias, kLabelMaxRunes);
  if (chain->purpose && !chain->purpose->empty()) return truncateRunes(*chain->purpose, kLabelMaxRunes);
  // Counts bytes, not runes; an id shorter than 8 bytes is used whole.
  return chain->id.substr(0, 8);
}

boundChain getBoundChainID(Plugin& p, const base::Ctx& ctx, const std::string& chatID) {
  if (!p.sdk) return {};
  return boundOf(pluginsdk::ResolveRouting(*p.sdk, ctx, routingKeyForChat(chatID)));
}

void getBoundChainIDAsync(Plugin& p, const base::Ctx& ctx, const std::string& chatID,
                          std::function<void(boundChain)> done) {
  // Without an SDK `done` runs before this function returns, so the caller must not hold a lock
  // that `done` takes.
  if (!p.sdk) return done({});
  pluginsdk::ResolveRoutingAsync(*p.sdk, ctx, routingKeyForChat(chatID),
                                 [done = std::move(done)](base::Result<pluginsdk::RoutingResolveResult> r) {
                                   // The callback is moved into the closure, so it doesn't depend
                                   // on this function's parameters still being alive when the
                                   // answer arrives.
                                   done(boundOf(std::move(r)));
                                 });
}

// An empty error means success, which is what `if (auto err = bindChain(...))` relies on. Whether
// the chain exists is not checked here; cmdSwitchChain and the switch button look it up first.
base::Error bindChain(Plugin& p, const base::Ctx& ctx, const std::string& chatID, const std::string& chainID) {
  if (!p.sdk) return errNoSDK();
  auto r = pluginsdk::BindRouting(*p.sdk, ctx, routingKeyForChat(chatID), chainID);
  return r ? base::Error() : r.error();
}

base::Error unbindChain(Plugin& p, const base::Ctx& ctx, const std::string& chatID) {
  if (!p.sdk) return errNoSDK();
  auto r = pluginsdk::UnbindRouting(*p.sdk, ctx, routingKeyForChat(chatID), "");
  return r ? base::Error() : r.error();
}

// There are three outcomes: an error when the lookup failed, nullopt when the host answered with a
// chain without an id, and otherwise the chain. Callers must test both the result and the optional
// before they dereference.
base::Result<std::optional<ChainState>> getChainByID(Plugin& p, const base::Ctx& ctx, const std::string& chainID) {
  if (!p.sdk) return base::fail(errNoSDK());
  auto r = pluginsdk::GetChainState(*p.sdk, ctx, chainID);
  if (!r) return base::fail(r.error());
  if (r->id.empty()) return std::optional<ChainState>();
  return std::optional<ChainState>(std::move(*r));
}

base::Result<bool> isMainChainID(Plugin& p, const base::Ctx& ctx, const std::string& chainID) {
  if (!p.sdk) return base::fail(errNoSDK());
  auto main = pluginsdk::GetMainChain(*p.sdk, ctx);
  if (!main) return base::fail(main.error());
  // An unknown main chain is an error, not false; otherwise a caller would take the real main
  // chain for an ordinary one.
  if (main->id.empty()) return base::fail("main chain not found");
  return main->id == chainID;
}

// The cached value wins, then storage, then false. The false returned for a failed read, a missing
// entry or a malformed value is not cached, so the next call asks storage again.
bool getAcceptOtherChains(Plugin& p, const base::Ctx& ctx, const std::string& chatID) {
  if (auto cached = p.chainSettings.acceptOtherChains(chatID)) return *cached;
  if (!p.sdk) return false;
  auto r = pluginsdk::GetPluginStorage(*p.sdk, ctx, kSettingsNamespace, chatID);
  if (!r || !r->found || !r->entry) return false;
  const auto& stored = base::member(r->entry->value, kAcceptKey);
  // Only a JSON boolean counts: a stored "true" or 1 reads as false.
  if (!r->entry->value.is_object() || !stored.is_boolean()) return false;
  // A change made while storage was read wins over the stored value.
  return p.chainSettings.cacheAcceptOtherChains(chatID, stored.get<bool>());
}

void setAcceptOtherChains(Plugin& p, const base::Ctx& ctx, const std::string& chatID, bool value) {
  // The cache is set before the storage write, so a read that follows, such as the settings page
  // redrawn after a toggle, shows the new value without waiting on storage. Without an SDK, or
  // when the write fails, the choice holds in memory only.
  p.chainSettings.setAcceptOtherChains(chatID, value);
  if (!p.sdk) return;
  base::OJson stored = {{kAcceptKey, value}};
  (void)pluginsdk::PutPluginStorage(*p.sdk, ctx, kSettingsNamespace, chatID, stored);
}

void sortChainsByActivity(std::vector<ChainState>& chains) {
  // false sorts before true, so `!c.isMain` puts the main chain first; the status rank decides
  // next.
  auto key = [](const ChainState& c) { return std::make_tuple(!c.isMain, statusRank(c.status)); };
  std::stable_sort(chains.begin(), chains.end(), [&](const ChainState& a, const ChainState& b) {
    auto ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    // The times are compared as text, the greater one first. This matters only within one rank: an
    // active chain precedes an idle one that was updated later. Equal times keep the order of the
    // input, since the sort is stable.
    return lastActivity(a) > lastActivity(b);
  });
}

base::Result<std::vector<ChainState>> listMainAndFirstLevelChains(Plugin& p, const base::Ctx& ctx) {
  if (!p.sdk) return base::fail(errNoSDK());
  auto all = pluginsdk::ListChains(*p.sdk, ctx, "");
  if (!all) return base::fail(all.error());
  std::string mainID = mainChainID(p, ctx);
  // Without the main chain's id its children can't be recognized, so the whole list fails instead
  // of coming back with them left out.
  if (mainID.empty()) return base::fail("main chain not found");
  std::vector<ChainState> out;
  for (auto& c : *all) {
    // Grandchildren are excluded: a chain needs the main flag or the main chain as its direct
    // parent.
    bool mainOrChild = c.isMain || (c.parentChainID && *c.parentChainID == mainID);
    if (isListedStatus(c.status) && mainOrChild) out.push_back(std::move(c));
  }
  sortChainsByActivity(out);
  return out;
}

// The parent itself is not in the result. An unknown parent id gives an empty list, not an error.
base::Result<std::vector<ChainState>> listSubChains(Plugin& p, const base::Ctx& ctx, const std::string& parentID) {
  if (!p.sdk) return base::fail(errNoSDK());
  auto all = pluginsdk::ListChains(*p.sdk, ctx, "");
  if (!all) return base::fail(all.error());
  std::vector<ChainState> out;
  for (auto& c : *all) {
    if (isListedStatus(c.status) && c.parentChainID && *c.parentChainID == parentID) out.push_back(std::move(c));
  }
  sortChainsByActivity(out);
  return out;
}

void setSearchQuery(Plugin& p, const std::string& chatID, const std::string& query) {
  // The query is kept per chat so that a page button can repeat the search; its own data carries
  // only the page number. An empty query means no search.
  p.commands.setSearch(chatID, query);
}

std::string getSearchQuery(Plugin& p, const std::string& chatID) {
  return p.commands.search(chatID);
}

int effectiveChainPage(size_t chainCount, int page) {
  // A negative page (from a forged button) would index before the list.
  if (page < 0) return 0;
  // Widening to 64 bits keeps a page near INT_MAX from overflowing the product. A page past the
  // end, say from an old button after the list shrank, falls back to 0, as does any page of an
  // empty list.
  return static_cast<uint64_t>(page) * kChainPageSize < chainCount ? page : 0;
}

std::string chainListPageText(const std::vector<ChainState>& chains, const std::string& boundChainID, int page) {
  // The heading uses the corrected page, so its number agrees with the slice listed below it.
  int shown = effectiveChainPage(chains.size(), page);
  auto [first, last] = pageBounds(chains.size(), page);
  std::string text = fmt::format("🧠 **思维链列表** (第 {}/{} 页，共 {} 条)\n\n", shown + 1, pageCount(chains.size()),
                                 chains.size());
  for (size_t i = first; i < last; ++i) {
    const auto& c = chains[i];
    // The node count is left out for the main chain and for chains with no nodes.
    std::string nodes = !c.isMain && c.nodeCount > 0 ? fmt::format(" ({}节点)", c.nodeCount) : "";
    text += fmt::format("{}{} {}{}\n", c.id == boundChainID ? "→ " : "  ", c.status == "completed" ? "⚪" : "🟢",
                        chainLabel(&c), nodes);
  }
  return text + "\n💡 点击下方按钮切换思维链";
}

base::Json buildChainKeyboard(const std::vector<ChainState>& chains, const std::string& boundChainID, int page) {
  // Must be given the same list, bound id and page as chainListPageText, or the buttons won't
  // match the lines above them.
  int shown = effectiveChainPage(chains.size(), page);
  auto [first, last] = pageBounds(chains.size(), page);
  std::vector<std::vector<keyboardButton>> rows;
  for (size_t i = first; i < last; ++i) {
    const auto& c = chains[i];
    std::string text = (c.id == boundChainID ? "✅ " : "") + chainLabel(&c);
    // "switch:" takes 7 of the 64 bytes allowed, so an id of up to 57 bytes goes in as it is and a
    // longer one is replaced by a reference.
    rows.push_back({{truncateRunes(text, kButtonMaxRunes), callbackDataFor("switch:", c.id)}});
  }
  int pages = pageCount(chains.size());
  // With two or more pages at least one of the two buttons applies, so the row is never empty. The
  // buttons don't wrap around: the first page has no previous and the last no next.
  if (pages > 1) {
    std::vector<keyboardButton> nav;
    if (shown > 0) nav.push_back({"⬅️ 上一页", fmt::format("chain_page:{}", shown - 1)});
    if (shown < pages - 1) nav.push_back({"➡️ 下一页", fmt::format("chain_page:{}", shown + 1)});
    rows.push_back(std::move(nav));
  }
  return buildInlineKeyboard(rows);
}

void sendChainListPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                       const std::vector<ChainState>& chains, const std::string& boundChainID, int page,
                       int64_t messageID) {
  std::string text = chainListPageText(chains, boundChainID, page);
  base::Json keyboard = buildChainKeyboard(chains, boundChainID, page);
  // Without a pressed message there is nothing to edit, so the page goes out as a new command
  // response.
  if (messageID <= 0) {
    respond(p, ctx, snap, chatID, text, keyboard);
  } else {
    editMessageText(p, ctx, snap, chatID, messageID, text, keyboard);
  }
}

void cmdListChains(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                   const std::vector<std::string>& args) {
  // "query" without a search word doesn't match and falls through to the plain list.
  if (args.size() >= 2 && base::toLower(args[0]) == "query") {
    std::string query = joinWords(args, 1);
    if (!p.sdk) return respond(p, ctx, snap, chatID, "❌ 搜索思维链失败: " + errNoSDK().message());
    auto found = pluginsdk::SearchChains(*p.sdk, ctx, query, "");
    if (!found) return respond(p, ctx, snap, chatID, "❌ 搜索思维链失败: " + found.error().message());
    if (found->empty()) return respond(p, ctx, snap, chatID, "📭 没有匹配「" + query + "」的思维链");
    // Stored only once the search has found something, so a failed or empty search leaves the
    // earlier query in place.
    setSearchQuery(p, chatID, query);
    return sendChainListPage(p, ctx, snap, chatID, *found, getBoundChainID(p, ctx, chatID).chainID, 0, 0);
  }
  // A plain list forgets the search; otherwise its page buttons would page through the old search
  // results.
  setSearchQuery(p, chatID, "");
  auto chains = listMainAndFirstLevelChains(p, ctx);
  if (!chains) return respond(p, ctx, snap, chatID, "❌ 获取思维链列表失败: " + chains.error().message());
  if (chains->empty()) return respond(p, ctx, snap, chatID, "📭 当前没有活跃的思维链");
  sendChainListPage(p, ctx, snap, chatID, *chains, getBoundChainID(p, ctx, chatID).chainID, 0, 0);
}

void cmdSubChains(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                  const std::vector<std::string>&) {
  std::string parent = getBoundChainID(p, ctx, chatID).chainID;
  // An unbound chat follows the main chain, so its sub-chains are those of the main chain.
  if (parent.empty()) parent = mainChainID(p, ctx);
  if (parent.empty()) return respond(p, ctx, snap, chatID, "❌ 无法获取主链信息");
  auto chains = listSubChains(p, ctx, parent);
  if (!chains) return respond(p, ctx, snap, chatID, "❌ 获取子链列表失败: " + chains.error().message());
  if (chains->empty()) return respond(p, ctx, snap, chatID, "📭 当前链没有子链");
  // The bound id is passed as empty because the bound chain is the parent here and not in the
  // list, so no line gets a mark.
  sendChainListPage(p, ctx, snap, chatID, *chains, "", 0, 0);
}

void cmdCurrentChain(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                     const std::vector<std::string>&) {
  auto bound = getBoundChainID(p, ctx, chatID);
  if (!bound.bound()) return respond(p, ctx, snap, chatID, "🔗 当前绑定: **主链**（默认）");
  auto chain = getChainByID(p, ctx, bound.chainID);
  // A failed lookup and a bound chain that no longer exists get the same answer; the binding
  // itself is left as it is.
  if (!chain || !chain->has_value()) return respond(p, ctx, snap, chatID, "🔗 当前绑定: 主链（默认）");
  const ChainState& c = **chain;
  respond(p, ctx, snap, chatID, fmt::format("🔗 当前绑定: {}\n状态: {}\n节点数: {}", chainLabel(&c), c.status, c.nodeCount));
}

void cmdSwitchChain(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                    const std::vector<std::string>& args) {
  // The empty argument list makes this a plain list, which also clears the remembered search.
  if (args.empty()) return cmdListChains(p, ctx, snap, chatID, {});
  const std::string& id = args[0];
  // Looked up before binding, so a mistyped id leaves the chat's present binding untouched.
  auto chain = getChainByID(p, ctx, id);
  if (!chain || !chain->has_value()) return respond(p, ctx, snap, chatID, "❌ 思维链不存在: " + id);
  if (auto err = bindChain(p, ctx, chatID, id)) return respond(p, ctx, snap, chatID, "❌ 绑定失败: " + err.message());
  respond(p, ctx, snap, chatID, "✅ 已切换到: " + chainLabel(*chain));
}

void cmdSwitchToMain(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                     const std::vector<std::string>&) {
  (void)unbindChain(p, ctx, chatID);
  respond(p, ctx, snap, chatID, "✅ 已切换回 **主链**");
}

void cmdAlias(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
              const std::vector<std::string>& args) {
  if (args.empty()) return respond(p, ctx, snap, chatID, "用法:\n/alias direct <名称> — 直接设置别名");
  auto bound = getBoundChainID(p, ctx, chatID);
  // Comes before the check of the subcommand, so an unbound chat gets this answer even for an
  // unknown subcommand.
  if (!bound.bound()) return respond(p, ctx, snap, chatID, "❌ 当前绑定的是主链，主链不需要别名");
  if (base::toLower(args[0]) != "direct") {
    return respond(p, ctx, snap, chatID, "❌ 未知子命令。用法: /alias direct <名称>");
  }
  if (args.size() < 2) return respond(p, ctx, snap, chatID, "❌ 用法: /alias direct <名称>");
  if (!p.sdk) return respond(p, ctx, snap, chatID, "❌ SDK 不可用");
  std::string name = joinWords(args, 1);
  if (auto err = pluginsdk::SetChainAlias(*p.sdk, ctx, bound.chainID, name)) {
    return respond(p, ctx, snap, chatID, "❌ 设置别名失败: " + err.message());
  }
  respond(p, ctx, snap, chatID, "✅ 已设置别名: " + name);
}

void cmdSettingsWithEdit(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                         int64_t messageID) {
  // Both values are read afresh on each call, so a toggle must store its change before calling
  // this to redraw the panel.
  std::string chainText = boundChainText(p, ctx, chatID);
  bool accept = getAcceptOtherChains(p, ctx, chatID);
  std::string text = settingsText(chainText, accept);
  base::Json keyboard = settingsKeyboard(accept);
  if (messageID < 1) {
    respond(p, ctx, snap, chatID, text, keyboard);
  } else {
    editMessageText(p, ctx, snap, chatID, messageID, text, keyboard);
  }
}

void cmdSettings(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                 const std::vector<std::string>&) {
  cmdSettingsWithEdit(p, ctx, snap, chatID, 0);
}

void cmdAcceptChains(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                     const std::vector<std::string>& args) {
  if (args.empty()) {
    bool accept = getAcceptOtherChains(p, ctx, chatID);
    return respond(p, ctx, snap, chatID,
                   fmt::format("当前状态: 接受其他链消息 = {}\n\n使用 /accept_chains on 或 /accept_chains off",
                               onOff(accept, "on", "off")));
  }
  // Only the first word is looked at. A word that is neither on nor off changes nothing and gets
  // the usage text.
  auto value = parseOnOff(args[0]);
  if (!value) return respond(p, ctx, snap, chatID, "❌ 用法: /accept_chains on 或 /accept_chains off");
  setAcceptOtherChains(p, ctx, chatID, *value);
  respond(p, ctx, snap, chatID, *value ? "✅ 已开启：接受其他链发送的消息" : "❌ 已关闭：不再接受其他链发送的消息");
}

void cmdStatus(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
               const std::vector<std::string>&) {
  std::string chainText = boundChainText(p, ctx, chatID);
  bool accept = getAcceptOtherChains(p, ctx, chatID);
  // The plugin state is a fixed text: a plugin that can answer is running.
  respond(p, ctx, snap, chatID,
          fmt::format("📊 **运行状态**\n\n🔗 绑定思维链: {}\n📨 接受其他链消息: {}\n🟢 插件状态: 运行中", chainText,
                      onOff(accept, "开启", "关闭")));
}

// The dispatcher stores these as CommandHandler.
static_assert(std::is_same_v<decltype(&cmdListChains), CommandHandler>);

}  // namespace telegram
