// Pending-delete tracking of broadcast messages. Every broadcast message is
// recorded when it is sent: in memory (streamingState::sentMessages, the
// newest kSentMessagesMax, drained at unload) and in host plugin storage
// ("pending_deletes", key "<chat id>:<message id>", value {"chat_id",
// "message_id", "created_at"}). A message's record is removed once the
// message is gone. A forced pass at perception start deletes what an earlier
// run left behind, and a pass every 60 s retries what is still listed.
//
// sentMsg and the in-memory list live in rooms.h (streamingState, guarded by
// its `mu`; never taken while a stream entry's own lock is held).
//
// Thread-safety: callable from any task; storage and Bot API calls are made
// with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "telegram/plugin.h"

namespace telegram {

inline constexpr const char* kPendingDeletesNamespace = "pending_deletes";
inline constexpr int64_t kPendingDeletesPage = 200;
inline constexpr std::chrono::seconds kPendingDeleteDeadline{30};
inline constexpr std::chrono::seconds kPendingDeleteRetryPeriod{60};

// The storage key of a message: "<chat id>:<message id>".
std::string pendingDeleteKey(const std::string& chatID, int64_t messageID);

// Records a sent broadcast message (nothing for an empty chat id or an id of
// 0 or less): appended in memory, and its record stored (writeRecordLater,
// background context, outcome ignored) without waiting.
void trackMessage(Plugin& p, const std::string& chatID, int64_t messageID);
// Removes the message's storage record after the record writes asked for
// before (outcome ignored); the in-memory list is left as it is. Without
// `ctx` the removal is one of the ordered writes and returns at once; with
// one it waits (at most kRecordFlushLimit) for the earlier writes, then
// makes the host call within `ctx`.
void untrackMessage(Plugin& p, const std::string& chatID, int64_t messageID, const base::Ctx& ctx = nullptr);
// Removes the message from the in-memory list (after its deletion, so that
// unload does not delete it again).
void forgetSentMessage(Plugin& p, const std::string& chatID, int64_t messageID);
// Takes the whole in-memory list, leaving it empty (unload only).
std::vector<sentMsg> allSentMessages(Plugin& p);

// True when a delete's outcome means the message is gone for good: deleted,
// not found, too old to delete, or a chat the bot may no longer touch.
bool deleteLeftNothing(const base::Error& err);

// Deletes the messages through the outbox's deletion lane: paced per chat,
// chats in parallel, in the given order within a chat. Waits until all are
// done or `ctx` ends; one outcome per message, in order (a message whose
// turn did not come in time keeps an error).
std::vector<base::Error> deleteMessagesPaced(Plugin& p, const std::vector<sentMsg>& msgs, const base::Ctx& ctx);

// One pass over the first page of stored records (at most
// kPendingDeletesPage, whatever the listing returns): each well-formed
// record's message is deleted on Telegram through deleteMessagesPaced (one
// 30 s deadline for the pass); its record is removed when the message is
// gone, and in a forced pass also when deleteLeftNothing says so; a delete
// that met 429 or ran out of time keeps its record for the next pass. An unforced pass skips messages that are
// still live in this process (a running stream's message, a tool message
// not yet due for deletion). Logs "telegram.pending_deletes_cleaned" when it
// removed any. Storage calls use `ctx`.
void retryPendingDeletes(Plugin& p, const base::Ctx& ctx, bool force);
// Starts the periodic pass (unforced, background context) every
// pendingDeleteRetryPeriod() and returns at once: a timer sets each pass
// going on a pool task, which sets the next. The passes hold the plugin
// weakly, never run two at once, and end with `ctx`.
void startPendingDeleteRetryLoop(Plugin& p, const base::Ctx& ctx);

// How long a removal of a record waits for the writes asked for before it.
inline constexpr std::chrono::seconds kRecordFlushLimit{2};
// How long one ordered record write may wait for the host.
inline constexpr std::chrono::seconds kRecordWriteDeadline{10};
// Queues a storage write of the records: the writes go one at a time, in
// the order asked, on a pool task, so a sender never waits for the host
// and a record's removal never overtakes its put.
void writeRecordLater(Plugin& p, std::function<void()> op);
// Waits (at most `limit`) until the writes asked for so far are done.
void flushRecordWrites(Plugin& p, std::chrono::steady_clock::duration limit);

// The period of the retry loop: kPendingDeleteRetryPeriod. Test-only
// override: the environment variable TELEGRAM_TEST_PENDING_DELETE_PERIOD_MS
// (read once), or setPendingDeleteRetryPeriodForTest in process (zero
// restores the default).
std::chrono::milliseconds pendingDeleteRetryPeriod();
void setPendingDeleteRetryPeriodForTest(std::chrono::milliseconds period);

}  // namespace telegram
