// PluginEnv: a Plugin served in this process by a fake host whose chain,
// routing and storage services are a ChainHost model, loaded against a fake
// Bot API (token "123:tok", auto-delete off).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "telegram/chain_host.h"
#include "telegram/plugin.h"

namespace testsupport {

class PluginEnv {
 public:
  explicit PluginEnv(std::function<void(ChainHost&)> setup = nullptr, base::Json extraConfig = base::Json::object()) {
    if (setup) setup(*chains);
    sdk = pluginsdk::SDK::New(plugin);
    plugin->sdk = sdk;
    host = FakeHost::serveSDK(sdk, chains->handlers());
    EXPECT_TRUE(host->waitForRequest("system.hello"));
    base::Json cfg = {{"bot_token", "123:tok"}, {"api_base", bot.baseURL()}, {"download_dir", dir.path()},
                      {"auto_delete_delay_seconds", 0}};
    cfg.update(extraConfig);
    EXPECT_FALSE(plugin->OnLoad(ctx, cfg));
    snap = plugin->snapshot();
  }
  ~PluginEnv() {
    // Clients go before the fake server; the plugin and SDK refer to each
    // other, so the link is cut here.
    snap.api.client.reset();
    std::lock_guard lk(plugin->mu);
    plugin->client.reset();
    plugin->sdk.reset();
  }

  // The text and keyboard of the latest sendMessage.
  std::string lastText() const {
    auto r = bot.last("sendMessage");
    return r ? base::toString(r->params()["text"]) : "";
  }
  base::Json lastKeyboard() const {
    auto r = bot.last("sendMessage");
    return r ? r->params()["reply_markup"] : base::Json();
  }
  // Params of the plugin's calls of a host method, in order.
  std::vector<base::Json> paramsOf(const std::string& method) const {
    std::vector<base::Json> out;
    for (const auto& env : host->requests(method)) out.push_back(env.params.value_or(base::Json()));
    return out;
  }

  TempDir dir;
  FakeBotApi bot;
  std::shared_ptr<ChainHost> chains = ChainHost::make();
  std::shared_ptr<telegram::Plugin> plugin = std::make_shared<telegram::Plugin>();
  std::shared_ptr<pluginsdk::SDK> sdk;
  std::unique_ptr<FakeHost> host;
  telegram::apiSnapshot snap;
  base::Ctx ctx = base::Context::background();
};

}  // namespace testsupport
