#include "telegram/inbound/poll.h"

#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/task.h"
#include "telegram/outbound/api.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/node_events.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_relay.h"
#include "telegram/broadcast/typing.h"
#include "telegram/chat/commands.h"
#include "telegram/inbound/albums.h"
#include "telegram/inbound/update_ledger.h"
#include "telegram/inbound/update_queues.h"
#include "telegram/inbound/update_records.h"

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
                                  if (!plugin || plugin->eventsStopped.load()) return;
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
  if (const Json& r = member(update, "message_reaction"); r.is_object()) {
    return base::idToString(member(member(r, "chat"), "id"));
  }
  return "";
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

// True when `v` holds at most `limit` bytes of text and members (a bounded
// walk: it stops once past the limit).
bool withinBytes(const Json& v, size_t limit) {
  size_t total = 0;
  std::vector<const Json*> stack{&v};
  while (!stack.empty()) {
    const Json* j = stack.back();
    stack.pop_back();
    total += 8;
    if (j->is_string()) total += j->get_ref<const std::string&>().size();
    if (j->is_object()) {
      for (const auto& [k, m] : j->items()) {
        total += k.size();
        stack.push_back(&m);
      }
    } else if (j->is_array()) {
      for (const auto& m : *j) stack.push_back(&m);
    }
    if (total > limit) return false;
  }
  return true;
}

// Telegram took a getUpdates with `offset`: what lies below is confirmed.
void noteConfirmed(Plugin& p, int64_t offset) {
  p.raiseOffset(offset);
  for (const auto& key : p.ledger->confirmed(offset)) deleteUpdateRecord(p, key);
}

// Waits after a batch until the next poll is worth making. Updates held at
// Telegram come back with every poll, so while some are in flight the poll
// waits: for all of them to be handled, or, once kBusyPollInterval has
// passed, for any progress (or for a batch that brought new updates and had
// room for more, or while an album collects), or at most
// kStallPollInterval. True when `ctx` ended.
bool waitBeforePoll(Plugin& p, const base::Ctx& ctx, std::chrono::steady_clock::time_point polled,
                    uint64_t progressAtPoll, size_t fresh, size_t batchSize) {
  updateLedger& l = *p.ledger;
  auto busyMark = polled + kBusyPollInterval;
  auto stallMark = polled + kStallPollInterval;
  // An album still collecting its messages polls at the busy pace too: its
  // rest may wait at Telegram behind the updates given again.
  bool roomForMore = (fresh > 0 && batchSize < kTelegramBatchLimit) || p.albums->open() > 0;
  while (!ctx->done()) {
    if (l.inFlight() == 0) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= stallMark) return false;
    if (now >= busyMark && (roomForMore || l.progress() != progressAtPoll)) return false;
    // Before the busy mark only an idle ledger ends the wait; after it any
    // progress does.
    l.wait(ctx, now >= busyMark ? stallMark : busyMark, now >= busyMark ? std::optional(progressAtPoll) : std::nullopt);
  }
  return true;
}

// Telegram gave a full batch of updates that are all still in flight: the
// chats' later updates cannot be fetched past them. They go to host storage,
// which lets the offset move on; true when some were recorded.
bool spillStalledWindow(Plugin& p, const base::Ctx& ctx) {
  base::Ctx recordCtx = base::Context::withTimeout(ctx, kSpillDeadline);
  size_t n = recordOpenUpdates(p, recordCtx, false);
  recordCtx->cancel();
  if (n > 0) p.snapshot().log.info("telegram.updates_recorded", {{"count", n}, {"reason", "window stalled"}});
  return n > 0;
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

const Json& allowedUpdates(bool reactions) {
  static const Json list = {"message",        "edited_message", "channel_post",
                            "edited_channel_post", "callback_query", "chat_join_request",
                            "chat_member",    "my_chat_member"};
  static const Json withReactions = [] {
    Json l = list;
    l.push_back("message_reaction");
    return l;
  }();
  return reactions ? withReactions : list;
}

base::Error Plugin::StartPerception(const base::Ctx& startCtx, pluginsdk::EmitFunc e) {
  base::Ctx ctx = startCtx ? startCtx : base::Context::background();
  base::Ctx pollCtx, pollDone;
  {
    std::lock_guard lk(mu);
    if (cancel) return {};  // already running; the new callback is not taken
    emit = std::move(e);
    eventsStopped = false;
    if (!base::trimSpace(cfg.botToken).empty()) {
      pollCtx = base::Context::withCancel(ctx);
      cancel = [pollCtx] { pollCtx->cancel(); };
      handling = base::Context::withCancel(ctx);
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
  if (base::Error err = base::startThread("poll", [this, self = weak_from_this().lock(), pollCtx, pollDone] {
        // What a stop left in storage runs first, before anything new.
        replayUpdateRecords(*this, pollCtx);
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
  auto started = std::chrono::steady_clock::now();
  std::function<void()> stop;
  base::Ctx pollDone, handlingCtx;
  std::string agentSub, llmSub;
  base::Ctx finished = base::Context::withCancel(base::Context::background());
  struct endStop {
    base::Ctx c;
    ~endStop() { c->cancel(); }
  } endGuard{finished};
  eventsStopped = true;
  {
    std::lock_guard lk(mu);
    stopFinished = finished;
    stop = std::exchange(cancel, nullptr);
    pollDone = std::exchange(done, nullptr);
    handlingCtx = handling;
    agentSub = std::exchange(agentEventSub, "");
    llmSub = std::exchange(llmStreamSub, "");
  }
  // Nothing new is fetched; updates already queued wait no further.
  if (stop) stop();
  // The unsubscriptions are host calls that may hang: they run alongside.
  // They are made without waiting: no thread waits on a host that does not
  // answer.
  auto unsubscribed = base::Context::withCancel(base::Context::background());
  base::Ctx unsubscribeCtx = base::Context::withTimeout(ctx, kStopUnsubscribeDeadline);
  {
    auto pending = std::make_shared<std::atomic<int>>(1);
    auto one = [pending, unsubscribed] {
      if (pending->fetch_sub(1) == 1) unsubscribed->cancel();
    };
    for (auto [method, id] : {std::pair<const char*, std::string>{"agent.event.unsubscribe", agentSub},
                              {"event.unsubscribe", llmSub}}) {
      if (!sdk || id.empty()) continue;
      ++*pending;
      sdk->unsubscribeEventsAsync(unsubscribeCtx, method, id, [one](base::Error) { one(); });
    }
    one();
  }
  if (pollDone) pollDone->waitFor(kStopDrain);
  // Updates that have not started are kept for the record; the running ones
  // may finish within the drain.
  inbound->takeWaiting();
  // An album still collecting would lose the rest of its messages, which
  // are no longer fetched: it comes again whole.
  albums->abandonAll();
  auto drainEnd = started + kStopDrain;
  inbound->waitIdle(std::max(std::chrono::steady_clock::duration::zero(), drainEnd - std::chrono::steady_clock::now()));
  {
    std::lock_guard lk(mu);
    emit = nullptr;
    if (handling == handlingCtx) handling = nullptr;
  }
  if (handlingCtx) handlingCtx->cancel();
  // Updates handled during the drain may have started typing after the
  // unload, which runs alongside, stopped it.
  stopAllTyping(*this);
  // What did not run goes to storage; then Telegram is told what is done.
  base::Ctx recordCtx = base::Context::withTimeout(ctx, kStopRecordDeadline);
  size_t recorded = recordOpenUpdates(*this, recordCtx, true);
  recordCtx->cancel();
  confirmHandled(*this, ctx);
  unsubscribed->waitFor(std::max(std::chrono::steady_clock::duration::zero(),
                                 started + kStopUnsubscribeDeadline - std::chrono::steady_clock::now()));
  unsubscribeCtx->cancel();
  apiSnapshot snap = snapshot();
  if (recorded > 0) snap.log.info("telegram.updates_recorded", {{"count", recorded}});
  snap.log.info("telegram.perception.stopped");
  return {};
}

void confirmHandled(Plugin& p, const base::Ctx& ctx) {
  apiSnapshot snap = p.snapshot();
  int64_t offset = std::max(p.offset.load(), p.ledger->confirmable());
  if (offset <= p.offset.load() || base::trimSpace(snap.api.token).empty() || !snap.api.client) return;
  base::Ctx callCtx = base::Context::withTimeout(ctx, kStopConfirmDeadline);
  Json request = {{"offset", offset},
                  {"timeout", 0},
                  {"limit", 1},
                  {"allowed_updates", allowedUpdates(snap.cfg.reactionFeedback)}};
  auto r = telegramCall(callCtx, snap.api, "getUpdates", request);
  callCtx->cancel();
  if (!r) {
    snap.log.warn("telegram.confirm_failed", {{"offset", offset}, {"error", r.error()}});
    return;
  }
  noteConfirmed(p, offset);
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
    auto polled = std::chrono::steady_clock::now();
    size_t size = batch->size();
    uint64_t progress = p.ledger->progress();
    size_t fresh = processUpdates(p, pollCtx, std::move(*batch));
    if (size >= kTelegramBatchLimit && fresh == 0 && p.ledger->inFlight() > 0 && spillStalledWindow(p, pollCtx)) {
      continue;
    }
    if (size == 0 && pollCtx->waitFor(timing.emptyBatchPause)) return;
    if (size > 0 && waitBeforePoll(p, pollCtx, polled, progress, fresh, size)) return;
  }
}

base::Result<std::vector<Json>> getUpdates(Plugin& p, const base::Ctx& ctx) {
  apiSnapshot snap = p.snapshot();
  int64_t offset = std::max(p.offset.load(), p.ledger->confirmable());
  if (base::trimSpace(snap.api.token).empty() || !snap.api.client) return base::fail("bot not initialized");
  Json request = {{"offset", offset},
                  {"timeout", kPollTimeoutSeconds},
                  {"allowed_updates", allowedUpdates(snap.cfg.reactionFeedback)}};
  auto result = telegramCall(ctx, snap.api, "getUpdates", request);
  if (!result) return base::fail(result.error());
  noteConfirmed(p, offset);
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

size_t processUpdates(Plugin& p, const base::Ctx& ctx, std::vector<Json> batch) {
  int64_t offset = p.offset.load();
  base::Ctx handling;
  {
    std::lock_guard lk(p.mu);
    handling = p.handling ? p.handling : ctx;
  }
  bool loggedBelow = false;
  size_t fresh = 0;
  std::set<std::string> refusedChats;  // a refused chat's later updates wait too, in order
  for (Json& update : batch) {
    // After a stop the rest of the batch stays unconfirmed and comes again.
    if (ctx->done()) break;
    int64_t id = base::toInt64(member(update, "update_id"));
    if (id < offset) {
      if (!std::exchange(loggedBelow, true)) {
        p.snapshot().log.warn("telegram.update_skipped", {{"update_id", id}, {"offset", offset}});
      }
      continue;
    }
    std::string chat = updateChatKey(update);
    auto owned = std::make_shared<Json>(std::move(update));
    // The ledger keeps a copy for a stop's record; a huge update is not
    // copied (it holds the offset until handled instead).
    auto admitted = p.ledger->admit(id, withinBytes(*owned, kKeptUpdateBytes) ? owned : nullptr);
    if (admitted != updateLedger::admission::fresh) continue;  // still queued, or handled already
    if (refusedChats.contains(chat) || queueOrJoin(p, handling, chat, id, owned, false) != updateQueues::offer::queued) {
      // Left at Telegram, which gives it again once the queue has room.
      p.ledger->refuse(id);
      refusedChats.insert(chat);
      continue;
    }
    ++fresh;
  }
  return fresh;
}

namespace {

// The handler gets a copy it may take apart while the ledger keeps the
// update for a stop's record; one the ledger does not keep is moved.
Json takeUpdate(Plugin& p, int64_t id, Json& update) {
  return p.ledger->keeps(id) ? Json(update) : std::move(update);
}

// An update's end in the ledger: handled (its record deleted once it has
// nothing left to handle), or unrun, to come again.
void endUpdate(Plugin& p, int64_t id, bool handled) {
  if (!handled) return p.ledger->unrun(id);
  if (std::string record = p.ledger->handled(id); !record.empty()) deleteUpdateRecord(p, record);
}

}  // namespace

updateQueues::offer queueUpdate(Plugin& p, const base::Ctx& handling, const std::string& chat, int64_t id,
                                std::shared_ptr<Json> update, bool beyondLimits) {
  updateQueues::AsyncJob job = [&p, self = p.weak_from_this().lock(), handling, id,
                                u = std::move(update)](bool run, std::function<void()> done) mutable {
    if (!run) {
      p.ledger->unrun(id, u);
      return done();
    }
    Json taken = takeUpdate(p, id, *u);
    u.reset();
    handleUpdateAsync(p, handling, std::move(taken), [&p, self, id, done = std::move(done)](bool handled) {
      endUpdate(p, id, handled);
      done();
    });
  };
  return p.inbound->pushAsync(chat, handling, std::move(job), beyondLimits);
}

updateQueues::offer queueOrJoin(Plugin& p, const base::Ctx& handling, const std::string& chat, int64_t id,
                                std::shared_ptr<Json> update, bool beyondLimits) {
  std::string group = albumGroupOf(*update);
  if (!group.empty() && !p.snapshot().cfg.mergeAlbums) group.clear();
  if (group.empty() || chat.empty()) return queueUpdate(p, handling, chat, id, std::move(update), beyondLimits);
  albumCollector::albumPtr album = p.albums->add(chat, group, id, std::move(update));
  if (!album) return updateQueues::offer::queued;  // joined an album that has its place
  updateQueues::AsyncJob job = [&p, self = p.weak_from_this().lock(), handling, album](
                                   bool run, std::function<void()> done) mutable {
    if (!run) {
      for (auto& [partID, u] : p.albums->close(album)) p.ledger->unrun(partID, u);
      return done();
    }
    p.albums->whenComplete(album, [&p, self, handling, done = std::move(done)](std::vector<albumCollector::part> parts,
                                                                              bool complete) {
      if (!complete) {
        for (auto& [partID, u] : parts) p.ledger->unrun(partID, u);
        return done();
      }
      // Completed on the timer or the poll task: the handling (downloads,
      // host calls) gets a task.
      auto work = [&p, self, handling, done, parts = std::move(parts)]() mutable {
        std::vector<int64_t> ids;
        std::vector<Json> updates;
        for (auto& [partID, u] : parts) {
          ids.push_back(partID);
          updates.push_back(takeUpdate(p, partID, *u));
        }
        bool handled = true;
        try {
          handled = handleAlbum(p, handling, std::move(updates), ids);
        } catch (const std::exception& ex) {
          p.snapshot().log.warn("telegram.update_failed", {{"update_id", ids.front()}, {"err", ex.what()}});
        }
        for (int64_t partID : ids) endUpdate(p, partID, handled);
        done();
      };
      if (base::spawn(work)) work();
    });
  };
  auto offer = p.inbound->pushAsync(chat, handling, std::move(job), beyondLimits);
  // Refused: its messages stay at Telegram (the caller refuses this one).
  if (offer != updateQueues::offer::queued) (void)p.albums->close(album);
  return offer;
}

void replayUpdateRecords(Plugin& p, const base::Ctx& ctx) {
  if (!p.sdk) return;
  base::Ctx readCtx = base::Context::withTimeout(ctx, kReplayDeadline);
  std::vector<replayedUpdate> updates = readUpdateRecords(p, readCtx);
  readCtx->cancel();
  if (updates.empty()) return;
  base::Ctx handling;
  {
    std::lock_guard lk(p.mu);
    handling = p.handling ? p.handling : ctx;
  }
  for (auto& u : updates) {
    std::string chat = updateChatKey(*u.update);
    (void)queueOrJoin(p, handling, chat, u.id, std::move(u.update), true);
  }
  p.snapshot().log.info("telegram.updates_replayed", {{"count", updates.size()}});
}

}  // namespace telegram
