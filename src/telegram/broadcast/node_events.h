// The handler of the host's "chain.node.appended" events: tool calls and
// results go to the tool broadcast, "system" and "summary" nodes to their
// notices, and every node of a chain then adjusts the typing indicators of
// the chats that follow that chain.
//
// Thread-safety: called on the one task of the node subscription, events in
// arrival order. Malformed event data is ignored member by member; nothing
// here throws.
#pragma once

#include "base/json.h"
#include "telegram/plugin.h"

namespace telegram {

// Handles one event's data; an event without a "chain_id" text is ignored.
void onChainNodeEvent(Plugin& p, const base::Json& data);

}  // namespace telegram
