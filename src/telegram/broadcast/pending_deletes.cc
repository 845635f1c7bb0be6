#include "telegram/broadcast/pending_deletes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/task.h"
#include "base/timefmt.h"
#include "pluginsdk/services.h"
#include "telegram/botapi/messages.h"
#include "telegram/broadcast/ticker.h"

namespace telegram {
namespace {

std::atomic<int64_t> testPeriodMs{0};

std::chrono::milliseconds envPeriod() {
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
void retryLoop(std::weak_ptr<Plugin> weak, base::Ctx ctx, std::chrono::milliseconds period) {
  ticker tick(period);
  while (tick.wait(ctx)) {
    auto p = weak.lock();
    if (!p) return;
    retryPendingDeletes(*p, base::Context::background(), false);
  }
}

}  // namespace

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
  (void)pluginsdk::PutPluginStorage(*p.sdk, base::Context::background(), kPendingDeletesNamespace,
                                    pendingDeleteKey(chatID, messageID), value);
}

void untrackMessage(Plugin& p, const std::string& chatID, int64_t messageID) {
  if (messageID <= 0 || chatID.empty() || !p.sdk) return;
  (void)pluginsdk::DeletePluginStorage(*p.sdk, base::Context::background(), kPendingDeletesNamespace,
                                       pendingDeleteKey(chatID, messageID));
}

std::vector<sentMsg> allSentMessages(Plugin& p) {
  std::lock_guard lk(p.broadcast->mu);
  return std::exchange(p.broadcast->sentMessages, {});
}

void retryPendingDeletes(Plugin& p, const base::Ctx& ctx, bool force) {
  if (!p.sdk) return;
  auto page = pluginsdk::ListPluginStorage(*p.sdk, ctx, kPendingDeletesNamespace, "", kPendingDeletesPage);
  if (!page || page->items.empty()) return;

  apiSnapshot snap = p.snapshot();
  base::Ctx deletion = base::Context::withTimeout(base::Context::background(), kPendingDeleteDeadline);
  int64_t count = 0;
  for (const auto& entry : page->items) {
    auto record = usableRecord(entry.value);
    if (!record) continue;  // malformed: left stored
    bool gone = !deleteMessage(deletion, snap.api, record->chatID, record->messageID);
    if (!gone && !force) continue;
    (void)pluginsdk::DeletePluginStorage(*p.sdk, ctx, kPendingDeletesNamespace, entry.key);
    ++count;
  }
  if (count > 0) snap.log.info("telegram.pending_deletes_cleaned", {{"count", count}, {"force_clear", force}});
  deletion->cancel();
}

void startPendingDeleteRetryLoop(Plugin& p, const base::Ctx& ctx) {
  base::Ctx loopCtx = ctx ? ctx : base::Context::background();
  base::Error err = base::spawn([weak = p.weak_from_this(), loopCtx, period = pendingDeleteRetryPeriod()] {
    retryLoop(weak, loopCtx, period);
  });
  if (err) p.snapshot().log.warn("telegram.pending_deletes_loop_not_started", {{"error", err}});
}

std::chrono::milliseconds pendingDeleteRetryPeriod() {
  int64_t ms = testPeriodMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : envPeriod();
}

void setPendingDeleteRetryPeriodForTest(std::chrono::milliseconds period) { testPeriodMs = period.count(); }

}  // namespace telegram
