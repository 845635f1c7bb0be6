// botAPI: the one handle through which the plugin reaches the Bot API.
//
// A small value: the HTTP client (shared), the API base URL (no trailing
// "/") and the bot token. Copies are cheap and independent; a copy taken from
// the plugin's snapshot() stays valid after a reload replaces the client
// (the old client lives on while a copy holds it). Never log or print
// `token`.
#pragma once

#include <string>

#include "telegram/botapi/http_client.h"

namespace telegram {

struct botAPI {
  HttpClientPtr client;
  std::string base;   // e.g. "https://api.telegram.org"
  std::string token;  // the bot token; secret

  // True when requests can be made: a client and a token.
  bool ready() const { return client != nullptr && !token.empty(); }
};

}  // namespace telegram
