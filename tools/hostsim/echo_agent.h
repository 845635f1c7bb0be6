// The echo agent that hostsim plays: it answers every perception with one
// transmission to the same chat that repeats the perception's text. Before
// it answers it shows its work the way a real agent's chain does: a thinking
// node, a little reasoning and the answer streamed in pieces, and one
// "search" tool call with its result.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace hostsim {

// The chain a reply to `perception` comes from: the routing hint's target
// chain, else `mainChainID`.
std::string replyChain(const base::Json& perception, std::string_view mainChainID);

// The params of the "transmission.send" that answers `perception`: target
// the perception's chat (and user), one Markdown text part "**echo:** <text>"
// (the message type in brackets when there is no text, and a line naming
// the files the plugin downloaded), metadata "source_chain_id" = `chainID`.
base::Json echoTransmission(const base::Json& perception, std::string_view chainID);

// An event the host publishes while the agent works, after `pause`.
struct AgentEvent {
  std::chrono::milliseconds pause;
  std::string type;  // "brain.llm.stream" or "chain.node.appended"
  base::Json data;
};

// The events of the agent's work on `perception` in chain `chainID`, in
// order: a "thinking" node, two reasoning pieces, the "search" call and its
// result, the answer `answer` in pieces of a few words, and the end of the
// stream ("done").
std::vector<AgentEvent> agentWork(const base::Json& perception, std::string_view chainID, std::string_view answer);

// One line about a perception: type, sender, chat, text, parts, files, hint.
std::string describePerception(const base::Json& perception);

// One line about a transmission's params: chat, chain and text parts.
std::string describeTransmission(const base::Json& params);

}  // namespace hostsim
