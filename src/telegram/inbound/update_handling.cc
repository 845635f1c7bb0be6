// Handling of one update, in two forms that log and do the same: the waiting
// form (handleUpdate) and the form of the chat queues (handleUpdateAsync),
// whose plain messages go from step to step on the host's answers.
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "base/task.h"
#include "pluginbus/conn.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/typing.h"
#include "telegram/chat/callbacks.h"
#include "telegram/chat/chains.h"
#include "telegram/chat/commands.h"
#include "telegram/inbound/albums.h"
#include "telegram/inbound/message_guards.h"
#include "telegram/outbound/download.h"
#include "telegram/inbound/perception.h"
#include "telegram/inbound/poll.h"
#include "telegram/inbound/reaction_perception.h"
#include "telegram/outbound/status_reactions.h"
#include "telegram/routing.h"
#include "telegram/topics.h"
#include "telegram/inbound/update_ledger.h"

namespace telegram {
namespace {

using base::Json;
using base::member;

// The message an update carries (null for none) and whether it is an edit.
std::pair<Json*, bool> messageOf(Json& update) {
  for (auto [kind, isEdit] : kUpdateMessageKinds) {
    if (auto it = update.find(kind); it != update.end() && it->is_object()) return {&*it, isEdit};
  }
  return {nullptr, false};
}

// Logs a message's arrival; the chat id.
std::string logReceived(const base::Logger& l, int64_t id, const Json& message, bool edited) {
  std::string chatID = base::idToString(member(member(message, "chat"), "id"));
  const Json& textV = member(message, "text");
  std::string_view text = textV.is_string() ? std::string_view(textV.get_ref<const std::string&>()) : "";
  l.info("telegram.update_received",
         {{"kind", "message"}, {"update_id", id}, {"chat_id", chatID}, {"text", text}, {"edited", edited}});
  return chatID;
}

// Logs a message's arrival and notes its chat's activity; the chat id.
std::string receiveMessage(Plugin& p, const base::Logger& l, int64_t id, const Json& message, bool edited) {
  std::string chatID = logReceived(l, id, message, edited);
  // An incoming message from the chat is handled from here on.
  if (!chatID.empty()) noteChatActivity(p, chatID);
  return chatID;
}

// True when the message is to make nothing: another bot's (unless the
// configuration accepts them), or an edit that changes nothing. Logs its
// arrival and why it is dropped.
bool dropMessage(Plugin& p, const apiSnapshot& snap, int64_t id, const Json& message, bool edited) {
  bool bot = !snap.cfg.acceptBotMessages && sentByBot(message);
  bool unchanged = !bot && p.guards->unchangedEdit(message, edited);
  if (!bot && !unchanged) return false;
  std::string chatID = logReceived(snap.log, id, message, edited);
  if (bot) {
    if (p.guards->botLogDue(chatID, std::chrono::steady_clock::now())) {
      snap.log.info("telegram.bot_message_ignored", {{"chat_id", chatID}});
    }
  } else {
    snap.log.info("telegram.edit_unchanged",
                  {{"update_id", id}, {"chat_id", chatID}, {"message_id", base::idToString(member(message, "message_id"))}});
  }
  return true;
}

void logBuilt(const base::Logger& l, int64_t id, Json& record) {
  if (record.contains("routing_hint")) {
    l.info("telegram.perception_built",
           {{"update_id", id}, {"has_routing_hint", true}, {"hint", base::formatV(record["routing_hint"])}});
  } else {
    l.info("telegram.perception_built", {{"update_id", id}, {"has_routing_hint", false}});
  }
}

void logNil(const base::Logger& l, int64_t id, const std::string& chatID) {
  l.warn("telegram.perception_nil", {{"update_id", id}, {"chat_id", chatID}, {"reason", "buildPerception returned nil"}});
}

// An emission cut short by the stop (cancelled) or never written (the
// connection was closed): the update is not handled and comes again. One
// that was written when the host's input ended counts as delivered: the
// host has it.
bool emissionCutShort(const base::Error& err) {
  if (!err) return false;
  if (base::is(err, base::ErrCanceled())) return true;
  return base::is(err, pluginbus::ErrConnClosed()) && !base::is(err, pluginbus::ErrAnswerLost());
}

bool isCommandText(const Json& message) {
  const Json& text = member(message, "text");
  return text.is_string() && parseCommand(text.get_ref<const std::string&>()).has_value();
}

// One plain message on its way: built, routed, emitted, then typing. Each
// step runs on the thread that brought the host's answer before it; none
// waits.
struct quickUpdate {
  std::shared_ptr<Plugin> keep;
  Plugin& p;
  base::Ctx ctx;
  base::Logger log;
  int64_t id;
  std::string chatID;
  Json record;
  std::optional<std::string> boundChain;  // the chat's chain, when the hint asked for it
  std::function<void(bool)> done;
  std::atomic<bool> finished{false};
  bool handled = true;  // false when a stop kept it from the host
  // The message's version, forgotten when the update is not handled.
  std::optional<messageGuards::messageKey> version;
  bool typing = true;   // false for a reaction: it asks for no answer

  quickUpdate(Plugin& plugin, base::Ctx c, base::Logger l, int64_t updateID, std::function<void(bool)> d)
      : keep(plugin.weak_from_this().lock()),
        p(plugin),
        ctx(std::move(c)),
        log(std::move(l)),
        id(updateID),
        done(std::move(d)) {}

  // Ends the update (once); the chat's next update may start from here.
  void finish() {
    if (finished.exchange(true)) return;
    if (!handled) p.guards->forget(version);
    done(handled);
  }
  // Runs a step; false when it threw, which ends the update as a throw in
  // the waiting form would (the caller then finishes it).
  template <class F>
  bool step(F&& f) {
    try {
      f();
      return true;
    } catch (const std::exception& ex) {
      log.warn("telegram.update_failed", {{"update_id", id}, {"err", ex.what()}});
      return false;
    }
  }
};

void typeAndFinish(const std::shared_ptr<quickUpdate>& q, const std::string& chainID) {
  // After a stop's drain nothing starts typing any more.
  if (!q->ctx->done()) q->step([&] { startTyping(q->p, q->p.snapshot().api, q->chatID, chainID, "typing"); });
  q->finish();
}

void afterEmit(const std::shared_ptr<quickUpdate>& q) {
  if (q->ctx->done() || !q->typing) return q->finish();
  if (q->boundChain) return typeAndFinish(q, *q->boundChain);
  // A reply routed by the registry did not look up the chat's chain.
  if (!q->step([&] {
        getBoundChainIDAsync(q->p, q->ctx, q->chatID, [q](boundChain b) { typeAndFinish(q, b.chainID); });
      })) {
    q->finish();
  }
}

void emitRecord(const std::shared_ptr<quickUpdate>& q) {
  // The emit function is read now, as the waiting form reads it: a stop
  // meanwhile has taken it away.
  pluginsdk::EmitFunc emitFn;
  {
    std::lock_guard lk(q->p.mu);
    emitFn = q->p.emit;
  }
  bool ok = q->step([&] {
    logBuilt(q->log, q->id, q->record);
    if (!emitFn) q->log.warn("telegram.emit_nil", {{"update_id", q->id}, {"reason", "emit callback is nil"}});
  });
  // Without an emit function perception has stopped: the update comes again.
  if (!emitFn) q->handled = false;
  if (!ok || !emitFn) return q->finish();
  if (const auto* emitter = emitFn.target<pluginsdk::PerceptionEmitter>()) {
    // The host's answer (at most 30 s) carries the update on.
    if (!q->step([&] {
          q->p.ledger->emitting(q->id);
          auto seen = perceivedMessageOf(q->record);
          emitter->async(std::move(q->record), [q, seen](base::Error err) {
            if (emissionCutShort(err)) {
              q->handled = false;
              return q->finish();
            }
            if (!err) markPerceived(q->p, seen);
            afterEmit(q);
          });
        })) {
      q->finish();
    }
    return;
  }
  if (!q->step([&] { emitFn(std::move(q->record)); })) return q->finish();
  afterEmit(q);
}

void routeAndEmit(const std::shared_ptr<quickUpdate>& q, const apiSnapshot& snap, Json& update, Json& message,
                  bool edited) {
  enum class then { finish, emit, ask };
  then next = then::finish;
  bool ok = q->step([&] {
    q->p.topics->noteUpdate(update);
    q->chatID = receiveMessage(q->p, q->log, q->id, message, edited);
    // The message is moved into the record (its "raw_update"), not copied.
    auto record = preparePerception(snap, std::move(message), q->id, edited);
    if (!record) return logNil(q->log, q->id, q->chatID);
    q->record = std::move(*record);
    next = routeReply(q->p, q->chatID, q->record) ? then::emit : then::ask;
  });
  if (!ok || next == then::finish) return q->finish();
  if (next == then::emit) return emitRecord(q);
  bool asked = q->step([&] {
    getBoundChainIDAsync(q->p, q->ctx, q->chatID, [q](boundChain b) {
      if (!q->step([&] { setBoundHint(q->record, b); })) return q->finish();
      q->boundChain = std::move(b.chainID);
      emitRecord(q);
    });
  });
  if (!asked) q->finish();
}

// A reaction: built and routed without asking anybody, then emitted.
void reactionAndEmit(Plugin& p, const base::Ctx& ctx, const Json& update, std::function<void(bool)>& done) {
  auto q = std::make_shared<quickUpdate>(p, ctx, p.snapshot().log, base::toInt64(member(update, "update_id")),
                                         std::move(done));
  q->typing = false;
  bool built = false;
  bool ok = q->step([&] {
    if (auto record = reactionPerception(p, q->log, update)) {
      q->chatID = base::toString(member(*record, "chat_id"));
      q->record = std::move(*record);
      built = true;
    }
  });
  if (!ok || !built) return q->finish();
  emitRecord(q);
}

// True when the update went the quick way (and `done` is its own).
bool tryQuick(Plugin& p, const base::Ctx& ctx, Json& update, std::function<void(bool)>& done) {
  pluginsdk::EmitFunc emitFn;
  {
    std::lock_guard lk(p.mu);
    emitFn = p.emit;
  }
  if (!emitFn.target<pluginsdk::PerceptionEmitter>() || member(update, "callback_query").is_object()) return false;
  auto [message, edited] = messageOf(update);
  if (!message && member(update, kReactionUpdateKind).is_object()) {
    reactionAndEmit(p, ctx, update, done);
    return true;
  }
  if (!message || isCommandText(*message) || carriesMedia(*message)) return false;
  apiSnapshot snap = p.snapshot();
  if (dropMessage(p, snap, base::toInt64(member(update, "update_id")), *message, edited)) {
    p.topics->noteUpdate(update);
    done(true);
    return true;
  }
  auto q = std::make_shared<quickUpdate>(p, ctx, snap.log, base::toInt64(member(update, "update_id")), std::move(done));
  q->version = messageGuards::keyOf(*message);
  routeAndEmit(q, snap, update, *message, edited);
  return true;
}

// Emits a built record and waits for the host's answer (at most 30 s); the
// message it is about gets its status reaction once the host took it.
// `ids` are the updates it carries (more than one for an album), the first
// the one it is logged under. False when perception stopped or a stop cut
// the emission short: the updates come again.
bool emitWaiting(Plugin& p, const base::Logger& l, const std::vector<int64_t>& ids, Json record) {
  int64_t id = ids.front();
  logBuilt(l, id, record);
  pluginsdk::EmitFunc emitFn;
  {
    std::lock_guard lk(p.mu);
    emitFn = p.emit;
  }
  if (!emitFn) {
    l.warn("telegram.emit_nil", {{"update_id", id}, {"reason", "emit callback is nil"}});
    return false;
  }
  if (const auto* emitter = emitFn.target<pluginsdk::PerceptionEmitter>()) {
    for (int64_t each : ids) p.ledger->emitting(each);
    auto seen = perceivedMessageOf(record);
    base::Error err = emitter->emit(std::move(record));
    if (emissionCutShort(err)) return false;
    if (!err) markPerceived(p, seen);
    return true;
  }
  emitFn(std::move(record));
  return true;
}

// Typing once a perception is out, unless a stop's drain ended meanwhile.
// The routing hint's lookup is reused; a reply routed by the registry did
// not look up the chat's chain, so that is asked here.
void typeAfterEmission(Plugin& p, const base::Ctx& ctx, const std::string& chatID,
                       std::optional<std::string> boundChain) {
  if (ctx->done()) return;
  std::string chainID = boundChain ? std::move(*boundChain) : getBoundChainID(p, ctx, chatID).chainID;
  startTyping(p, p.snapshot().api, chatID, chainID, "typing");
}

}  // namespace

bool handleUpdate(Plugin& p, const base::Ctx& ctx, Json update) {
  apiSnapshot snap = p.snapshot();
  const base::Logger& l = snap.log;
  int64_t id = base::toInt64(member(update, "update_id"));
  p.topics->noteUpdate(update);
  if (member(update, "callback_query").is_object()) {
    l.info("telegram.update_received", {{"kind", "callback_query"}, {"update_id", id}});
    handleCallback(p, ctx, member(update, "callback_query"));
    return true;
  }
  auto [message, edited] = messageOf(update);
  if (!message && member(update, kReactionUpdateKind).is_object()) {
    auto record = reactionPerception(p, l, update);
    return !record || emitWaiting(p, l, {id}, std::move(*record));
  }
  if (!message) {
    l.info("telegram.update_received", {{"kind", "unsupported"}, {"update_id", id}});
    return true;
  }
  if (dropMessage(p, snap, id, *message, edited)) return true;
  auto version = messageGuards::keyOf(*message);
  std::string chatID = receiveMessage(p, l, id, *message, edited);
  if (handleCommand(p, ctx, *message)) {
    const Json& textV = member(*message, "text");
    l.info("telegram.command_handled",
           {{"update_id", id}, {"text", textV.is_string() ? textV.get_ref<const std::string&>() : ""}});
    return true;
  }
  std::optional<std::string> boundChain;  // the chat's chain, when the routing hint asked for it
  // The message is moved into the record (its "raw_update"), not copied.
  auto record = buildPerception(p, ctx, std::move(*message), id, edited, &boundChain);
  if (!record) {
    logNil(l, id, chatID);
    return true;
  }
  if (!emitWaiting(p, l, {id}, std::move(*record))) {
    p.guards->forget(version);
    return false;
  }
  typeAfterEmission(p, ctx, chatID, std::move(boundChain));
  return true;
}

bool handleAlbum(Plugin& p, const base::Ctx& ctx, std::vector<Json> updates, const std::vector<int64_t>& ids) {
  apiSnapshot snap = p.snapshot();
  const base::Logger& l = snap.log;
  std::string chatID;
  std::optional<Json> merged;  // the first message's record
  Json parts = Json::array();
  Json messageIDs = Json::array();
  std::string caption;
  std::string group = updates.empty() ? "" : albumGroupOf(updates.front());
  std::vector<std::optional<messageGuards::messageKey>> versions;
  for (size_t i = 0; i < updates.size(); ++i) {
    Json& update = updates[i];
    p.topics->noteUpdate(update);
    auto [message, edited] = messageOf(update);
    if (!message || dropMessage(p, snap, ids[i], *message, edited)) continue;
    chatID = receiveMessage(p, l, ids[i], *message, edited);
    versions.push_back(messageGuards::keyOf(*message));
    std::string messageID = base::idToString(member(*message, "message_id"));
    auto record = preparePerception(snap, std::move(*message), ids[i], edited);
    if (!record) {
      logNil(l, ids[i], chatID);
      continue;
    }
    messageIDs.push_back(std::move(messageID));
    if (caption.empty()) caption = base::toString((*record)["text"]);
    Json& content = (*record)["content"];
    if (content.is_object() && content["parts"].is_array()) {
      for (Json& part : content["parts"]) parts.push_back(std::move(part));
    } else if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
      parts.push_back({{"type", "text"}, {"text", content}, {"format", "plain"}});
    }
    if (!merged) merged = std::move(*record);
  }
  if (!merged) return true;  // every message filtered out
  Json& record = *merged;
  record["text"] = caption;
  if (parts.empty()) {
    record["content"] = caption;
  } else {
    record["content"] = Json{{"parts", std::move(parts)}};
  }
  record["raw_data"]["media_group_id"] = group;
  record["raw_data"]["message_ids"] = messageIDs;
  autoDownloadMedia(ctx, snap.cfg, snap.api, l, chatID, record);
  std::optional<std::string> boundChain = injectRoutingHint(p, ctx, chatID, record);
  // A reply to any message of the album goes to the chain that answers it.
  std::string routed = base::toString(member(member(record, "routing_hint"), "target_chain_id"));
  if (ctx->done() || !emitWaiting(p, l, ids, std::move(record))) {
    for (const auto& v : versions) p.guards->forget(v);
    return false;
  }
  for (const Json& m : messageIDs) registerReceived(p, chatID, base::toInt64(m), routed);
  typeAfterEmission(p, ctx, chatID, std::move(boundChain));
  return true;
}

void handleUpdateAsync(Plugin& p, const base::Ctx& ctx, Json update, std::function<void(bool)> done) {
  int64_t id = base::toInt64(member(update, "update_id"));
  try {
    if (tryQuick(p, ctx, update, done)) return;
  } catch (const std::exception& ex) {
    p.snapshot().log.warn("telegram.update_failed", {{"update_id", id}, {"err", ex.what()}});
    if (done) done(true);
    return;
  }
  auto waiting = [&p, self = p.weak_from_this().lock(), ctx, id, u = std::move(update), done]() mutable {
    bool handled = true;
    try {
      handled = handleUpdate(p, ctx, std::move(u));
    } catch (const std::exception& ex) {
      p.snapshot().log.warn("telegram.update_failed", {{"update_id", id}, {"err", ex.what()}});
    }
    done(handled);
  };
  // The read loop must not wait on the host: the waiting form gets a task.
  if (!pluginbus::onReadLoop() || base::spawn(waiting)) waiting();
}

}  // namespace telegram
