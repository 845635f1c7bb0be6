#include "telegram/routing.h"

#include "telegram/chat/chains.h"

namespace telegram {

std::string messageKey(const std::string& chatID, const std::string& messageID) {
  return chatID + ":" + messageID;
}

void registerMsg(Plugin& p, const std::string& chatID, int64_t messageID,
                 const std::string& chainID) {
  // Delivery bookkeeping relies on this filter: an id text that does not parse arrives as 0, and a
  // message without a source chain brings an empty chainID.
  if (chatID.empty() || messageID <= 0 || chainID.empty()) return;
  p.messages.add(messageKey(chatID, std::to_string(messageID)), chainID);
}

void registerReceived(Plugin& p, const std::string& chatID, int64_t messageID, const std::string& chainID) {
  if (chatID.empty() || messageID <= 0 || chainID.empty()) return;
  p.received.add(messageKey(chatID, std::to_string(messageID)), chainID);
}

std::string lookupMsgChain(Plugin& p, const std::string& chatID, const std::string& messageID) {
  if (chatID.empty() || messageID.empty()) return "";
  return p.messages.lookup(messageKey(chatID, messageID));
}

bool routeReply(Plugin& p, const std::string& chatID, base::Json& record, bool sentOnly) {
  const base::Json& replyTo = base::member(record, "reply_to");
  if (replyTo.is_string() && !replyTo.get_ref<const std::string&>().empty()) {
    std::string replyID = replyTo.get<std::string>();
    std::string chain = lookupMsgChain(p, chatID, replyID);
    if (chain.empty() && !sentOnly && !chatID.empty()) chain = p.received.lookup(messageKey(chatID, replyID));
    if (!chain.empty()) {
      record["routing_hint"] = base::Json{{"target_chain_id", chain}};
      record["reply_context"] = base::Json{{"chain_id", chain}};
      p.snapshot().log.info("telegram.reply_routed",
                      {{"chat_id", chatID}, {"reply_to", replyID}, {"chain_id", chain}});
      return true;
    }
  }
  return false;
}

void setBoundHint(base::Json& record, const boundChain& bound) {
  if (bound.bound()) record["routing_hint"] = base::Json{{"target_chain_id", bound.chainID}};
}

std::optional<std::string> injectRoutingHint(Plugin& p, const base::Ctx& ctx, const std::string& chatID,
                                             base::Json& record) {
  // Writing a string key into a JSON array or string would throw, so non-objects leave first.
  if (!record.is_object() || chatID.empty()) return std::nullopt;
  if (routeReply(p, chatID, record)) return std::nullopt;
  boundChain bound = getBoundChainID(p, ctx, chatID);
  setBoundHint(record, bound);
  // Moved out only after setBoundHint has read it.
  return std::move(bound.chainID);
}

}  // namespace telegram
