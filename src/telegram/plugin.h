// Plugin: the one instance of the Telegram plugin that the SDK drives.
//
// It holds the parsed configuration, the HTTP client and the poll state
// (under `mu`) and one room per subsystem (rooms.h), each with its own lock
// and tables; the lock order of the whole plugin is written in rooms.h.
// Features read the configuration, client, bot name and logger only through
// snapshot(), never by taking `mu` themselves. Rules: shared state is copied
// under its lock and used outside it; no lock is held across a Bot API
// request, a host call or a wait for another task.
//
// The operations are spread over the files of the features that implement
// them: inbound/poll.cc (perception start/stop and the poll loop),
// outbound/send.cc (SendMessage), outbound/download.cc helpers behind
// GetTools/Execute (plugin.cc), unload.cc (OnUnload).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "pluginsdk/plugin.h"
#include "pluginsdk/sdk.h"
#include "telegram/config.h"
#include "telegram/outbound/bot_api.h"
#include "telegram/outbound/flood_hold.h"
#include "telegram/outbound/http_client.h"
#include "telegram/outbound/outbox.h"
#include "telegram/rooms.h"
#include "telegram/topics.h"

namespace telegram {

using base::Json;

class answerQueues;
class updateQueues;
class updateLedger;
class messageGuards;
class albumCollector;
struct statusReactions;

// What a feature needs to talk to Telegram, copied together under `mu`: the
// configuration, the Bot API handle built from it and the current client,
// the bot's own user name (lower case) and the logger.
struct apiSnapshot {
  runtimeConfig cfg;
  botAPI api;
  std::string botUsername;
  base::Logger log;
};

// Owned through a shared_ptr: delayed jobs hold it weakly so that they never
// touch a plugin that is gone.
class Plugin : public pluginsdk::Plugin,
               public pluginsdk::ToolPlugin,
               public pluginsdk::PTPlugin,
               public pluginsdk::AsyncSender,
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

  // pluginsdk::PTPlugin (inbound/poll.cc, outbound/send.cc)
  std::string PlatformName() const override { return "telegram"; }
  pluginsdk::SendOutcome SendMessage(const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                                     const pluginsdk::UnifiedMessage& message) override;
  void SendMessageAsync(const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                        pluginsdk::UnifiedMessage message,
                        std::function<void(pluginsdk::SendOutcome)> done) override;
  base::Error StartPerception(const base::Ctx& ctx, pluginsdk::EmitFunc emit) override;
  base::Error StopPerception(const base::Ctx& ctx) override;

  // The configuration, Bot API handle, bot name and logger, copied together
  // under `mu`.
  apiSnapshot snapshot() const;
  // True when Bot API calls can be made: a client and a token.
  bool apiReady() const;
  // Moves the poll offset up to `next`; a lower value (from a poll task that
  // a slow stop left behind) is ignored. The offset never goes down.
  void raiseOffset(int64_t next);
  // Replaces the HTTP client with a new one built from the current proxy
  // setting; logs the reason.
  void rebuildHTTPClient(const std::string& reason);

  // Set once after construction, before serving.
  std::shared_ptr<pluginsdk::SDK> sdk;

  mutable std::mutex mu;  // guards the fields below up to `log`
  runtimeConfig cfg;
  HttpClientPtr client;
  std::atomic<int64_t> offset{0};  // raised only through raiseOffset()
  std::function<void()> cancel;    // ends the poll context
  base::Ctx done;                  // ended by the poll task when it returns
  pluginsdk::EmitFunc emit;
  std::string botUsername;  // lower case
  std::string agentEventSub;
  std::string llmStreamSub;
  base::Logger log;

  messageRegistry messages;          // reply routing: messages the bot sent
  // Reply routing to messages people sent that the bot took as part of an
  // album: kept apart, since only the bot's own messages take reactions.
  messageRegistry received;
  commandStates commands;            // command responses, last searches
  chainSettingCache chainSettings;   // cached chat settings
  typingRegistry typing;             // typing loops
  activityTables activity;           // chat activity, chat-chain bindings
  std::unique_ptr<streamingState> broadcast;  // live broadcasts
  ::telegram::streamCaches streamCaches;       // stream setting, labels, routing, main chain
  floodHolds floods;  // per-chat flood-control holds (leaf lock)
  // Each chat's latest forum topic (leaf lock); every Bot API handle of
  // snapshot() shares it.
  std::shared_ptr<topicMemory> topics = std::make_shared<topicMemory>();
  std::shared_ptr<updateQueues> inbound;  // per-chat update queues (own lock, a leaf)
  // What became of each fetched update; the offset to confirm (own lock, a leaf).
  std::shared_ptr<updateLedger> ledger;
  // Bot senders and unchanged edits (own lock, a leaf).
  std::shared_ptr<messageGuards> guards;
  // Albums still collecting their messages (own lock, a leaf).
  std::shared_ptr<albumCollector> albums;
  // Ends the handling of queued updates (set while perception runs; a stop
  // ends it after its drain).
  base::Ctx handling;
  // Set by StopPerception before its unsubscriptions (which may hang): the
  // events that still come are not handled; cleared by StartPerception.
  std::atomic<bool> eventsStopped{false};
  // Ended when the last StopPerception finished (unset before any): the
  // unload, which runs alongside it, reports its end after it.
  base::Ctx stopFinished;
  // Paces every call into a chat (set at construction, never replaced); its
  // 429 holds are noted in `floods` as well.
  OutboxPtr outbox;
  // Each chat's transmissions waiting for its turn (own lock, a leaf).
  std::shared_ptr<answerQueues> answers;
  // The 👀 marks of the messages the agent works on (own lock, a leaf).
  std::shared_ptr<statusReactions> reactions;
};

}  // namespace telegram
