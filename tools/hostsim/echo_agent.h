// The echo agent that hostsim plays: it answers every perception with one
// transmission to the same chat that repeats the perception's text.
#pragma once

#include <string>
#include <string_view>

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

// One line about a perception: type, sender, chat, text, parts, files, hint.
std::string describePerception(const base::Json& perception);

// One line about a transmission's params: chat, chain and text parts.
std::string describeTransmission(const base::Json& params);

}  // namespace hostsim
