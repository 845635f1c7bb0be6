#include "telegram/routing.h"

#include <mutex>
#include <shared_mutex>

#include "telegram/chat/chains.h"

namespace telegram {

std::string messageKey(const std::string& chatID, const std::string& messageID) {
  return chatID + ":" + messageID;
}

void registerMsg(Plugin& p, const std::string& chatID, int64_t messageID,
                 const std::string& chainID) {
  if (chatID.empty() || messageID <= 0 || chainID.empty()) return;
  std::string key = messageKey(chatID, std::to_string(messageID));
  std::unique_lock lk(p.msgMu);
  auto [it, inserted] = p.msgRegistry.insert_or_assign(key, chainID);
  // msgOrder holds the registry's keys in first-registration order, so a
  // trim drops the oldest messages, the ones least likely to get replies.
  if (inserted) p.msgOrder.push_back(std::move(key));
  if (p.msgRegistry.size() <= kMsgRegistryMax) return;
  size_t dropped = 0;
  while (p.msgRegistry.size() > kMsgRegistryKeep && dropped < p.msgOrder.size()) {
    p.msgRegistry.erase(p.msgOrder[dropped++]);
  }
  p.msgOrder.erase(p.msgOrder.begin(), p.msgOrder.begin() + static_cast<ptrdiff_t>(dropped));
}

std::string lookupMsgChain(Plugin& p, const std::string& chatID, const std::string& messageID) {
  if (chatID.empty() || messageID.empty()) return "";
  std::shared_lock lk(p.msgMu);
  auto it = p.msgRegistry.find(messageKey(chatID, messageID));
  return it == p.msgRegistry.end() ? "" : it->second;
}

void injectRoutingHint(Plugin& p, const base::Ctx& ctx, const std::string& chatID,
                       base::Json& record) {
  if (!record.is_object() || chatID.empty()) return;
  const base::Json& replyTo = base::member(record, "reply_to");
  if (replyTo.is_string() && !replyTo.get_ref<const std::string&>().empty()) {
    std::string replyID = replyTo.get<std::string>();
    std::string chain = lookupMsgChain(p, chatID, replyID);
    if (!chain.empty()) {
      record["routing_hint"] = base::Json{{"target_chain_id", chain}};
      record["reply_context"] = base::Json{{"chain_id", chain}};
      p.logger().info("telegram.reply_routed",
                      {{"chat_id", chatID}, {"reply_to", replyID}, {"chain_id", chain}});
      return;
    }
  }
  boundChain bound = getBoundChainID(p, ctx, chatID);
  if (bound.bound()) record["routing_hint"] = base::Json{{"target_chain_id", bound.chainID}};
}

}  // namespace telegram
