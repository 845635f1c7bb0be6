#include "telegram/poll.h"

#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "base/task.h"
#include "telegram/botapi/api.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/node_events.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_relay.h"
#include "telegram/chat/commands.h"
#include "telegram/update_queues.h"

namespace telegram {
namespace {

using base::Json;
using base::member;

// Subscribes to a host event stream; the subscription id, or the failure.
// `handler` gets each event's data; it holds the plugin weakly.
base::Result<std::string> subscribe(Plugin& p, const base::Ctx& ctx, const std::string& method,
                                    const std::string& pattern,
                                    void (*handler)(Plugin&, const base::Json&)) {
  if (!p.sdk) return base::fail("SDK unavailable");
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  return p.sdk->subscribeEvents(ctx, method, pattern,
                                [weak, handler](const base::Ctx&, const pluginsdk::RuntimeEvent& ev) {
                                  if (!handler) return;
                                  std::shared_ptr<Plugin> plugin = weak.lock();
                                  if (!plugin) return;
                                  try {
                                    handler(*plugin, ev.data);
                                  } catch (const std::exception& e) {  // a library throw must not end the queue task
                                    plugin->snapshot().log.error("telegram.event_handler_failed",
                                                                 {{"type", ev.type}, {"error", e.what()}});
                                  }
                                });
}

// Learns the bot's own user name (for mentions and addressed commands).
void learnBotUsername(Plugin& p, const base::Ctx& ctx, const apiSnapshot& snap) {
  const base::Logger& log = snap.log;
  if (!snap.api.client) {
    log.warn("telegram.getme_failed", {{"error", "bot not initialized"}});
    return;
  }
  // No parameters: the request body is an empty object.
  auto me = telegramCallMap(ctx, snap.api, "getMe", Json::object());
  if (!me) {
    log.warn("telegram.getme_failed", {{"error", me.error()}});
    return;
  }
  if (const Json& name = member(*me, "username"); name.is_string() && !name.get_ref<const std::string&>().empty()) {
    std::lock_guard lk(p.mu);
    p.botUsername = base::toLower(name.get<std::string>());
  }
}

// The queue an update goes to: its chat, or for a button press without a
// message the presser (a private chat has the user's id); "" for updates
// that name no chat.
std::string updateChatKey(const Json& update) {
  if (const Json& cq = member(update, "callback_query"); cq.is_object()) {
    std::string chat = base::idToString(member(member(member(cq, "message"), "chat"), "id"));
    return chat.empty() ? base::idToString(member(member(cq, "from"), "id")) : chat;
  }
  for (auto [kind, edited] : kUpdateMessageKinds) {
    if (const Json& m = member(update, kind); m.is_object()) return base::idToString(member(member(m, "chat"), "id"));
  }
  return "";
}

// Counts dropped updates and logs them as one summary line a second.
void reportDropped(Plugin& p, size_t n, const char* reason, bool flush = false) {
  if (size_t count = p.inbound->noteDropped(n, flush)) {
    p.snapshot().log.warn("telegram.updates_dropped", {{"count", count}, {"reason", reason}});
  }
}

bool hasText(const base::Error& err, std::string_view text) {
  return err.message().find(text) != std::string::npos;
}

// What the poll loop says about failures that need a person, and the one
// thing it repairs itself (a webhook that blocks getUpdates). Lives on the
// poll task only.
struct pollDiagnosis {
  std::chrono::steady_clock::time_point lastConflictLog{};
  bool conflictLogged = false;
  bool webhookDeleted = false;
  std::string refusedToken;  // compared only, never logged

  enum class next { backOff, pollNow, waitForNewToken };

  next diagnose(Plugin& p, const base::Ctx& ctx, const base::Error& err) {
    apiSnapshot snap = p.snapshot();
    const base::Logger& log = snap.log;
    if (hasText(err, "api error 401")) {
      if (refusedToken != snap.api.token) {
        refusedToken = snap.api.token;
        log.error("telegram.unauthorized",
                  {{"error", err},
                   {"hint", "Telegram refused the bot token; polling slowly until the configuration changes"}});
      }
      return next::waitForNewToken;
    }
    if (hasText(err, "api error 409") && hasText(err, "terminated by other getUpdates request")) {
      auto now = std::chrono::steady_clock::now();
      if (!conflictLogged || now - lastConflictLog >= std::chrono::minutes(1)) {
        conflictLogged = true;
        lastConflictLog = now;
        log.error("telegram.poll_conflict",
                  {{"error", err}, {"hint", "another process is polling getUpdates with this bot token"}});
      }
      return next::backOff;
    }
    if (hasText(err, "api error 409") && hasText(err, "webhook is active") && !webhookDeleted) {
      webhookDeleted = true;
      auto r = telegramCall(ctx, snap.api, "deleteWebhook", {{"drop_pending_updates", false}});
      if (!r) {
        log.warn("telegram.webhook_delete_failed", {{"error", r.error()}});
        return next::backOff;
      }
      log.warn("telegram.webhook_deleted", {{"reason", "getUpdates is refused while a webhook is set"}});
      return next::pollNow;
    }
    return next::backOff;
  }
};

// Waits `d` for a new token: true when the context ended.
bool waitForTokenChange(Plugin& p, const base::Ctx& ctx, std::chrono::milliseconds d, const std::string& refused) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    if (ctx->waitFor(std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)))) return true;
    if (p.snapshot().api.token != refused) return false;
  }
}

}  // namespace

std::string goDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 0) return "-" + goDuration(-d);
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  if (ms >= 60000) {
    out = std::to_string(ms / 60000) + "m";
    ms %= 60000;
  }
  out += std::to_string(ms / 1000);
  if (int64_t frac = ms % 1000; frac != 0) {
    std::string f = std::to_string(1000 + frac).substr(1);  // three digits
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

const Json& allowedUpdates() {
  static const Json list = {"message",        "edited_message", "channel_post",
                            "edited_channel_post", "callback_query", "chat_join_request",
                            "chat_member",    "my_chat_member"};
  return list;
}

base::Error Plugin::StartPerception(const base::Ctx& startCtx, pluginsdk::EmitFunc e) {
  base::Ctx ctx = startCtx ? startCtx : base::Context::background();
  base::Ctx pollCtx, pollDone;
  {
    std::lock_guard lk(mu);
    if (cancel) return {};  // already running; the new callback is not taken
    emit = std::move(e);
    if (!base::trimSpace(cfg.botToken).empty()) {
      pollCtx = base::Context::withCancel(ctx);
      cancel = [pollCtx] { pollCtx->cancel(); };
      done = pollDone = base::Context::withCancel(base::Context::background());
    }
  }
  apiSnapshot snap = snapshot();
  const base::Logger& l = snap.log;
  if (!pollCtx) {
    l.info("telegram.perception.idle", {{"reason", "bot_token is empty"}});
    return {};
  }

  learnBotUsername(*this, ctx, snap);
  // What an earlier run left in chats goes first, on a task of its own.
  // Refused, the periodic passes clean up instead.
  (void)base::spawn([this, self = weak_from_this().lock(), ctx] { retryPendingDeletes(*this, ctx, true); });
  startPendingDeleteRetryLoop(*this, pollCtx);
  // A poll task abandoned by a slow stop keeps the plugin alive until it ends.
  if (base::Error err = base::spawn([this, self = weak_from_this().lock(), pollCtx, pollDone] {
        pollLoop(*this, pollCtx, pollDone);
      })) {
    // No poll task: end what this start began (the pending-delete loop) and
    // let a stop return without waiting for one.
    pollCtx->cancel();
    pollDone->cancel();
    return base::Error::wrap("start the poll task", err);
  }

  // Marked before the subscriptions exist: an event that comes before the
  // restore task starts waits for it as well.
  setRestoring(*this, true);
  // A stop that ran meanwhile has already collected the subscription ids:
  // end a subscription made after it at once instead of keeping it.
  auto keep = [&](std::string id, std::string Plugin::*field, const char* unsubscribeMethod) {
    {
      std::lock_guard lk(mu);
      if (!pollCtx->done()) {
        this->*field = std::move(id);
        return;
      }
    }
    (void)sdk->unsubscribeEvents(ctx, unsubscribeMethod, id);
  };
  if (auto sub = subscribe(*this, pollCtx, "event.subscribe", "brain.llm.stream", onLLMStreamChunk)) {
    keep(std::move(*sub), &Plugin::llmStreamSub, "event.unsubscribe");
  } else {
    l.warn("telegram.llm_stream_subscribe_failed", {{"err", sub.error()}});
  }
  if (auto sub = subscribe(*this, pollCtx, "agent.event.subscribe", "chain.node.appended", onChainNodeEvent)) {
    keep(std::move(*sub), &Plugin::agentEventSub, "agent.event.unsubscribe");
  } else {
    l.warn("telegram.agent_event_subscribe_failed", {{"error", sub.error()}});
  }
  if (auto err = setMyCommands(*this, pollCtx)) l.warn("telegram.set_commands_failed", {{"error", err}});
  // Restored in the background (polling runs already): a slow or silent
  // storage never holds up the start. Updates that come first are handled
  // without the stored state; the restore merges into what they recorded.
  // Started after the subscriptions so that its host calls do not compete
  // with theirs.
  auto restore = [this, self = weak_from_this().lock(), pollCtx] {
    base::Ctx restoreCtx = base::Context::withTimeout(pollCtx, kRestoreDeadline);
    restoreActivityMap(*this, restoreCtx);
    restoreChatChainBindings(*this, restoreCtx);
    restoreCtx->cancel();
    setRestoring(*this, false);
  };
  // No task: nothing is restored, and nobody waits for it.
  if (base::spawn(restore)) setRestoring(*this, false);
  l.info("telegram.perception.started");
  return {};
}

base::Error Plugin::StopPerception(const base::Ctx& stopCtx) {
  base::Ctx ctx = stopCtx ? stopCtx : base::Context::background();
  std::function<void()> stop;
  base::Ctx pollDone;
  std::string agentSub, llmSub;
  {
    std::lock_guard lk(mu);
    stop = std::exchange(cancel, nullptr);
    pollDone = std::exchange(done, nullptr);
    agentSub = std::exchange(agentEventSub, "");
    llmSub = std::exchange(llmStreamSub, "");
    emit = nullptr;
  }
  if (sdk && !agentSub.empty()) (void)sdk->unsubscribeEvents(ctx, "agent.event.unsubscribe", agentSub);
  if (sdk && !llmSub.empty()) (void)sdk->unsubscribeEvents(ctx, "event.unsubscribe", llmSub);
  if (stop) stop();
  // A poll task stuck in a slow step (a download, an emission) ends on its
  // own once that step returns; the stop does not wait for it longer.
  auto until = std::chrono::steady_clock::now() + kStopWait;
  if (pollDone) pollDone->waitFor(kStopWait);
  // Updates already queued for their chats: the running ones may finish
  // within the same wait; those still waiting are dropped (counted).
  inbound->waitIdle(std::max(std::chrono::steady_clock::duration::zero(), until - std::chrono::steady_clock::now()));
  reportDropped(*this, 0, "perception stopped", true);
  snapshot().log.info("telegram.perception.stopped");
  return {};
}

void pollLoop(Plugin& p, const base::Ctx& pollCtx, const base::Ctx& done, const pollTiming& timing) {
  struct signalDone {
    base::Ctx done;
    ~signalDone() { done->cancel(); }
  } guard{done};

  auto delay = timing.retryFirst;
  int failures = 0;
  pollDiagnosis diagnosis;
  while (!pollCtx->done()) {
    base::Result<std::vector<Json>> batch = base::fail("poll failed");
    try {
      batch = getUpdates(p, pollCtx);
    } catch (const std::exception& ex) {
      batch = base::fail(std::string("poll failed: ") + ex.what());
    }
    if (!batch) {
      if (pollCtx->done()) return;  // the stop cut the poll short: no failure
      auto next = diagnosis.diagnose(p, pollCtx, batch.error());
      if (next == pollDiagnosis::next::pollNow) continue;
      if (++failures >= kPollFailuresBeforeRebuild) {
        p.rebuildHTTPClient("poll failed " + std::to_string(failures) + " times: " + batch.error().message());
        failures = 0;
      }
      if (next == pollDiagnosis::next::waitForNewToken) {
        // A refused token gets the longest back-off; a new one is tried at once.
        delay = timing.retryMax;
        if (waitForTokenChange(p, pollCtx, delay, diagnosis.refusedToken)) return;
      } else {
        if (pollCtx->waitFor(delay)) return;
        delay = std::min(delay * 2, timing.retryMax);
      }
      p.snapshot().log.warn("telegram.poll_error", {{"err", batch.error()}, {"retry", goDuration(delay)}});
      continue;
    }
    if (failures > 0) p.snapshot().log.info("telegram.poll_recovered", {{"after_failures", failures}});
    diagnosis.refusedToken.clear();
    delay = timing.retryFirst;
    failures = 0;
    bool empty = batch->empty();
    processUpdates(p, pollCtx, std::move(*batch));
    if (empty && pollCtx->waitFor(timing.emptyBatchPause)) return;
  }
}

base::Result<std::vector<Json>> getUpdates(Plugin& p, const base::Ctx& ctx) {
  apiSnapshot snap = p.snapshot();
  int64_t offset = p.offset.load();
  if (base::trimSpace(snap.api.token).empty() || !snap.api.client) return base::fail("bot not initialized");
  Json request = {{"offset", offset}, {"timeout", kPollTimeoutSeconds}, {"allowed_updates", allowedUpdates()}};
  auto result = telegramCall(ctx, snap.api, "getUpdates", request);
  if (!result) return base::fail(result.error());
  std::vector<Json> updates;
  if (!result->is_array()) return updates;
  // One unusable element never holds up the rest: it is skipped with a
  // warning, and the offset moves past it with the updates that follow it.
  for (size_t i = 0; i < result->size(); ++i) {
    Json& u = (*result)[i];
    const char* reason = nullptr;
    if (!u.is_object()) {
      reason = "not an object";
    } else if (auto id = u.find("update_id"); id != u.end() && base::toInt(*id, INT64_MIN) == INT64_MIN) {
      reason = "no usable update_id";
    }
    if (reason) {
      snap.log.warn("telegram.update_skipped",
                    {{"index", i}, {"update_id", base::formatV(member(u, "update_id"))}, {"reason", reason}});
      continue;
    }
    updates.push_back(std::move(u));
  }
  return updates;
}

void processUpdates(Plugin& p, const base::Ctx& ctx, std::vector<Json> batch) {
  for (Json& update : batch) {
    // After a stop the rest of the batch stays unconfirmed and comes again.
    if (ctx->done()) return;
    int64_t id = base::toInt64(member(update, "update_id"));
    if (id < p.offset.load()) continue;
    std::string chat = updateChatKey(update);
    updateQueues::AsyncJob job = [&p, self = p.weak_from_this().lock(), ctx,
                                  u = std::move(update)](bool run, std::function<void()> done) mutable {
      if (!run) {
        reportDropped(p, 1, "perception stopped");
        return done();
      }
      handleUpdateAsync(p, ctx, std::move(u), std::move(done));
    };
    updateQueues::offer taken;
    // All queues full: the update waits here, unconfirmed, until there is
    // room; a stop meanwhile leaves it to be fetched again.
    while ((taken = p.inbound->pushAsync(chat, ctx, std::move(job))) == updateQueues::offer::busy) {
      if (!p.inbound->waitForRoom(ctx)) return;
    }
    // One chat flooding faster than its updates are handled loses the
    // newest ones; the other chats go on.
    if (taken == updateQueues::offer::chatFull) reportDropped(p, 1, "chat queue full");
    // Queued or dropped, the update is confirmed. A poll task left behind
    // by a slow stop may queue an old update after a newer task moved on:
    // the offset only ever goes up.
    p.raiseOffset(id == std::numeric_limits<int64_t>::max() ? id : id + 1);
  }
}

}  // namespace telegram
