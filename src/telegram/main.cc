// Process entry: builds the plugin and its SDK and serves the bus on the
// standard streams. Exit status 0 when the input ends after a successful
// hello, or after SIGTERM/SIGINT (which stop the plugin as the end of input
// does); 1 (with the error on standard error) when the hello fails.
#include <cstdio>

#include "base/task.h"
#include "pluginsdk/sdk.h"
#include "telegram/plugin.h"

int main() {
  base::ignoreSigpipe();
  auto plugin = std::make_shared<telegram::Plugin>();
  auto sdk = pluginsdk::SDK::New(plugin);
  // First, so that a stop signal never finds the default action in place.
  if (auto err = pluginsdk::stopOnTerminationSignals(sdk)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
  }
  plugin->sdk = sdk;
  sdk->SetCapsWanted(pluginsdk::telegramCapsWanted());
  auto err = sdk->ServeRW(base::Context::background(), pluginbus::stdioStream());
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    base::exitProcess(1);
  }
  base::exitProcess(0);
}
