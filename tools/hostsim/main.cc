// hostsim: a small agent host for the telegram-bot plugin. Without
// TELEGRAM_BOT_TOKEN it plays Telegram too and prints the transcript of a
// short conversation with the echo agent; with it, it connects the plugin to
// the real Bot API until Ctrl-C.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/task.h"
#include "modes.h"
#include "stop_signal.h"

namespace {

namespace fs = std::filesystem;

// Goes to standard output for --help and to standard error after a usage error. The 3 shown for
// --auto-delete repeats the default of Options::autoDelete, so change both together.
constexpr const char* kUsage =
    "usage: hostsim [options]\n"
    "\n"
    "Runs the telegram-bot plugin under a small in-memory host whose agent echoes\n"
    "every message. Without TELEGRAM_BOT_TOKEN it also plays Telegram and prints the\n"
    "transcript of a short conversation; with it, it talks to the real Bot API\n"
    "(TELEGRAM_API_BASE and TELEGRAM_PROXY_URL optional) until Ctrl-C.\n"
    "\n"
    "  --plugin PATH        the plugin binary (default: found in the build tree)\n"
    "  --demo               play the demo even when TELEGRAM_BOT_TOKEN is set\n"
    "  --verbose, -v        note every host call, button data and raw HTML\n"
    "  --plugin-log PATH    write the plugin's log to PATH ('-': all of it to stderr)\n"
    "  --download-dir DIR   where the plugin stores downloaded media\n"
    "  --auto-delete SECS   demo: seconds before command answers delete themselves (3)\n"
    "  --keep               demo: keep the work directory (log, downloads)\n"
    "  --forum              demo: go on in the topics of a forum group\n"
    "  --drafts             demo: stream answers into the private chat as drafts (\"stream_transport\": \"draft\")\n";

// The plugin next to this program in the build tree, else where the build
// put it.
std::string findPlugin() {
  // The search starts from the running program's own path, not the working directory, so hostsim
  // can be started from anywhere. With the program in /b/tools/hostsim, the second candidate is
  // /b/tools/hostsim/../../src/telegram/telegram-bot, which comes back as
  // /b/src/telegram/telegram-bot. A candidate counts only if this user may execute it; when
  // neither does, or the link cannot be read, the path compiled in is returned.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path dir = self.parent_path();
    for (const fs::path& p : {dir / "telegram-bot", dir / "../../src/telegram/telegram-bot"}) {
      if (::access(p.c_str(), X_OK) == 0) return fs::weakly_canonical(p, ec).string();
    }
  }
  return HOSTSIM_PLUGIN_BIN;
}

// Does not return, so callers need no error path of their own. Exit status 2 sets a bad command
// line apart from the 1 that a failed live run gives.
[[noreturn]] void usageError(const std::string& what) {
  std::fprintf(stderr, "hostsim: %s\n\n%s", what.c_str(), kUsage);
  std::exit(2);
}

// Colour needs standard output to be a terminal and TERM to be set to something other than "dumb".
// NO_COLOR turns it off by being present, even with an empty value.
bool colorTerminal() {
  const char* term = std::getenv("TERM");
  return ::isatty(1) && !std::getenv("NO_COLOR") && term && std::strcmp(term, "dumb") != 0;
}

}  // namespace

int main(int argc, char** argv) {
  hostsim::StopSignal stop;  // first: before any other thread starts
  base::ignoreSigpipe();

  hostsim::Options options;
  bool forceDemo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the current option and moves i onto it, so the loop does not read
    // the value as an option. An option that needs a value but comes last ends in the usage error.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--plugin") {
      options.plugin = value();
    } else if (a == "--demo") {
      forceDemo = true;
    } else if (a == "--verbose" || a == "-v") {
      options.verbose = true;
    } else if (a == "--plugin-log") {
      options.pluginLog = value();
    } else if (a == "--download-dir") {
      options.downloadDir = value();
    } else if (a == "--auto-delete") {
      options.autoDelete = std::atoi(value().c_str());
    } else if (a == "--forum") {
      options.forum = true;
    } else if (a == "--drafts") {
      options.drafts = true;
    } else if (a == "--keep") {
      options.keep = true;
    } else {
      usageError("unknown argument " + a);
    }
  }
  // The search runs only when no --plugin was given; a path from the command line is passed on as
  // it stands.
  if (options.plugin.empty()) options.plugin = findPlugin();
  options.ansi = colorTerminal();

  const char* tokenEnv = std::getenv("TELEGRAM_BOT_TOKEN");
  // A token made only of blanks counts as none, so the demo runs. With a real token, --demo still
  // wins.
  std::string token = tokenEnv ? base::trimSpace(tokenEnv) : "";
  int status = token.empty() || forceDemo ? hostsim::runDemo(options, stop)
                                          : hostsim::runLive(options, token, stop);
  base::exitProcess(status);
}
