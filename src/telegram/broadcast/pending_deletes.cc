#include "telegram/broadcast/pending_deletes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/task.h"
#include "base/timefmt.h"
#include "pluginsdk/services.h"
#include "telegram/outbound/messages.h"
#include "telegram/outbound/outbox.h"

namespace telegram {
namespace {

// Zero means no override, so the environment or the default decides.
std::atomic<int64_t> testRetryPeriodMs{0};

// Read once per process, so later changes of the variable have no effect. Zero, a negative number
// or text that is no number gives the default period.
std::chrono::milliseconds retryPeriodFromEnv() {
  static const std::chrono::milliseconds period = [] {
    const char* v = std::getenv("TELEGRAM_TEST_PENDING_DELETE_PERIOD_MS");
    int64_t ms = v ? std::atoll(v) : 0;
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kPendingDeleteRetryPeriod);
  }();
  return period;
}

// A stored record that a pass can act on: an object with a non-empty text
// "chat_id" and a "message_id" that coerces to a positive number.
struct listedRecord {
  std::string chatID;
  int64_t messageID = 0;
};
std::optional<listedRecord> usableRecord(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const base::Json& chat = base::member(value, "chat_id");
  if (!chat.is_string() || chat.get_ref<const std::string&>().empty()) return std::nullopt;
  int64_t id = base::toInt64(base::member(value, "message_id"));
  if (id <= 0) return std::nullopt;
  return listedRecord{chat.get<std::string>(), id};
}

// The periodic pass: unforced, on a background context; passes never overlap
// because one task runs them all.
// One periodic pass, on a pool task, then the timer for the next: the
// passes hold no thread between them. They end with `ctx` or the plugin.
void schedulePass(std::weak_ptr<Plugin> weak, base::Ctx ctx, std::chrono::milliseconds period) {
  (void)base::afterFunc(period, [weak, ctx, period] {
    if (ctx->done()) return;
    auto pass = [weak, ctx, period] {
      if (ctx->done()) return;
      if (auto p = weak.lock()) {
        retryPendingDeletes(*p, base::Context::background(), false);
        schedulePass(weak, ctx, period);
      }
    };
    // Refused, the pass is skipped and the next is set.
    if (base::spawn(pass)) schedulePass(weak, ctx, period);
  });
}

}  // namespace

namespace {

// Runs the queued writes one after another, then ends.
void runRecordWrites(const std::shared_ptr<recordWrites>& w) {
  std::unique_lock lk(w->mu);
  while (!w->ops.empty()) {
    auto op = std::move(w->ops.front());
    w->ops.pop_front();
    lk.unlock();
    op();
    op = nullptr;
    lk.lock();
    ++w->written;
    w->idle.notify_all();
  }
  w->busy = false;
}

}  // namespace

void writeRecordLater(Plugin& p, std::function<void()> op) {
  auto w = p.broadcast->recordWriter;
  {
    std::lock_guard lk(w->mu);
    w->ops.push_back(std::move(op));
    ++w->asked;
    if (w->busy) return;
    w->busy = true;
  }
  // No task: the writes run here, in order all the same.
  if (base::spawn([w] { runRecordWrites(w); })) runRecordWrites(w);
}

void flushRecordWrites(Plugin& p, std::chrono::steady_clock::duration limit) {
  auto w = p.broadcast->recordWriter;
  std::unique_lock lk(w->mu);
  uint64_t target = w->asked;
  w->idle.wait_for(lk, limit, [&] { return w->written >= target; });
}

// Chat 42 and message 7 give "42:7". Storing and removing a record both build the key here, so a
// changed format would orphan records already stored.
std::string pendingDeleteKey(const std::string& chatID, int64_t messageID) {
  return chatID + ":" + std::to_string(messageID);
}

void trackMessage(Plugin& p, const std::string& chatID, int64_t messageID) {
  if (messageID <= 0 || chatID.empty()) return;
  {
    std::lock_guard lk(p.broadcast->mu);
    auto& list = p.broadcast->sentMessages;
    list.push_back({chatID, messageID});
    if (list.size() > kSentMessagesMax) list.erase(list.begin(), list.end() - kSentMessagesMax);
  }
  if (!p.sdk) return;
  base::OJson value = {{"chat_id", chatID}, {"message_id", messageID}, {"created_at", base::nowRFC3339()}};
  writeRecordLater(p, [sdk = p.sdk, key = pendingDeleteKey(chatID, messageID), value = std::move(value)] {
    auto ctx = base::Context::withTimeout(base::Context::background(), kRecordWriteDeadline);
    (void)pluginsdk::PutPluginStorage(*sdk, ctx, kPendingDeletesNamespace, key, value);
    ctx->cancel();
  });
}

void untrackMessage(Plugin& p, const std::string& chatID, int64_t messageID, const base::Ctx& ctx) {
  if (messageID <= 0 || chatID.empty() || !p.sdk) return;
  if (!ctx) {
    // Behind its put in the ordered writes: no task waits for the host here.
    writeRecordLater(p, [sdk = p.sdk, key = pendingDeleteKey(chatID, messageID)] {
      auto bound = base::Context::withTimeout(base::Context::background(), kRecordWriteDeadline);
      (void)pluginsdk::DeletePluginStorage(*sdk, bound, kPendingDeletesNamespace, key);
      bound->cancel();
    });
    return;
  }
  // Its put, asked for earlier, goes first.
  flushRecordWrites(p, kRecordFlushLimit);
  (void)pluginsdk::DeletePluginStorage(*p.sdk, ctx, kPendingDeletesNamespace, pendingDeleteKey(chatID, messageID));
}

void forgetSentMessage(Plugin& p, const std::string& chatID, int64_t messageID) {
  std::lock_guard lk(p.broadcast->mu);
  std::erase_if(p.broadcast->sentMessages,
                [&](const sentMsg& m) { return m.messageID == messageID && m.chatID == chatID; });
}

// True when another attempt would be pointless. The refusals are recognised by their error text,
// so this depends on the wording that deleteMessage passes on.
bool deleteLeftNothing(const base::Error& err) {
  if (!err) return true;
  const std::string& m = err.message();
  return m.find("message can't be deleted") != std::string::npos || m.find("error 403") != std::string::npos;
}

std::vector<base::Error> deleteMessagesPaced(Plugin& p, const std::vector<sentMsg>& msgs, const base::Ctx& ctx) {
  struct Batch {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<base::Error> errs;  // guarded by mu
    size_t left = 0;                // guarded by mu
  };
  auto batch = std::make_shared<Batch>();
  batch->errs.assign(msgs.size(), base::Error("delete not attempted"));
  batch->left = msgs.size();
  auto finish = [batch](size_t i, base::Error err) {
    std::lock_guard lk(batch->mu);
    batch->errs[i] = std::move(err);
    --batch->left;
    batch->cv.notify_all();
  };
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  const botAPI api = p.snapshot().api;
  for (size_t i = 0; i < msgs.size(); ++i) {
    sentMsg m = msgs[i];
    // Each delete waits out its chat's holds within `ctx`.
    postDelete(ctx, api, m.chatID, m.messageID, [weak, m, i, finish](const base::Error& err) {
      if (auto plugin = weak.lock(); plugin && !err) forgetSentMessage(*plugin, m.chatID, m.messageID);
      finish(i, err);
    });
  }
  auto wake = ctx->onDone([batch] {
    std::lock_guard lk(batch->mu);
    batch->cv.notify_all();
  });
  std::vector<base::Error> out;
  {
    std::unique_lock lk(batch->mu);
    batch->cv.wait(lk, [&] { return batch->left == 0 || ctx->done(); });
    out = batch->errs;
  }
  ctx->removeOnDone(wake);
  return out;
}

// Empties the list in the same locked step, so no message is handed out twice. The stored records
// are not touched.
std::vector<sentMsg> allSentMessages(Plugin& p) {
  std::lock_guard lk(p.broadcast->mu);
  return std::exchange(p.broadcast->sentMessages, {});
}

namespace {

// The messages this process still shows and will delete on its own: running
// streams' messages and tool messages not yet deleted.
std::set<std::pair<std::string, int64_t>> liveMessages(Plugin& p) {
  std::set<std::pair<std::string, int64_t>> out;
  // Lock order: broadcast->mu first, then the lock of one session or tool message. Code that takes
  // both the other way round could deadlock with this.
  std::lock_guard lk(p.broadcast->mu);
  for (const auto& [chain, s] : p.broadcast->sessions) {
    std::lock_guard sl(s->mu);
    if (s->messageID > 0) out.insert({s->chatID, s->messageID});
  }
  for (const auto& [key, t] : p.broadcast->toolMsgs) {
    std::lock_guard tl(t->mu);
    if (t->messageID > 0) out.insert({t->chatID, t->messageID});
  }
  return out;
}

}  // namespace

void retryPendingDeletes(Plugin& p, const base::Ctx& ctx, bool force) {
  if (!p.sdk) return;
  auto page = pluginsdk::ListPluginStorage(*p.sdk, ctx, kPendingDeletesNamespace, "", kPendingDeletesPage);
  if (!page || page->items.empty()) return;
  // A listing longer than the page asked for is cut: one pass, one page.
  if (page->items.size() > static_cast<size_t>(kPendingDeletesPage)) page->items.resize(kPendingDeletesPage);

  std::set<std::pair<std::string, int64_t>> live;
  // A forced pass leaves this set empty and so also deletes messages still in use.
  if (!force) live = liveMessages(p);
  // `keys`, `msgs` and later `outcomes` share one index, so each must be filled in step with the
  // others.
  std::vector<std::string> keys;
  std::vector<sentMsg> msgs;
  for (const auto& entry : page->items) {
    auto record = usableRecord(entry.value);
    if (!record) continue;  // malformed: left stored
    if (live.contains({record->chatID, record->messageID})) continue;
    keys.push_back(entry.key);
    msgs.push_back({record->chatID, record->messageID});
  }

  apiSnapshot snap = p.snapshot();
  // The deletions have a deadline of their own and do not end with the caller's context, which
  // governs only the storage calls.
  base::Ctx deletion = base::Context::withTimeout(base::Context::background(), kPendingDeleteDeadline);
  std::vector<base::Error> outcomes = deleteMessagesPaced(p, msgs, deletion);
  deletion->cancel();
  // Example: outcomes of success, "error 403" and "error 429" count 1 in a normal pass and 2 in a
  // forced one.
  int64_t count = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // A forced pass also drops records of messages that can no longer be
    // deleted; a 429 or a time-out keeps the record for the next pass.
    bool gone = force ? deleteLeftNothing(outcomes[i]) : !outcomes[i];
    if (!gone) continue;
    (void)pluginsdk::DeletePluginStorage(*p.sdk, ctx, kPendingDeletesNamespace, keys[i]);
    ++count;
  }
  if (count > 0) snap.log.info("telegram.pending_deletes_cleaned", {{"count", count}, {"force_clear", force}});
}

void startPendingDeleteRetryLoop(Plugin& p, const base::Ctx& ctx) {
  schedulePass(p.weak_from_this(), ctx ? ctx : base::Context::background(), pendingDeleteRetryPeriod());
}

std::chrono::milliseconds pendingDeleteRetryPeriod() {
  int64_t ms = testRetryPeriodMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : retryPeriodFromEnv();
}

void setPendingDeleteRetryPeriodForTest(std::chrono::milliseconds period) { testRetryPeriodMs = period.count(); }

}  // namespace telegram
