// Chain binding and the chain commands.
//
// A chat is bound to one of the host's thought chains through the host's
// routing service, keyed by "telegram:chat:<chat id>"; the plugin keeps no
// copy of the binding. This file provides the binding operations, the chain
// lookups and labels that other features reuse, the paged chain list with
// its switch buttons, the per-chat "accept messages of other chains" setting
// (cached in Plugin::chainSettings, stored in host storage
// "chat_settings"), the per-chat last search (Plugin::commands.searchCache under
// searchMu) and the chat command handlers.
//
// Thread-safety: every function may be called from any task. Locks are held
// only to copy or change the caches, never across a host call or a Bot API
// request. Without an SDK object the host operations fail with
// "SDK unavailable".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "pluginsdk/service_records.h"
#include "telegram/plugin.h"
#include "telegram/text/utf8.h"  // truncateRunes, used with the chain labels

namespace telegram {

using pluginsdk::ChainState;

// Chains shown per page of the chain list.
inline constexpr int kChainPageSize = 10;

// "telegram:chat:" + chat id.
std::string routingKeyForChat(const std::string& chatID);

// The one display name of a chain: "未知" for none, "主链" for the main
// chain, else the alias, the purpose (each cut to 40 characters) or the
// first 8 bytes of the id.
std::string chainLabel(const ChainState* chain);
inline std::string chainLabel(const std::optional<ChainState>& chain) {
  return chainLabel(chain ? &*chain : nullptr);
}

// The chat's binding: found only when "routing.resolve" succeeded and said
// so. Any failure reads as unbound.
struct boundChain {
  std::string chainID;
  bool found = false;
  // Found with a non-empty chain id.
  bool bound() const { return found && !chainID.empty(); }
};
boundChain getBoundChainID(Plugin& p, const base::Ctx& ctx, const std::string& chatID);
// The same without waiting: `done` gets the binding once, possibly on the
// bus's read loop (it must not block).
void getBoundChainIDAsync(Plugin& p, const base::Ctx& ctx, const std::string& chatID,
                          std::function<void(boundChain)> done);
[[nodiscard]] base::Error bindChain(Plugin& p, const base::Ctx& ctx, const std::string& chatID,
                                    const std::string& chainID);
[[nodiscard]] base::Error unbindChain(Plugin& p, const base::Ctx& ctx, const std::string& chatID);

// "chain.state.get"; nullopt when the host knows no such chain (empty id).
[[nodiscard]] base::Result<std::optional<ChainState>> getChainByID(Plugin& p, const base::Ctx& ctx,
                                                                   const std::string& chainID);
// True when `chainID` is the main chain's id; false with an error when the
// main chain cannot be had.
[[nodiscard]] base::Result<bool> isMainChainID(Plugin& p, const base::Ctx& ctx, const std::string& chainID);

// The chat's accept setting: from the cache, else from host storage (a
// valid stored boolean is cached). Any failure reads as false, uncached.
bool getAcceptOtherChains(Plugin& p, const base::Ctx& ctx, const std::string& chatID);
// Caches the value, then writes it to host storage (the write's outcome is
// ignored).
void setAcceptOtherChains(Plugin& p, const base::Ctx& ctx, const std::string& chatID, bool value);

// The main chain and its direct children with status active, idle or
// completed, sorted.
[[nodiscard]] base::Result<std::vector<ChainState>> listMainAndFirstLevelChains(Plugin& p, const base::Ctx& ctx);
// The direct children of `parentID` with status active, idle or completed,
// sorted.
[[nodiscard]] base::Result<std::vector<ChainState>> listSubChains(Plugin& p, const base::Ctx& ctx,
                                                                  const std::string& parentID);
// Main chain first, then by status (active, idle, completed, other), then the
// latest activity first.
void sortChainsByActivity(std::vector<ChainState>& chains);

// The chat's last chain search; an empty text removes it.
void setSearchQuery(Plugin& p, const std::string& chatID, const std::string& query);
std::string getSearchQuery(Plugin& p, const std::string& chatID);

// The page actually shown: `page` when it has chains, else 0.
int effectiveChainPage(size_t chainCount, int page);
// The text of a chain list page.
std::string chainListPageText(const std::vector<ChainState>& chains, const std::string& boundChainID, int page);
// One switch button per chain of the page, then the navigation row.
base::Json buildChainKeyboard(const std::vector<ChainState>& chains, const std::string& boundChainID, int page);
// Sends the page as a command response (messageID <= 0) or edits that
// message.
void sendChainListPage(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                       const std::vector<ChainState>& chains, const std::string& boundChainID, int page,
                       int64_t messageID);

// The settings message, sent anew (messageID < 1) or edited in place.
void cmdSettingsWithEdit(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                         int64_t messageID);

// Chat command handlers (the dispatcher's CommandHandler type).
void cmdListChains(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                   const std::vector<std::string>& args);
void cmdSubChains(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                  const std::vector<std::string>& args);
void cmdCurrentChain(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                     const std::vector<std::string>& args);
void cmdSwitchChain(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                    const std::vector<std::string>& args);
void cmdSwitchToMain(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                     const std::vector<std::string>& args);
void cmdAlias(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
              const std::vector<std::string>& args);
void cmdSettings(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                 const std::vector<std::string>& args);
void cmdAcceptChains(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                     const std::vector<std::string>& args);
void cmdStatus(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
               const std::vector<std::string>& args);

}  // namespace telegram
