#include "telegram/plugin.h"

#include <cstdlib>
#include <utility>

#include "base/secrets.h"
#include "telegram/outbound/download.h"
#include "telegram/outbound/local_file.h"
#include "telegram/broadcast/broadcast_delays.h"
#include "telegram/broadcast/typing.h"
#include "telegram/outbound/answer_queues.h"
#include "telegram/inbound/albums.h"
#include "telegram/inbound/message_guards.h"
#include "telegram/outbound/status_reactions.h"
#include "telegram/inbound/update_ledger.h"
#include "telegram/inbound/update_queues.h"

namespace telegram {

Plugin::Plugin() : log(base::processLogger().with({{"component", "plugin.telegram-bot"}, {"mode", "external"}})),
                   broadcast(std::make_unique<streamingState>()),
                   inbound(std::make_shared<updateQueues>()),
                   ledger(std::make_shared<updateLedger>()),
                   guards(std::make_shared<messageGuards>()),
                   albums(std::make_shared<albumCollector>()),
                   reactions(std::make_shared<statusReactions>()) {
  OutboxOptions opts;
  // The broadcast delays' test-only time scale (broadcast_delays.h) paces the
  // outbox too; 1 in production.
  // TEST-ONLY: TELEGRAM_BOT_TEST_OUTBOX_PACE, a factor in (0, 1], speeds up
  // the pacing for a fake Telegram that has no budgets (the demo). Never set
  // in production.
  static const double pace = [] {
    const char* v = std::getenv("TELEGRAM_BOT_TEST_OUTBOX_PACE");
    double f = v ? std::strtod(v, nullptr) : 1.0;
    return f > 0 && f <= 1 ? f : 1.0;
  }();
  opts.timeScale = [] { return pace * std::chrono::duration<double>(broadcastDelay(std::chrono::seconds(1))).count(); };
  // A hold met by the live broadcast is logged as the broadcast's own.
  opts.onHold = [this](const std::string& chatID, Lane lane, std::chrono::seconds wait) {
    if (chatID.empty()) {
      snapshot().log.warn("telegram.flood_hold", {{"scope", "bot"}, {"retry_after", wait.count()}});
      return;
    }
    if (!floods.hold(chatID, wait)) return;  // already held: logged then
    if (lane == Lane::kLive) {
      snapshot().log.warn("telegram.broadcast_flood_hold", {{"chat_id", chatID}, {"seconds", wait.count()}});
    } else {
      snapshot().log.warn("telegram.flood_hold", {{"chat_id", chatID}, {"retry_after", wait.count()}});
    }
  };
  outbox = std::make_shared<Outbox>(std::move(opts));
  answers = std::make_shared<answerQueues>();
}

Plugin::~Plugin() { outbox->stop(); }

apiSnapshot Plugin::snapshot() const {
  std::lock_guard lk(mu);
  botAPI api{client, cfg.apiBase, cfg.botToken};
  api.outbox = outbox;
  api.topics = topics;
  return {cfg, std::move(api), botUsername, log};
}

bool Plugin::apiReady() const {
  std::lock_guard lk(mu);
  return client != nullptr && !cfg.botToken.empty();
}

void Plugin::raiseOffset(int64_t next) {
  int64_t current = offset.load();
  while (current < next && !offset.compare_exchange_weak(current, next)) {
  }
}

base::Error Plugin::OnLoad(const base::Ctx&, const Json& config) {
  // The registry starts anew, and the loops it held are stopped: once out of
  // the registry nothing could stop them any more. Done before `mu` is
  // taken: the two locks are never nested.
  stopAllTyping(*this);
  // Built before `mu` is taken: a proxy URL makes the client load libcurl.
  base::Logger l = base::processLogger().with({{"component", "plugin.telegram-bot"}, {"mode", "external"}});
  runtimeConfig next = parseRuntimeConfig(config);
  // The token is redacted from every text that leaves the plugin, and
  // uploads are confined to the configured folders, from now on.
  base::registerSecret(next.botToken);
  setLocalFileRoots(next.localFileRoots);
  HttpClientPtr nextClient = newHTTPClient(next.proxyURL);
  if (next.botToken.empty()) {
    l.warn("telegram.config_degraded", {{"err", "bot_token is empty; plugin stays loaded but idle"}});
  }
  for (const auto& root : next.ignoredLocalFileRoots) {
    l.warn("telegram.local_file_root_ignored", {{"root", root}, {"reason", "\"/\" would allow every file"}});
  }
  std::string apiBase = next.apiBase, downloadDir = next.downloadDir;
  {
    std::lock_guard lk(mu);
    log = l;
    cfg = std::move(next);
    client = std::move(nextClient);
  }
  l.info("telegram.loaded", {{"api_base", apiBase}, {"download_dir", downloadDir}});
  return {};
}

void Plugin::rebuildHTTPClient(const std::string& reason) {
  std::string proxyURL;
  {
    std::lock_guard lk(mu);
    proxyURL = cfg.proxyURL;
  }
  // Built outside `mu`; a load that changed the proxy meanwhile has already
  // put in a fresh client of its own.
  HttpClientPtr next = newHTTPClient(proxyURL);
  HttpClientPtr old;
  base::Logger l;
  {
    std::lock_guard lk(mu);
    if (cfg.proxyURL == proxyURL) old = std::exchange(client, std::move(next));
    l = log;
  }
  if (old) old->closeIdleConnections();
  l.warn("telegram.http_client_rebuilt", {{"reason", reason}});
}

std::vector<pluginsdk::ToolDef> Plugin::GetTools() { return {telegramDownloadToolDef()}; }

pluginsdk::ToolOutcome Plugin::Execute(const base::Ctx& ctx, const std::string& name, const Json& args) {
  auto snap = snapshot();
  return {executeTool(ctx, snap.cfg, snap.api, name, args), {}};
}

}  // namespace telegram
