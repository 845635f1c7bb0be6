// Runs the hostsim demo (no bot token: the fake Bot API plays Telegram) once
// and checks that its transcript shows, in order, what the user and the host
// must see: the help text, the echo of a text with the agent's work shown
// live, the photo perception with its downloaded file, and the panels with
// their buttons.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/paths.h"

namespace {

struct DemoRun {
  int status = -1;
  std::string out;
};

// Runs hostsim in demo mode with TELEGRAM_BOT_TOKEN removed from its
// environment; kills it after `limit`.
DemoRun runDemo(std::chrono::seconds limit, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--plugin", testsupport::botBinary(), "--auto-delete", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  testsupport::ChildOptions o{.path = HOSTSIM_BIN, .args = args, .unsetEnv = {"TELEGRAM_BOT_TOKEN"}};
  o.err = testsupport::ChildOptions::Stream::Inherit;
  auto r = testsupport::ChildProcess::runToEnd(std::move(o), limit);
  DemoRun run{r.status, r.out};
  if (r.timedOut) run.out += "\n[killed after the time limit]\n";
  if (r.startErr) run.out += "\n[" + r.startErr.message() + "]\n";
  return run;
}

struct Case {
  const char* name;
  std::vector<std::string> inOrder;   // each must follow the previous one
  std::vector<std::string> absent;    // none may appear
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"the plugin is loaded and unloaded",
       {"⇢ plugin telegram-bot said hello", "⇢ plugin loaded: platform telegram, tools: telegram_download",
        "⇢ plugin unloaded", "plugin exit status 0"},
       {}},
      {"the command menu is registered",
       {"☰  Bot menu: /help /chains /subchains /chain /switch /main /settings /skills /models /llm "
        "/accept_chains /stream /status /alias\n"},
       {}},
      {"/help is answered with the help text and the command is deleted",
       {"👤 Alice #1: /help", "🤖 Bot #2: 🤖 Vespin Telegram Bot 命令",
        "     /alias direct <名称> — 直接设置当前链别名",
        "     /accept_chains on/off — 设置是否接受其他链发送的消息",
        "     💡 你也可以直接发消息和我聊天，消息会发送到当前绑定的思维链。", "🗑  Bot deleted #1 (/help)"},
       {"<b>", "<code>"}},
      {"a text becomes a perception",
       {": Hello bot! Can you *hear* me?", "⇢ perception text from @alice in chat 4242: \"Hello bot! Can you *hear* me?\""},
       {}},
      {"the echo of the text arrives rendered from Markdown",
       {"⇢ perception text from @alice", "⇢ transmission.send to chat 4242 from chain c7d1e2f0: \"**echo:** Hello bot!",
        "🤖 Bot #", "echo: Hello bot! Can you hear me?", "⇢ delivered as Telegram message #"},
       {}},
      {"the chat sees the bot typing once the perception is taken", {"⇢ perception text from @alice", "Bot is typing…"}, {}},
      {"the agent's work is shown live: the stream edited in place, the tool call edited to its result",
       {"⇢ perception text from @alice", "⇢ agent works on chain c7d1e2f0: thinks, streams 6 pieces, calls the tool \"search\"",
        ": 🧠 thinking…\n     The user wrote to me.", ": 🔍 Search\n     🔍 Hello bot! Can you *hear* me?",
        "✏️  Bot edited #", ": ✅ 🔍 Search", "3 results: the user said it first", "✏️  Bot edited #",
        ": 🧠 thinking…\n     The user wrote to me. Let me search before I echo it.\n     \n     echo: Hello bot! Can you *hear* me?"},
       {}},
      {"the live messages are deleted when the plugin unloads",
       {"⇢ plugin unloaded", "🗑  Bot deleted #", "(🧠 thinking…", "🗑  Bot deleted #", "(✅ 🔍 Search"},
       {}},
      {"a photo with a caption becomes an image perception with its file downloaded",
       {": [photo 1280×960] My cat on the sofa 🐈",
        "⇢ perception image from @alice in chat 4242: \"My cat on the sofa 🐈\" · parts: text, image · downloaded: ",
        "hostsim-photo-", ".png"},
       {}},
      {"the photo is echoed with its caption",
       {": [photo 1280×960] My cat on the sofa 🐈", "echo: My cat on the sofa 🐈", "     received: "},
       {}},
      {"/chains lists the main chain and its two children with switch buttons",
       {": /chains", "🧠 思维链列表 (第 1/2 页，共 12 条)", "     🟢 主链", "     🟢 research (42节点)",
        "     🟢 规划京都旅行 (17节点)", "     💡 点击下方按钮切换思维链", "     [ 主链 ]", "     [ research ]",
        "     [ 规划京都旅行 ]", "🗑  Bot deleted #", "(🧠 思维链列表"},
       {}},
      {"the user pages the chain list and switches chain with its buttons",
       {"👆 Alice presses [ ➡️ 下一页 ]", "✏️  Bot edited #", "🧠 思维链列表 (第 2/2 页，共 12 条)", "⚪ 归档笔记 1",
        "👆 Alice presses [ ⬅️ 上一页 ]", "🧠 思维链列表 (第 1/2 页，共 12 条)",
        "👆 Alice presses [ research ]", "✅ 已切换到: research", "💬 Bot notice: ✅ 已切换到: research"},
       {}},
      {"/models opens the panel; its buttons show the channels and a channel",
       {": /models", "🧠 模型与渠道", "👆 Alice presses [ 📡 渠道 ]", "📡 LLM 渠道", "💬 Bot notice: 已切换视图",
        "👆 Alice presses [ #1 primary ]", "渠道 #1: primary", "API Base: https://llm.example.com/v1", "[ 🧪 测试 ]"},
       {}},
      {"/skills toggles a skill of the bound chain",
       {": /skills", "绑定链: research", "👆 Alice presses [ ⬜ code-review", "✅ 已激活 (1):",
        "💬 Bot notice: 已激活: code-review"},
       {}},
      {"/stream is switched off and on again",
       {": /stream", "当前状态: ✅ 开启", "👆 Alice presses [ 关闭流式广播 ]", "当前状态: ❌ 关闭",
        "💬 Bot notice: ❌ 流式广播已关闭", "👆 Alice presses [ 开启流式广播 ]", "当前状态: ✅ 开启",
        "💬 Bot notice: ✅ 流式广播已开启"},
       {}},
      {"the host answered every call and nothing failed",
       {"── summary: 2 perceptions, 2 echoes delivered, 0 failed"},
       {"⚠", "✗"}},
  };
  return c;
}

void expectTranscript(const DemoRun& run, const std::vector<Case>& cases) {
  SCOPED_TRACE("transcript:\n" + run.out);
  EXPECT_EQ(run.status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = 0;
    for (const auto& needle : c.inOrder) {
      size_t found = run.out.find(needle, at);
      EXPECT_NE(found, std::string::npos) << "missing (in this order): " << needle;
      if (found == std::string::npos) break;
      at = found + needle.size();
    }
    for (const auto& bad : c.absent) EXPECT_EQ(run.out.find(bad), std::string::npos) << "unexpected: " << bad;
  }
}

// The demo runs on real time (command answers delete themselves after 2 s):
// a TSan-built plugin is too slow for its transcript.
#ifdef PLUGIN_SANITIZED_THREAD
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "real-time demo transcript"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

TEST(HostsimDemo, TranscriptShowsTheConversation) {
  SKIP_UNDER_TSAN();
  expectTranscript(runDemo(std::chrono::seconds(150)), cases());
}

// With --forum the conversation goes on in a forum group's topics, and
// everything the bot does lands in the topic it answers.
TEST(HostsimDemo, ForumTopicsKeepTheirOwnConversation) {
#ifdef PLUGIN_SANITIZED
  // Its panels and live messages live 2 s and 12 s of real time: a sanitized
  // plugin under load is too slow for the forum's longer transcript.
  GTEST_SKIP() << "real-time forum transcript";
#endif
  const std::vector<Case> forum = {
      {"a text in a topic is echoed there, with the typing and the live stream",
       {"── the forum group \"Team\"", "👤 Alice #1 in “Release plan”: What ships on Friday?",
        "⇢ perception text from @alice in chat -1001234567890", "Bot is typing… in “Release plan”",
        " in “Release plan”: 🧠 thinking…", "✏️  Bot edited #", " in “Release plan”: 🧠 thinking…",
        " in “Release plan”: echo: What ships on Friday?"},
       {}},
      {"a command in another topic is answered there and its panel pages in place",
       {"in “Bugs”: /chains", " in “Bugs”: 🧠 思维链列表 (第 1/2 页", "presses [ ➡️ 下一页 ] on #", "in “Bugs”",
        "🧠 思维链列表 (第 2/2 页"},
       {}},
      // The tool message: the stream's message may already have gone with
      // its 12 s deletion when the demo runs slowly.
      {"the forum's live messages are deleted in their topic when the plugin unloads",
       {"⇢ plugin unloaded", "🗑  Bot deleted #", " in “Release plan” (✅ 🔍 Search"},
       {}},
      {"the General topic gets its answer without a topic",
       {"in “General”: Good morning, everyone!", " in “General”: echo: Good morning, everyone!"},
       {}},
      {"nothing failed", {"── summary: 4 perceptions, 4 echoes delivered, 0 failed"}, {"⚠", "✗", " in topic "}},
  };
  expectTranscript(runDemo(std::chrono::seconds(200), {"--forum"}), forum);
}

}  // namespace
