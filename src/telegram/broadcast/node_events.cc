/*
 * Routes a chain node event to the broadcast registered for its type, then hands it to the typing
 * step whatever its type. Both run on the caller's task, broadcast first, so a slow broadcast
 * delays the typing change.
 */
#include "telegram/broadcast/node_events.h"

#include <functional>
#include <map>
#include <string>

#include "telegram/broadcast/system_broadcast.h"
#include "telegram/broadcast/tool_broadcast.h"
#include "telegram/broadcast/typing.h"

namespace telegram {
namespace {

using base::Json;
using NodeBroadcast = std::function<void(Plugin&, const std::string& chainID, const std::string& nodeType, const Json&)>;

// Built once on first use and not changed afterwards. The lambdas only drop the node type, which
// their targets do not take.
const std::map<std::string, NodeBroadcast>& nodeBroadcasts() {
  static const std::map<std::string, NodeBroadcast> table = {
      {"tool_call", broadcastToolEvent},
      {"tool_result", broadcastToolEvent},
      {"system", [](Plugin& p, const std::string& c, const std::string&, const Json& d) { broadcastSystemEvent(p, c, d); }},
      {"summary", [](Plugin& p, const std::string& c, const std::string&, const Json& d) { broadcastSummaryEvent(p, c, d); }},
  };
  return table;
}

using base::stringValue;

}  // namespace

void onChainNodeEvent(Plugin& p, const Json& data) {
  // Ids and types are texts; an event whose chain id is anything else is
  // ignored (no number becomes a chain id).
  std::string chainID = stringValue(base::member(data, "chain_id"));
  if (chainID.empty()) return;
  std::string nodeType = stringValue(base::member(data, "node_type"));
  // A type without an entry is no error; it simply goes on to the typing step.
  if (auto it = nodeBroadcasts().find(nodeType); it != nodeBroadcasts().end()) it->second(p, chainID, nodeType, data);
  typingStepForNode(p, chainID, nodeType, data);
}

}  // namespace telegram
