/*
 * Gives the chain operations fixed answers, apart from the routing key, which is built from the
 * chat id, and truncateRunes, which hands its text back. Operations that can report failure return
 * the error "not implemented", so callers take their error path; the others return an empty, zero
 * or false value or do nothing. No state is kept, so a value that is set is not seen by a later
 * get, and the calls may come in any order.
 */
#include "telegram/chains.h"

namespace telegram {

// The chat id is appended unchanged: chat "-42" gives "telegram:chat:-42".
std::string routingKeyForChat(const std::string& chatID) { return "telegram:chat:" + chatID; }

// The result is an owned copy, so it may outlive the view passed in.
std::string truncateRunes(std::string_view text, size_t) { return std::string(text); }
std::string chainLabel(const ChainState*) { return "未知"; }
boundChain getBoundChainID(Plugin&, const base::Ctx&, const std::string&) { return {}; }
base::Error bindChain(Plugin&, const base::Ctx&, const std::string&, const std::string&) {
  return base::Error("not implemented");
}
base::Error unbindChain(Plugin&, const base::Ctx&, const std::string&) { return base::Error("not implemented"); }
base::Result<std::optional<ChainState>> getChainByID(Plugin&, const base::Ctx&, const std::string&) {
  return base::fail("not implemented");
}
base::Result<bool> isMainChainID(Plugin&, const base::Ctx&, const std::string&) {
  return base::fail("not implemented");
}
bool getAcceptOtherChains(Plugin&, const base::Ctx&, const std::string&) { return false; }
void setAcceptOtherChains(Plugin&, const base::Ctx&, const std::string&, bool) {}
base::Result<std::vector<ChainState>> listMainAndFirstLevelChains(Plugin&, const base::Ctx&) {
  return base::fail("not implemented");
}
base::Result<std::vector<ChainState>> listSubChains(Plugin&, const base::Ctx&, const std::string&) {
  return base::fail("not implemented");
}
void sortChainsByActivity(std::vector<ChainState>&) {}
void setSearchQuery(Plugin&, const std::string&, const std::string&) {}
std::string getSearchQuery(Plugin&, const std::string&) { return {}; }
int effectiveChainPage(size_t, int) { return 0; }
std::string chainListPageText(const std::vector<ChainState>&, const std::string&, int) { return {}; }
base::Json buildChainKeyboard(const std::vector<ChainState>&, const std::string&, int) { return {}; }
void sendChainListPage(Plugin&, const base::Ctx&, const apiSnapshot&, const std::string&,
                       const std::vector<ChainState>&, const std::string&, int, int64_t) {}
void cmdSettingsWithEdit(Plugin&, const base::Ctx&, const apiSnapshot&, const std::string&, int64_t) {}

// The parameter list is written once here, so a use needs only the command's name. Each use
// expands to a whole function definition, which is why no semicolon follows it.
#define STUB_HANDLER(name)                                                                  \
  void name(Plugin&, const base::Ctx&, const apiSnapshot&, const std::string&,              \
            const std::vector<std::string>&) {}
STUB_HANDLER(cmdListChains)
STUB_HANDLER(cmdSubChains)
STUB_HANDLER(cmdCurrentChain)
STUB_HANDLER(cmdSwitchChain)
STUB_HANDLER(cmdSwitchToMain)
STUB_HANDLER(cmdAlias)
STUB_HANDLER(cmdSettings)
STUB_HANDLER(cmdAcceptChains)
STUB_HANDLER(cmdStatus)

}  // namespace telegram
