#include "telegram/plugin.h"

#include "telegram/download.h"

namespace telegram {

Plugin::Plugin() : log(base::processLogger().with({{"component", "plugin.telegram-bot"}, {"mode", "external"}})),
                   streaming(std::make_unique<streamingState>()) {}

Plugin::~Plugin() = default;

apiSnapshot Plugin::snapshot() const {
  std::lock_guard lk(mu);
  return {cfg, client};
}

base::Logger Plugin::logger() const {
  std::lock_guard lk(mu);
  return log;
}

std::string Plugin::botUsernameCopy() const {
  std::lock_guard lk(mu);
  return botUsername;
}

base::Error Plugin::OnLoad(const base::Ctx&, const Json& config) {
  // Running typing loops keep their own states; the registry starts anew.
  // Replaced before `mu` is taken: the two locks are never nested.
  {
    std::lock_guard tl(typingMu);
    typingStops.clear();
  }
  std::lock_guard lk(mu);
  log = base::processLogger().with({{"component", "plugin.telegram-bot"}, {"mode", "external"}});
  runtimeConfig next = parseRuntimeConfig(config);
  if (next.botToken.empty()) {
    log.warn("telegram.config_degraded", {{"err", "bot_token is empty; plugin stays loaded but idle"}});
  }
  cfg = std::move(next);
  client = newHTTPClient(cfg.proxyURL);
  log.info("telegram.loaded", {{"api_base", cfg.apiBase}, {"download_dir", cfg.downloadDir}});
  return {};
}

void Plugin::rebuildHTTPClient(const std::string& reason) {
  HttpClientPtr old;
  base::Logger l;
  {
    std::lock_guard lk(mu);
    old = client;
    client = newHTTPClient(cfg.proxyURL);
    l = log;
  }
  if (old) old->closeIdleConnections();
  l.warn("telegram.http_client_rebuilt", {{"reason", reason}});
}

std::vector<pluginsdk::ToolDef> Plugin::GetTools() { return {telegramDownloadToolDef()}; }

pluginsdk::ToolOutcome Plugin::Execute(const base::Ctx& ctx, const std::string& name, const Json& args) {
  auto snap = snapshot();
  return {executeTool(ctx, snap.cfg, snap.client, name, args), {}};
}

}  // namespace telegram
