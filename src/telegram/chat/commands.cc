#include "telegram/chat/commands.h"

#include <map>
#include <mutex>
#include <string_view>

#include "base/task.h"
#include "telegram/outbound/api.h"
#include "telegram/outbound/deliver.h"
#include "telegram/broadcast/broadcast_send.h"
#include "telegram/broadcast/stream_setting.h"
#include "telegram/chat/chains.h"
#include "telegram/chat/llm_panel.h"
#include "telegram/chat/skills_panel.h"
#include "telegram/text/markdown.h"
#include "telegram/text/text_space.h"

namespace telegram {
namespace {

using base::Json;

void cmdHelp(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
             const std::vector<std::string>&) {
  (void)sendCmdResponse(p, ctx, snap, chatID, helpText(), Json());
}

void cmdStreamPanel(Plugin& p, const base::Ctx& ctx, const apiSnapshot&, const std::string& chatID,
                    const std::vector<std::string>&) {
  cmdStream(p, ctx, chatID);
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
      {"stream", cmdStreamPanel},
      {"skills", cmdSkills},
      {"models", cmdModels},
      {"llm", cmdLLM},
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
//
// The job hooks itself on the scheduling context (which stops the timer when
// the context ends) and unhooks once it fired or was stopped: a long-lived
// context (the poll context) collects no leftovers.
struct autoDeleteJob {
  std::weak_ptr<Plugin> plugin;
  base::Ctx ctx;
  apiSnapshot snap;
  std::string chatID;
  int64_t messageID;
  base::Timer timer;

  std::mutex regMu;  // guards the two fields below; a leaf
  base::Context::CallbackId ctxReg = 0;
  bool released = false;

  // Keeps the context's registration `id`; undone at once when the job was
  // released meanwhile.
  void hooked(base::Context::CallbackId id) {
    bool late = false;
    {
      std::lock_guard lk(regMu);
      late = released;
      if (!late) ctxReg = id;
    }
    if (late) ctx->removeOnDone(id);
  }
  // Unhooks the job from the context; safe to call more than once.
  void release() {
    base::Context::CallbackId id = 0;
    {
      std::lock_guard lk(regMu);
      released = true;
      id = std::exchange(ctxReg, 0);
    }
    ctx->removeOnDone(id);
  }

  // Posts the delete (it waits out the chat's holds in the deletion lane).
  void fire() {
    release();
    if (ctx->done()) return;
    postDelete(deleteContext(ctx), snap.api, chatID, messageID,
               [plugin = plugin, chatID = chatID, messageID = messageID](const base::Error&) {
                 if (auto p = plugin.lock()) p->commands.dropIfLatest(chatID, messageID);
               });
  }
};

}  // namespace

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

  apiSnapshot snap = p.snapshot();
  snap.api.threadID = topicOfMessage(message);  // the answer goes to the command's topic
  const std::string& own = snap.botUsername;
  if (!snap.cfg.allowedChats.empty() && !snap.cfg.allowedChats.contains(chatID)) return false;
  // In a group, "/cmd@otherbot" belongs to another bot: swallow it.
  if (!cmd->addressedBot.empty() && !own.empty() && own != cmd->addressedBot) return true;

  CommandHandler handler = lookupCommand(cmd->word);
  if (!handler) return false;
  handler(p, ctx, snap, chatID, cmd->args);
  if (int64_t id = base::toInt64(base::member(message, "message_id")); id > 0) {
    postDelete(deleteContext(ctx), snap.api, chatID, id);
  }
  return true;
}

base::Error setMyCommands(Plugin& p, const base::Ctx& ctx) {
  auto r = telegramCall(ctx, p.snapshot().api, "setMyCommands", {{"commands", commandMenu()}});
  return r ? base::Error() : r.error();
}

namespace {

// A command response or a panel edit on its way: the converted text cut into
// pieces, and what has gone out so far. Each step makes one try of what is
// left, on the caller's task (the poll task for the first step) and without
// waiting; after a 429 or a transient fault (deliver.h) the next step runs
// from a timer at the end of the hold or after a growing pause, holding the
// plugin weakly meanwhile, until the reply's bound (answerContext) passes.
struct chatReply {
  base::Ctx ctx;      // the caller's: its end abandons the auto-delete
  base::Ctx sendCtx;  // ctx bounded for this reply's tries
  apiSnapshot snap;
  std::string chatID;
  std::vector<std::string> pieces;
  std::string parseMode;
  Json keyboard;
  int64_t editID = 0;        // > 0: the first piece replaces this message's text
  bool edited = false;       // the edit is done (or needs no more tries)
  std::vector<int64_t> ids;  // the messages sent so far, in order
  retryTimings timings = currentRetryTimings();
  int pauses = 0;  // pauses taken after transient faults

  deliveryPolicy policy(Plugin& p) const {
    deliveryPolicy pol = oneTry();
    pol.floods = &p.floods;
    pol.chatID = chatID;
    pol.log = &snap.log;
    return pol;
  }

  // The keyboard goes on the last message of the reply.
  Json keyboardFor(size_t piece) const { return piece + 1 == pieces.size() ? keyboard : Json(); }

  // Sends what is left, one try each; the error that stopped it.
  base::Error advance(Plugin& p) {
    deliveryPolicy pol = policy(p);
    if (editID > 0 && !edited) {
      Json payload = {{"chat_id", chatID}, {"message_id", editID}, {"text", pieces.empty() ? "" : pieces[0]}};
      if (!parseMode.empty()) payload["parse_mode"] = parseMode;
      if (Json kb = keyboardFor(0); !kb.is_null()) payload["reply_markup"] = kb;
      auto r = deliverText(sendCtx, snap.api, pol, "editMessageText", std::move(payload));
      if (!r && (retryAfterOf(r.error()) > 0 || isTransientFault(r.error()))) return r.error();
      edited = true;  // other failures of an edit are ignored
    }
    size_t first = (editID > 0 ? 1 : 0) + ids.size();
    if (first >= pieces.size()) return {};
    std::vector<std::string> rest(pieces.begin() + static_cast<std::ptrdiff_t>(first), pieces.end());
    Json kb = keyboard;
    sentPieces sent = sendPieces(sendCtx, snap.api, pol, chatID, rest, parseMode, kb);
    for (const auto& result : sent.results) ids.push_back(base::toInt64(base::member(result, "message_id")));
    return sent.err;
  }

  // How long to wait before the next step after `err`, with the chat's
  // hold `held` still to run; none when `err` is final or the wait would
  // pass the bound.
  std::optional<std::chrono::steady_clock::duration> nextWait(const base::Error& err,
                                                              std::chrono::steady_clock::duration held) {
    using duration = std::chrono::steady_clock::duration;
    duration wait{};
    if (int64_t asked = retryAfterOf(err); asked > 0) {
      if (beyondDeadline(sendCtx, std::chrono::seconds(asked))) return std::nullopt;
      wait = std::max<duration>(held, floodHoldFor(asked));
    } else if (isTransientFault(err)) {
      wait = std::max<duration>(held, retryPause(timings, pauses++));
    } else {
      return std::nullopt;
    }
    if (sendCtx->done() || beyondDeadline(sendCtx, wait)) return std::nullopt;
    return wait;
  }

  // Bookkeeping once the reply is out: the last message is the chat's latest
  // response with its auto-delete; earlier pieces delete themselves after the
  // same delay.
  void finish(Plugin& p) {
    if (ids.empty()) return;
    std::chrono::seconds delay(snap.cfg.autoDeleteDelay);
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      if (delay.count() > 0 && ids[i] > 0) (void)deleteLater(p, chatID, ids[i], delay, nullptr);
    }
    if (editID > 0) return;  // the panel message stays the chat's latest response
    int64_t id = ids.back();
    if (id <= 0) return;
    p.commands.recordResponse(chatID, id);
    if (delay.count() > 0) scheduleAutoDelete(p, ctx, snap, chatID, id, delay);
  }
};

void logReplyFailure(const chatReply& r, const base::Error& err) {
  if (r.editID > 0 && r.ids.empty() && r.pieces.size() <= 1) return;  // a failed edit is ignored
  r.snap.log.error("telegram.send_cmd_response_failed", {{"error", err}});
}

base::Result<int64_t> stepReply(Plugin& p, const std::shared_ptr<chatReply>& reply);

// Runs the reply's next step after `wait`, from a timer; the step itself
// gets a task (no Bot API call on the timer thread).
void stepLater(Plugin& p, const std::shared_ptr<chatReply>& reply, std::chrono::steady_clock::duration wait) {
  (void)base::afterFunc(wait, [weak = p.weak_from_this(), reply] {
    base::Error refused = base::spawn([weak, reply] {
      if (auto plugin = weak.lock()) (void)stepReply(*plugin, reply);
    });
    if (refused) logReplyFailure(*reply, refused);
  });
}

// One step: a try of what is left, then the bookkeeping or the next step.
// The message id of the reply's last message, 0 when a later step finishes
// it or Telegram gave none.
base::Result<int64_t> stepReply(Plugin& p, const std::shared_ptr<chatReply>& reply) {
  base::Error err;
  if (auto held = p.floods.remaining(reply->chatID); held > std::chrono::steady_clock::duration::zero()) {
    err = heldChatError(held);  // no try into a held chat: the next step waits for the hold's end
  } else {
    err = reply->advance(p);
  }
  if (!err) {
    reply->finish(p);
    return reply->ids.empty() ? 0 : reply->ids.back();
  }
  if (auto wait = reply->nextWait(err, p.floods.remaining(reply->chatID))) {
    stepLater(p, reply, *wait);
    return 0;
  }
  logReplyFailure(*reply, err);
  reply->finish(p);
  return base::fail(err);
}

std::shared_ptr<chatReply> makeReply(const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                                     const std::string& text, const Json& keyboard) {
  auto reply = std::make_shared<chatReply>();
  textFormat fmt = responseFormat(snap);
  OutboundText out = outboundText(text, fmt.format, Json(), fmt.outboundMode);
  reply->ctx = ctx ? ctx : base::Context::background();
  reply->sendCtx = answerContext(reply->ctx);
  reply->snap = snap;
  reply->chatID = chatID;
  reply->pieces = textPieces(out.text, out.parseMode);
  reply->parseMode = out.parseMode;
  reply->keyboard = keyboard;
  return reply;
}

}  // namespace

base::Result<int64_t> sendCmdResponse(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap,
                                      const std::string& chatID, const std::string& text,
                                      const Json& keyboard) {
  // The previous response goes now, and its auto-delete with it: the timer
  // would only delete the same message again later.
  if (int64_t previous = p.commands.takeResponse(chatID); previous > 0) {
    postDelete(deleteContext(ctx), snap.api, chatID, previous);
  }
  auto reply = makeReply(ctx, snap, chatID, text, keyboard);
  return stepReply(p, reply);
}

void editMessageText(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                     int64_t messageID, const std::string& text, const Json& keyboard) {
  auto reply = makeReply(ctx, snap, chatID, text, keyboard);
  reply->editID = messageID;
  (void)stepReply(p, reply);
}

textFormat responseFormat(const apiSnapshot& snap) { return {"markdown", snap.cfg.outboundMode}; }

void scheduleAutoDelete(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap, const std::string& chatID,
                        int64_t messageID, std::chrono::steady_clock::duration delay) {
  auto job = std::make_shared<autoDeleteJob>();
  job->plugin = p.weak_from_this();
  job->ctx = ctx ? ctx : base::Context::background();
  job->snap = snap;
  job->chatID = chatID;
  job->messageID = messageID;
  // The timer callback runs on the timer thread: the deletion gets a task.
  // A refused task leaves the response in the chat.
  // The timer callback only posts the delete: short enough for the timer
  // thread.
  job->timer = base::afterFunc(delay, [job] { job->fire(); });
  // The context ending first abandons the deletion. The registration holds
  // the job (and its snapshot) until the job releases it.
  job->hooked(job->ctx->onDone([job] { job->timer.stop(); }));
  p.commands.replaceDeleteTimer(chatID, messageID, job->timer, [weak = std::weak_ptr(job)] {
    if (auto j = weak.lock()) j->release();
  });
}

void resetAutoDelete(Plugin& p, const apiSnapshot& snap, const std::string& chatID) {
  if (snap.cfg.autoDeleteDelay <= 0) return;
  auto id = p.commands.stopDeleteTimer(chatID);
  if (!id) return;
  scheduleAutoDelete(p, base::Context::background(), snap, chatID, *id,
                     std::chrono::seconds(snap.cfg.autoDeleteDelay));
}

}  // namespace telegram
