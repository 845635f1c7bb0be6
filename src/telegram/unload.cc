// Unloading: ends a still-running poll task, stops the typing indicators,
// deletes the broadcast messages still in chats (within 3 seconds; the live
// stream messages first) and, at the same time, keeps the chat activity and
// chain bindings in host storage (with a deadline of its own, so that a
// silent host does not hold the deletes or the unload).
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/task.h"

#include "telegram/outbound/messages.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_relay.h"
#include "telegram/broadcast/typing.h"
#include "telegram/plugin.h"

namespace telegram {
namespace {

constexpr std::chrono::seconds kUnloadDeleteDeadline{3};
constexpr std::chrono::milliseconds kUnloadPersistDeadline{1500};
// Untracking the deleted messages may take this much past the deletions.
constexpr std::chrono::milliseconds kUnloadUntrackDeadline{500};
// Part of the deletion window given to live messages whose first send is
// still on its way, so that they are deleted too.
constexpr std::chrono::milliseconds kFirstSendGrace{1000};

// The messages to delete: the live stream messages first (each session's
// delete timer is stopped and the session removed), then the other sent
// broadcast messages, each once.
std::vector<sentMsg> messagesToDelete(Plugin& p) {
  std::vector<sentMsg> out = takeStreamSessions(p, kFirstSendGrace);
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& m : out) seen.insert({m.chatID, m.messageID});
  for (auto& m : allSentMessages(p)) {
    if (seen.insert({m.chatID, m.messageID}).second) out.push_back(std::move(m));
  }
  return out;
}

// Runs `fn` on a task of its own and returns a wait for its end (bounded by
// the caller); runs it here when no task can start.
std::function<void(std::chrono::milliseconds)> inBackground(std::function<void()> fn) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  auto run = [d, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(d->mu);
    d->done = true;
    d->cv.notify_all();
  };
  if (base::spawn(run)) run();
  return [d](std::chrono::milliseconds limit) {
    std::unique_lock lk(d->mu);
    d->cv.wait_for(lk, limit, [&] { return d->done; });
  };
}

}  // namespace

base::Error Plugin::OnUnload(const base::Ctx&) {
  std::function<void()> stop;
  base::Ctx pollDone;
  {
    std::lock_guard lk(mu);
    stop = cancel;
    pollDone = done;
  }
  if (stop) stop();
  // The poll task ends at once when cancelled; a stop running alongside
  // drains the chats' updates meanwhile.
  if (pollDone) pollDone->waitFor(kUnloadDeleteDeadline);

  stopAllTyping(*this);

  std::vector<sentMsg> toDelete = messagesToDelete(*this);
  apiSnapshot snap = snapshot();
  snap.log.info("telegram.onunload_cleanup", {{"messages_to_delete", toDelete.size()}});

  std::weak_ptr<Plugin> weak = weak_from_this();
  auto persisted = inBackground([weak] {
    auto p = weak.lock();
    if (!p) return;
    base::Ctx ctx = base::Context::withTimeout(base::Context::background(), kUnloadPersistDeadline);
    persistActivityMap(*p, ctx);
    persistChatChainBindings(*p, ctx);
    ctx->cancel();
  });

  // One deadline for every deletion; chats in parallel, each chat's live
  // messages first. Only a message that is gone loses its pending-delete
  // record; one that could not be deleted stays recorded for the forced
  // pass of the next start.
  base::Ctx deletion = base::Context::withTimeout(base::Context::background(), kUnloadDeleteDeadline);
  std::vector<base::Error> outcomes = deleteMessagesPaced(*this, toDelete, deletion);
  deletion->cancel();
  base::Ctx untrack = base::Context::withTimeout(base::Context::background(), kUnloadUntrackDeadline);
  for (size_t i = 0; i < toDelete.size(); ++i) {
    if (!outcomes[i] && !untrack->done()) untrackMessage(*this, toDelete[i].chatID, toDelete[i].messageID, untrack);
  }
  untrack->cancel();
  persisted(kUnloadPersistDeadline);
  // A perception stop running alongside ends first (it has its own bounds).
  base::Ctx stopped;
  {
    std::lock_guard lk(mu);
    stopped = stopFinished;
  }
  if (stopped) stopped->waitFor(kUnloadDeleteDeadline);
  snap.log.info("telegram.unloaded");
  return {};
}

}  // namespace telegram
