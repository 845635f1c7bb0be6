// The inbound loop: long polling of Telegram updates and their dispatch.
//
// One poll task per running perception (started by StartPerception, ended
// by cancelling the poll context). It hands the updates of a batch to their
// chats' queues (update_queues.h), where each chat's updates are handled in
// order on a task of the chat's own. The offset sent to Telegram moves only
// past updates that are handled or recorded (update_ledger.h), and never
// moves back; updates Telegram gives again while still queued are skipped.
// A stop hands the updates that did not run, and the ids handled above the
// offset, to host storage (update_records.h) and confirms the rest, so a
// graceful restart runs each update once. The functions run on the poll
// task; `Plugin::mu` is taken only to copy fields (snapshot()), never across
// a request, a host call or a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "telegram/plugin.h"
#include "telegram/inbound/update_ledger.h"
#include "telegram/inbound/update_queues.h"

namespace telegram {

// Long-poll hold asked of Telegram (seconds).
inline constexpr int kPollTimeoutSeconds = 30;
// Failed polls in a row after which the HTTP client is rebuilt.
inline constexpr int kPollFailuresBeforeRebuild = 3;
// A stop's bounds, from its start: the running updates may finish within
// kStopDrain; what did not run is recorded within kStopRecordDeadline more,
// and the handled prefix confirmed within kStopConfirmDeadline more. The
// unsubscriptions run alongside, within kStopUnsubscribeDeadline.
inline constexpr std::chrono::milliseconds kStopDrain{1800};
inline constexpr std::chrono::milliseconds kStopRecordDeadline{600};
inline constexpr std::chrono::milliseconds kStopConfirmDeadline{400};
inline constexpr std::chrono::milliseconds kStopUnsubscribeDeadline{2500};
// How long reading the stored updates at a start may take.
inline constexpr std::chrono::seconds kReplayDeadline{5};
// How long the background restore of activity and bindings may take before
// it is given up.
inline constexpr std::chrono::seconds kRestoreDeadline{30};

// Updates larger than this are not copied for a stop's record while they
// wait or run (a record takes them only if they never ran).
inline constexpr size_t kKeptUpdateBytes = 256 * 1024;
// Updates Telegram gives at most in one getUpdates.
inline constexpr size_t kTelegramBatchLimit = 100;
// While fetched updates are in flight the next poll waits for progress, at
// least kBusyPollInterval and at most kStallPollInterval after the last.
inline constexpr std::chrono::milliseconds kBusyPollInterval{250};
inline constexpr std::chrono::milliseconds kStallPollInterval{1000};
// How long recording a stalled window may take.
inline constexpr std::chrono::seconds kSpillDeadline{5};

// The poll loop's waits. The back-off between failed polls doubles from
// `retryFirst` up to `retryMax`; `emptyBatchPause` follows an empty batch.
// Tests shorten them.
struct pollTiming {
  std::chrono::milliseconds retryFirst{1000};
  std::chrono::milliseconds retryMax{30000};
  std::chrono::milliseconds emptyBatchPause{100};
};

// The kinds of updates asked for; with `reactions`, "message_reaction" too.
const base::Json& allowedUpdates(bool reactions);

// A duration as Go prints it: "100ms", "1s", "1.5s", "1m30s".
std::string goDuration(std::chrono::milliseconds d);

// The poll task's body: polls until `pollCtx` ends; cancels `done` on every
// way out.
void pollLoop(Plugin& p, const base::Ctx& pollCtx, const base::Ctx& done, const pollTiming& timing = {});

// One "getUpdates" from the current offset: the batch's updates that are
// objects. Fails with "bot not initialized" without a token or a client.
[[nodiscard]] base::Result<std::vector<base::Json>> getUpdates(Plugin& p, const base::Ctx& ctx);

// Hands the updates at or above the offset to their chats' queues
// (update_queues.h), in order, skipping those the ledger has already. An
// update a full queue refuses stays unconfirmed (Telegram gives it again),
// and so do the chat's later ones of the batch. Stops early when `ctx`
// ends. Returns how many updates were new.
size_t processUpdates(Plugin& p, const base::Ctx& ctx, std::vector<base::Json> batch);

// Queues one update for its chat; the ledger learns how it ends.
updateQueues::offer queueUpdate(Plugin& p, const base::Ctx& handling, const std::string& chat, int64_t id,
                                std::shared_ptr<base::Json> update, bool beyondLimits);
// The same, except that a message of an album (albums.h) joins its album,
// which takes one place in the queue for all its messages.
updateQueues::offer queueOrJoin(Plugin& p, const base::Ctx& handling, const std::string& chat, int64_t id,
                                std::shared_ptr<base::Json> update, bool beyondLimits);
// Queues what an earlier stop recorded, in order, before the first poll.
void replayUpdateRecords(Plugin& p, const base::Ctx& ctx);
// Tells Telegram what is handled (a getUpdates with the confirmable offset
// and timeout 0), within kStopConfirmDeadline.
void confirmHandled(Plugin& p, const base::Ctx& ctx);

// The message-carrying kinds of an update, in the order they are looked for,
// with their edited flag.
inline constexpr std::pair<const char*, bool> kUpdateMessageKinds[] = {
    {"message", false},
    {"edited_message", true},
    {"channel_post", false},
    {"edited_channel_post", true},
};

// Dispatches one update: callback query, command or perception. Runs on the
// chat's queue task.
// False when the update was not handled because perception stopped (it
// is to come again).
bool handleUpdate(Plugin& p, const base::Ctx& ctx, base::Json update);

// Handles the messages of one album (in the order they came, with their
// update ids) as one perception; waits like handleUpdate. False when
// perception stopped before the host had it (they are to come again).
bool handleAlbum(Plugin& p, const base::Ctx& ctx, std::vector<base::Json> updates, const std::vector<int64_t>& ids);

// The same for the chat's queue, finishing with `done`. A plain message
// (no command, no media) emitted through the SDK goes without a waiting
// thread: its host calls answer on the bus's read loop, which carries the
// update on. Anything else runs handleUpdate, on a task of its own when
// this thread is the read loop.
// `done` gets whether the update was handled.
void handleUpdateAsync(Plugin& p, const base::Ctx& ctx, base::Json update, std::function<void(bool handled)> done);

}  // namespace telegram
