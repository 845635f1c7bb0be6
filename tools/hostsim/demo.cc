// The demo: Telegram played by ChatView, a user who writes "/help", a text,
// a photo with a caption and "/chains", pages the chain list and switches
// chain, opens "/models" and a channel, toggles a skill and switches
// "/stream" off and on with the panels' buttons, and the transcript of what
// they see. With the forum option the same user then talks in the topics of
// a forum group, where every answer, the typing, the live stream and the
// command panels appear in the topic they belong to.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <variant>
#include <vector>

#include "chat_view.h"
#include "demo_world.h"
#include "modes.h"
#include "session.h"

namespace hostsim {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kDemoToken = "123456789:HOSTSIM-demo-token";
const DemoUser kAlice{4242, "Alice", "alice"};

constexpr int64_t kForumChat = -1001234567890;

struct Text {
  std::string text;
  Where where;
};
struct Photo {
  std::string caption;
};
// A press of the button whose text starts with `button` on the latest
// message that shows one.
struct Press {
  std::string button;
  Where where;
};
using Step = std::variant<Text, Photo, Press>;

const std::vector<Step>& conversation() {
  static const std::vector<Step> steps = {
      Text{"/help"},
      Text{"Hello bot! Can you *hear* me?"},
      Photo{"My cat on the sofa 🐈"},
      Text{"/chains"},
      Press{"➡️ 下一页"},
      Press{"⬅️ 上一页"},
      Press{"research"},
      Text{"/models"},
      Press{"📡 渠道"},
      Press{"#1 primary"},
      Text{"/skills"},
      Press{"⬜ code-review"},
      Text{"/stream"},
      Press{"关闭流式广播"},
      Press{"开启流式广播"},
  };
  return steps;
}

// The forum group's topics, and the user's conversation there.
const std::map<int64_t, std::string>& forumTopics() {
  static const std::map<int64_t, std::string> topics = {{7, "Release plan"}, {9, "Bugs"}};
  return topics;
}

const std::vector<Step>& forumConversation() {
  static const std::vector<Step> steps = {
      Text{"What ships on Friday?", {kForumChat, 7}},
      Text{"/chains", {kForumChat, 9}},
      Press{"➡️ 下一页", {kForumChat, 9}},
      Text{"Good morning, everyone!", {kForumChat, 0}},
  };
  return steps;
}

std::string makeWorkDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hostsim-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
}

}  // namespace

int runDemo(const Options& options, const StopSignal& stop) {
  Transcript out(stdout, options.ansi, false);
  std::string work = makeWorkDir();
  if (work.empty()) {
    std::fprintf(stderr, "hostsim: cannot create a work directory\n");
    return 1;
  }
  ChatView chat(out, kDemoToken, options.verbose);
  if (!chat.ok()) {
    std::fprintf(stderr, "hostsim: fake Bot API: %s\n", chat.error().c_str());
    return 1;
  }
  out.line("hostsim demo: fake Telegram Bot API at " + chat.baseURL());
  out.line("plugin: " + options.plugin);
  out.line("(set TELEGRAM_BOT_TOKEN to chat with the echo agent through the real Telegram instead)");
  out.blank();

  auto world = demoWorld();
  // The forum group talks to the trip chain: its live stream is its own.
  if (options.forum) world->bind(std::to_string(kForumChat), kTripChainID);
  Session session(out, *world, options.verbose);
  PluginProcess::Options process;
  process.binary = options.plugin;
  process.logFile = options.pluginLog == "-" ? "" : options.pluginLog.empty() ? work + "/plugin.log" : options.pluginLog;
  process.echoAll = options.pluginLog == "-";
  // The fake server is on loopback: no proxy of the environment may stand between.
  process.unsetEnv = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  // The fake Telegram applies no budgets: the plugin paces its calls twenty
  // times faster, so the scripted user need not wait a second per reply.
  process.env = {"NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost", "TELEGRAM_BOT_TEST_OUTBOX_PACE=0.05"};
  Json config = {{"bot_token", kDemoToken},
                 {"api_base", chat.baseURL()},
                 {"download_dir", options.downloadDir.empty() ? work + "/downloads" : options.downloadDir},
                 {"auto_delete_delay_seconds", options.autoDelete}};
  if (options.drafts) config["stream_transport"] = "draft";

  int result = 0;
  if (auto err = session.start(process, config)) {
    out.line("✗ " + err.message());
    result = 1;
  } else {
    bool polling = chat.waitCalled("getUpdates", 10s);
    if (!polling) out.line("⚠ the plugin does not poll Telegram for updates (no getUpdates): nothing it will see");
    // The command menu is the last step of the plugin's start: let it come first.
    if (chat.waitCalled("setMyCommands", 5s)) chat.waitQuiet(100ms, 1s);
    auto play = [&](const std::vector<Step>& steps) {
      for (const auto& step : steps) {
        if (stop.requested() || !session.running()) break;
        int64_t update = -1;
        if (auto* text = std::get_if<Text>(&step)) update = chat.userText(kAlice, text->text, text->where);
        if (auto* photo = std::get_if<Photo>(&step)) update = chat.userPhoto(kAlice, photo->caption);
        if (auto* press = std::get_if<Press>(&step)) {
          // The bot paces its calls into a chat: the message with the button
          // may still be on its way.
          for (auto until = std::chrono::steady_clock::now() + 10s;
               (update = chat.userPress(kAlice, press->button, press->where)) < 0 &&
               std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
          }
          if (update < 0) {
            out.line("⚠ no message shows a button \"" + press->button + "\"");
            continue;
          }
        }
        if (polling && !chat.waitHandled(update, 30s)) out.line("⚠ the plugin did not take update " + std::to_string(update) + " within 30 s");
        session.host()->waitIdle(60s);
        chat.waitQuiet(polling ? 500ms : 200ms, 10s);
      }
    };
    play(conversation());
    if (options.forum && !stop.requested() && session.running()) {
      chat.addForum(kForumChat, "Team", forumTopics());
      out.blank();
      out.line("── the forum group \"Team\" (topics “General”, “Release plan” and “Bugs”)");
      play(forumConversation());
    }
    if (chat.counts().sent > 0 && !stop.requested()) {
      out.blank();
      out.line("(" + std::to_string(options.autoDelete + 1) + " s pass: command answers delete themselves)");
      stop.waitFor(std::chrono::seconds(options.autoDelete + 1));
    }
  }

  out.blank();
  int status = session.stop();
  auto counts = chat.counts();
  SimHost* host = session.host();
  auto count = [&](int (SimHost::*get)() const) { return std::to_string(host ? (host->*get)() : 0); };
  out.line("── summary: " + count(&SimHost::perceptions) + " perceptions, " + count(&SimHost::transmissionsDelivered) +
           " echoes delivered, " + count(&SimHost::transmissionsFailed) + " failed; the bot sent " + std::to_string(counts.sent) +
           ", edited " + std::to_string(counts.edited) + " and deleted " + std::to_string(counts.deleted) +
           " messages; plugin exit status " + std::to_string(status));
  if (status != 0) result = 1;
  if (result != 0) session.printProblems();
  if (options.keep) {
    out.line("work directory kept: " + work);
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  return result;
}

}  // namespace hostsim
