#include "telegram/chat/commands.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>

#include "base/task.h"
#include "telegram/botapi/api.h"
#include "telegram/chat/chains.h"
#include "telegram/text/markdown.h"
#include "telegram/text/text_space.h"

namespace telegram {
namespace {

using base::Json;

// The plugin's log attributes, for the primitives that get no Plugin.
const base::Logger& commandLog() {
  static const base::Logger log =
      base::processLogger().with({{"component", "plugin.telegram-bot"}, {"mode", "external"}});
  return log;
}

base::Result<Json> callAPI(const base::Ctx& ctx, const apiSnapshot& snap, std::string_view method,
                           const Json& payload, bool wantMap) {
  if (!snap.client) return base::fail("bot not initialized");
  const auto& c = snap.cfg;
  return wantMap ? telegramCallMap(ctx, *snap.client, c.apiBase, c.botToken, method, payload)
                 : telegramCall(ctx, *snap.client, c.apiBase, c.botToken, method, payload);
}

// The "text"/"parse_mode"/"reply_markup" members of a command response:
// always Markdown rendered to Telegram HTML, whatever the outbound mode says.
void setResponseText(Json& payload, const apiSnapshot& snap, const std::string& text,
                     const Json& keyboard) {
  OutboundText out = outboundText(text, "markdown", Json(), snap.cfg.outboundMode);
  payload["text"] = out.text;
  if (!out.parseMode.empty()) payload["parse_mode"] = out.parseMode;
  if (!keyboard.is_null()) payload["reply_markup"] = keyboard;
}

void cmdHelp(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
             const std::vector<std::string>&) {
  (void)sendCmdResponse(p, ctx, snap, chatID, helpText(), Json());
}

const std::map<std::string, CommandHandler, std::less<>>& commandTable() {
  static const std::map<std::string, CommandHandler, std::less<>> table = {
      {"help", cmdHelp},
      {"chains", cmdListChains},
      {"subchains", cmdSubChains},
      {"chain", cmdCurrentChain},
      {"switch", cmdSwitchChain},
      {"main", cmdSwitchToMain},
      {"alias", cmdAlias},
      {"settings", cmdSettings},
      {"accept_chains", cmdAcceptChains},
      {"status", cmdStatus},
  };
  return table;
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Splits at runs of Unicode white space.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view ch = text.substr(i, n);
    if (isBlankText(ch)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += ch;
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Deletes the message when its timer fires, unless the context that
// scheduled it has ended; then drops the chat's state if the message is
// still its latest response and the plugin is still there.
struct autoDeleteJob {
  std::weak_ptr<Plugin> plugin;
  base::Ctx ctx;
  apiSnapshot snap;
  std::string chatID;
  int64_t messageID;
  std::atomic<base::Context::CallbackId> ctxReg{0};

  void fire() {
    ctx->removeOnDone(ctxReg.load());
    if (ctx->done()) return;
    (void)deleteMessage(ctx, snap, chatID, messageID);
    auto p = plugin.lock();
    if (!p) return;
    std::lock_guard lk(p->cmdMu);
    auto it = p->cmdStates.find(chatID);
    if (it != p->cmdStates.end() && it->second && it->second->LastResponseMessageID == messageID) {
      p->cmdStates.erase(it);
    }
  }
};

}  // namespace

Json buildInlineKeyboard(const std::vector<std::vector<keyboardButton>>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json r = Json::array();
    for (const auto& b : row) r.push_back({{"text", b.Text}, {"callback_data", b.CallbackData}});
    out.push_back(std::move(r));
  }
  return {{"inline_keyboard", std::move(out)}};
}

const std::string& helpText() {
  static const std::string text =
      "🤖 **Vespin Telegram Bot 命令**\n"
      "\n"
      "/help — 查看此帮助\n"
      "/chains — 列出主链和一级子链（按活跃排序）\n"
      "/subchains — 列出当前选中链的子链\n"
      "/chain — 查看当前绑定的思维链\n"
      "/switch — 切换绑定的思维链（显示选择列表）\n"
      "/main — 切换回主链\n"
      "/alias direct <名称> — 直接设置当前链别名\n"
      "/settings — 查看和修改插件设置\n"
      "/accept_chains `on`/`off` — 设置是否接受其他链发送的消息\n"
      "/skills — 管理当前绑定链的 Skill 激活状态\n"
      "/models — 查看模型渠道与用途路由\n"
      "/stream — 开关流式思考广播\n"
      "/status — 查看插件运行状态\n"
      "\n"
      "💡 你也可以直接发消息和我聊天，消息会发送到当前绑定的思维链。";
  return text;
}

const Json& commandMenu() {
  static const Json menu = [] {
    static constexpr std::pair<const char*, const char*> kEntries[] = {
        {"help", "查看帮助"},
        {"chains", "列出思维链"},
        {"subchains", "列出当前链的子链"},
        {"chain", "查看当前链"},
        {"switch", "切换思维链"},
        {"main", "切换回主链"},
        {"settings", "查看设置"},
        {"skills", "管理链的 Skill 激活状态"},
        {"models", "查看模型与用途路由"},
        {"llm", "LLM 管理面板（健康/渠道/模型/路由）"},
        {"accept_chains", "设置接受其他链消息"},
        {"stream", "开关流式思考广播"},
        {"status", "查看运行状态"},
        {"alias", "设置链别名"},
    };
    Json list = Json::array();
    for (auto [cmd, desc] : kEntries) list.push_back({{"command", cmd}, {"description", desc}});
    return list;
  }();
  return menu;
}

CommandHandler lookupCommand(const std::string& word) {
  auto it = commandTable().find(word);
  return it == commandTable().end() ? nullptr : it->second;
}

std::optional<parsedCommand> parseCommand(const std::string& text) {
  if (text.empty() || text[0] != '/') return std::nullopt;
  std::vector<std::string> words = splitWords(text);
  parsedCommand out;
  if (words.empty()) return out;
  std::string word = words[0].substr(1);
  if (size_t at = word.find('@'); at != std::string::npos && at > 0) {
    out.addressedBot = base::toLower(word.substr(at + 1));
    word.resize(at);
  }
  out.word = base::toLower(word);
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

bool handleCommand(Plugin& p, const base::Ctx& ctx, const Json& message) {
  const Json& textV = base::member(message, "text");
  if (!textV.is_string()) return false;
  auto cmd = parseCommand(textV.get<std::string>());
  if (!cmd) return false;
  std::string chatID = base::idToString(base::member(base::member(message, "chat"), "id"));
  if (chatID.empty()) return false;

  apiSnapshot snap;
  std::string own;
  {
    std::lock_guard lk(p.mu);
    snap = {p.cfg, p.client};
    own = p.botUsername;
  }
  if (!snap.cfg.allowedChats.empty() && !snap.cfg.allowedChats.contains(chatID)) return false;
  // In a group, "/cmd@otherbot" belongs to another bot: swallow it.
  if (!cmd->addressedBot.empty() && !own.empty() && own != cmd->addressedBot) return true;

  CommandHandler handler = lookupCommand(cmd->word);
  if (!handler) return false;
  handler(p, ctx, snap, chatID, cmd->args);
  if (int64_t id = base::toInt64(base::member(message, "message_id")); id > 0) {
    (void)deleteMessage(ctx, snap, chatID, id);
  }
  return true;
}

base::Error setMyCommands(Plugin& p, const base::Ctx& ctx) {
  auto r = callAPI(ctx, p.snapshot(), "setMyCommands", {{"commands", commandMenu()}}, false);
  return r ? base::Error() : r.error();
}

base::Result<int64_t> sendCmdResponse(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap,
                                      const std::string& chatID, const std::string& text,
                                      const Json& keyboard) {
  int64_t previous = 0;
  {
    std::lock_guard lk(p.cmdMu);
    auto it = p.cmdStates.find(chatID);
    if (it != p.cmdStates.end() && it->second) previous = it->second->LastResponseMessageID;
  }
  if (previous > 0) {
    base::spawn([ctx, snap, chatID, previous] { (void)deleteMessage(ctx, snap, chatID, previous); });
  }

  Json payload = {{"chat_id", chatID}};
  setResponseText(payload, snap, text, keyboard);
  auto sent = callAPI(ctx, snap, "sendMessage", payload, true);
  if (!sent) {
    p.logger().error("telegram.send_cmd_response_failed", {{"error", sent.error()}});
    return base::fail(sent.error());
  }
  int64_t id = base::toInt64(base::member(*sent, "message_id"));
  if (id <= 0) return id;
  {
    std::lock_guard lk(p.cmdMu);
    auto state = std::make_unique<chatCommandState>();
    state->LastResponseMessageID = id;
    p.cmdStates[chatID] = std::move(state);
  }
  if (snap.cfg.autoDeleteDelay > 0) {
    scheduleAutoDelete(p, ctx, snap, chatID, id, std::chrono::seconds(snap.cfg.autoDeleteDelay));
  }
  return id;
}

base::Error editMessageText(const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                            int64_t messageID, const std::string& text, const Json& keyboard) {
  Json payload = {{"chat_id", chatID}, {"message_id", messageID}};
  setResponseText(payload, snap, text, keyboard);
  auto r = callAPI(ctx, snap, "editMessageText", payload, false);
  return r ? base::Error() : r.error();
}

base::Error answerCallbackQuery(const base::Ctx& ctx, const apiSnapshot& snap, const std::string& callbackID,
                                const std::string& text) {
  Json payload = {{"callback_query_id", callbackID}};
  if (!text.empty()) {
    payload["text"] = text;
    payload["show_alert"] = false;
  }
  auto r = callAPI(ctx, snap, "answerCallbackQuery", payload, false);
  return r ? base::Error() : r.error();
}

base::Error deleteMessage(const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                          int64_t messageID) {
  if (messageID <= 0) return {};
  auto r = callAPI(ctx, snap, "deleteMessage", {{"chat_id", chatID}, {"message_id", messageID}}, false);
  if (r) return {};
  // Already gone ("message to delete not found") counts as deleted.
  if (r.error().message().find("not found") != std::string::npos) return {};
  commandLog().warn("telegram.delete_failed",
                    {{"chat_id", chatID}, {"message_id", messageID}, {"err", r.error()}});
  return r.error();
}

void scheduleAutoDelete(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                        int64_t messageID, std::chrono::steady_clock::duration delay) {
  auto job = std::make_shared<autoDeleteJob>();
  job->plugin = p.weak_from_this();
  job->ctx = ctx ? ctx : base::Context::background();
  job->snap = snap;
  job->chatID = chatID;
  job->messageID = messageID;
  // The timer callback runs on the timer thread: the deletion gets a task.
  base::Timer timer = base::afterFunc(delay, [job] { base::spawn([job] { job->fire(); }); });
  // The context ending first abandons the deletion.
  job->ctxReg = job->ctx->onDone([timer]() mutable { timer.stop(); });
  {
    std::lock_guard lk(p.cmdMu);
    auto& state = p.cmdStates[chatID];
    if (!state) {
      state = std::make_unique<chatCommandState>();
      state->LastResponseMessageID = messageID;
    }
    if (state->deleteTimer) state->deleteTimer.stop();
    state->deleteTimer = timer;
  }
}

void resetAutoDelete(Plugin& p, const apiSnapshot& snap, const std::string& chatID) {
  if (snap.cfg.autoDeleteDelay <= 0) return;
  int64_t id = 0;
  {
    std::lock_guard lk(p.cmdMu);
    auto it = p.cmdStates.find(chatID);
    if (it == p.cmdStates.end() || !it->second) return;
    id = it->second->LastResponseMessageID;
    if (id <= 0) return;
    if (it->second->deleteTimer) it->second->deleteTimer.stop();
  }
  scheduleAutoDelete(p, base::Context::background(), snap, chatID, id,
                     std::chrono::seconds(snap.cfg.autoDeleteDelay));
}

}  // namespace telegram
