// Plugin: the one instance of the Telegram plugin that the SDK drives.
//
// It holds the parsed configuration and the HTTP client (under `mu`), the
// poll task's state and the per-chat tables of the features, each behind a
// lock of its own (named beside each field). Rules: shared state is copied
// under its lock and used outside it; no lock is held across a Bot API
// request, a host call or a wait for another task. `mu` is never held while
// another of the plugin's locks is taken.
//
// The operations are spread over the files of the features that implement
// them: poll.cc (perception start/stop and the poll loop), send.cc
// (SendMessage), download.cc helpers behind GetTools/Execute (plugin.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/log.h"
#include "pluginsdk/plugin.h"
#include "pluginsdk/sdk.h"
#include "telegram/config.h"
#include "telegram/botapi/http_client.h"

namespace telegram {

using base::Json;

// A chat's live command response (auto-delete bookkeeping).
struct chatCommandState {
  int64_t LastResponseMessageID = 0;
  int64_t LastCommandMessageID = 0;  // reserved
  base::Timer deleteTimer;
};

// The in-memory cache of a chat's chain settings.
struct chainBindingState {
  std::string Stage;
  std::string PendingChainID;
  bool AcceptOtherChains = false;
};

// The live-broadcast state: stream entries, sent broadcast messages and tool
// messages, under one lock. Filled in by the broadcast features.
struct streamingState {
  std::mutex mu;
};

struct typingState;

// What a feature needs to talk to Telegram: a consistent copy of the
// configuration and the client, taken together under `mu`.
struct apiSnapshot {
  runtimeConfig cfg;
  HttpClientPtr client;
};

// Owned through a shared_ptr: delayed jobs hold it weakly so that they never
// touch a plugin that is gone.
class Plugin : public pluginsdk::Plugin,
               public pluginsdk::ToolPlugin,
               public pluginsdk::PTPlugin,
               public std::enable_shared_from_this<Plugin> {
 public:
  Plugin();
  ~Plugin() override;

  // pluginsdk::Plugin
  base::Error OnLoad(const base::Ctx& ctx, const Json& config) override;
  base::Error OnUnload(const base::Ctx& ctx) override;
  std::string PluginID() const override { return "telegram-bot"; }

  // pluginsdk::ToolPlugin
  pluginsdk::ToolOutcome Execute(const base::Ctx& ctx, const std::string& name, const Json& args) override;
  std::vector<pluginsdk::ToolDef> GetTools() override;

  // pluginsdk::PTPlugin (poll.cc, send.cc)
  std::string PlatformName() const override { return "telegram"; }
  pluginsdk::SendOutcome SendMessage(const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                                     const pluginsdk::UnifiedMessage& message) override;
  base::Error StartPerception(const base::Ctx& ctx, pluginsdk::EmitFunc emit) override;
  base::Error StopPerception(const base::Ctx& ctx) override;

  // Copies of shared fields, each taken under `mu`.
  apiSnapshot snapshot() const;
  base::Logger logger() const;
  std::string botUsernameCopy() const;
  // Replaces the HTTP client with a new one built from the current proxy
  // setting; logs the reason.
  void rebuildHTTPClient(const std::string& reason);

  // Set once after construction, before serving.
  std::shared_ptr<pluginsdk::SDK> sdk;

  mutable std::mutex mu;  // guards the fields below up to `log`
  runtimeConfig cfg;
  HttpClientPtr client;
  std::atomic<int64_t> offset{0};  // written only by the poll task
  std::function<void()> cancel;    // ends the poll context
  base::Ctx done;                  // ended by the poll task when it returns
  pluginsdk::EmitFunc emit;
  std::string botUsername;  // lower case
  std::string agentEventSub;
  std::string llmStreamSub;
  base::Logger log;

  std::shared_mutex msgMu;
  std::map<std::string, std::string> msgRegistry;  // "chat:message" -> chain id
  std::vector<std::string> msgOrder;               // registration order, for trimming

  std::shared_mutex bindingMu;
  std::map<std::string, chainBindingState> bindingStates;

  std::mutex cmdMu;
  std::map<std::string, std::unique_ptr<chatCommandState>> cmdStates;

  std::mutex searchMu;
  std::map<std::string, std::string> searchCache;

  std::mutex typingMu;
  std::map<std::string, std::shared_ptr<typingState>> typingStops;

  std::unique_ptr<streamingState> streaming;

  std::shared_mutex activityMu;
  std::map<std::string, std::chrono::system_clock::time_point> activity;
  std::map<std::string, std::set<std::string>> chatChainBindings;
};

}  // namespace telegram
