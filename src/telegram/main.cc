// Process entry: builds the plugin and its SDK and serves the bus on the
// standard streams. Exit status 0 when the input ends after a successful
// hello, 1 (with the error on standard error) when the hello fails.
#include <cstdio>

#include "base/task.h"
#include "pluginsdk/sdk.h"

namespace {

// Placeholder plugin object until the Telegram plugin takes its place.
class MinimalPlugin : public pluginsdk::Plugin, public pluginsdk::PTPlugin {
 public:
  base::Error OnLoad(const base::Ctx&, const base::Json&) override { return {}; }
  base::Error OnUnload(const base::Ctx&) override { return {}; }
  std::string PluginID() const override { return "telegram-bot"; }
  std::string PlatformName() const override { return "telegram"; }
  pluginsdk::SendOutcome SendMessage(const base::Ctx&, const pluginsdk::TransmissionTarget&,
                                     const pluginsdk::UnifiedMessage&) override {
    return {pluginsdk::SendResult{true, std::nullopt, std::nullopt}, {}};
  }
  base::Error StartPerception(const base::Ctx&, pluginsdk::EmitFunc) override { return {}; }
  base::Error StopPerception(const base::Ctx&) override { return {}; }
};

}  // namespace

int main() {
  base::ignoreSigpipe();
  auto plugin = std::make_shared<MinimalPlugin>();
  auto sdk = pluginsdk::SDK::New(plugin);
  sdk->SetCapsWanted(pluginsdk::telegramCapsWanted());
  auto err = sdk->ServeRW(base::Context::background(), pluginbus::stdioStream());
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    base::exitProcess(1);
  }
  base::exitProcess(0);
}
