// The live run: the plugin talks to the real Telegram Bot API (or the one
// named by TELEGRAM_API_BASE, optionally through TELEGRAM_PROXY_URL) and the
// echo agent answers whoever writes to the bot, until Ctrl-C.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "demo_world.h"
#include "modes.h"
#include "session.h"

namespace hostsim {
namespace {

using namespace std::chrono_literals;
using base::Json;

// An unset variable and one holding only blanks both come back as an empty string, so callers need
// just one test, empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::trimSpace(v) : "";
}

// A TMPDIR that is set but empty counts as unset. With TMPDIR=/var/tmp the result is
// /var/tmp/hostsim-downloads.
std::string defaultDownloadDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/hostsim-downloads";
}

}  // namespace

int runLive(const Options& options, const std::string& token, const StopSignal& stop) {
  Transcript out(stdout, options.ansi, true);
  Json config = {{"bot_token", token},
                 {"download_dir", options.downloadDir.empty() ? defaultDownloadDir() : options.downloadDir}};
  std::string apiBase = env("TELEGRAM_API_BASE"), proxy = env("TELEGRAM_PROXY_URL");
  // The two optional keys are left out of the configuration when their variables are empty, rather
  // than passed as empty strings.
  if (!apiBase.empty()) config["api_base"] = apiBase;
  if (!proxy.empty()) config["proxy_url"] = proxy;
  out.line("hostsim live: Telegram Bot API at " + (apiBase.empty() ? std::string("https://api.telegram.org") : apiBase) +
           (proxy.empty() ? "" : " through a proxy") + ", downloads in " + base::toString(config["download_dir"]));
  out.line("plugin: " + options.plugin);

  auto world = demoWorld();
  Session session(out, *world, options.verbose);
  PluginProcess::Options process;
  process.binary = options.plugin;
  // "-" is a marker and not a file name: it turns the log file off and echoAll on.
  process.logFile = options.pluginLog == "-" ? "" : options.pluginLog;
  process.echoAll = options.pluginLog == "-";
  if (auto err = session.start(process, config)) {
    out.line("✗ " + err.message());
    // Stopping comes before printing, so that warnings the plugin logs while it shuts down can
    // still be among those listed.
    session.stop();
    session.printProblems();
    return 1;
  }
  out.line("Ready: write to your bot in Telegram; the echo agent answers every message. Ctrl-C stops.");
  // A stop request ends the wait at once; the 500 ms only bound how late the plugin's own end is
  // noticed.
  while (!stop.waitFor(500ms) && session.running()) {
  }
  int result = 0;
  if (!session.running() && !stop.requested()) {
    out.line("✗ the plugin ended on its own");
    result = 1;
  }
  int status = session.stop();
  out.line("plugin exit status " + std::to_string(status));
  // The run succeeds only if the plugin stayed up until the stop and exited with 0; a killed
  // plugin has status -1, which gives 1.
  return status == 0 ? result : 1;
}

}  // namespace hostsim
