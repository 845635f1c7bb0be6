// The inbound loop: long polling of Telegram updates and their dispatch.
//
// One poll task per running perception (started by StartPerception, ended
// by cancelling the poll context). It hands the updates of a batch to their
// chats' queues (update_queues.h), where each chat's updates are handled in
// order on a task of the chat's own, and asks for the next batch at once;
// the offset moves past an update once it is queued, and never moves back: a poll task left behind by a slow stop
// cannot lower it below what a newer task confirmed. The functions run on the
// poll task; `Plugin::mu` is taken only to copy fields (snapshot()), never
// across a request, a host call or a wait.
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

namespace telegram {

// Long-poll hold asked of Telegram (seconds).
inline constexpr int kPollTimeoutSeconds = 30;
// Failed polls in a row after which the HTTP client is rebuilt.
inline constexpr int kPollFailuresBeforeRebuild = 3;
// How long StopPerception waits for the poll task and the chats' running
// updates.
inline constexpr std::chrono::seconds kStopWait{5};
// How long the background restore of activity and bindings may take before
// it is given up.
inline constexpr std::chrono::seconds kRestoreDeadline{30};

// The poll loop's waits. The back-off between failed polls doubles from
// `retryFirst` up to `retryMax`; `emptyBatchPause` follows an empty batch.
// Tests shorten them.
struct pollTiming {
  std::chrono::milliseconds retryFirst{1000};
  std::chrono::milliseconds retryMax{30000};
  std::chrono::milliseconds emptyBatchPause{100};
};

// The kinds of updates asked for.
const base::Json& allowedUpdates();

// A duration as Go prints it: "100ms", "1s", "1.5s", "1m30s".
std::string goDuration(std::chrono::milliseconds d);

// The poll task's body: polls until `pollCtx` ends; cancels `done` on every
// way out.
void pollLoop(Plugin& p, const base::Ctx& pollCtx, const base::Ctx& done, const pollTiming& timing = {});

// One "getUpdates" from the current offset: the batch's updates that are
// objects. Fails with "bot not initialized" without a token or a client.
[[nodiscard]] base::Result<std::vector<base::Json>> getUpdates(Plugin& p, const base::Ctx& ctx);

// Hands the updates at or above the offset to their chats' queues
// (update_queues.h), in order, moving the offset past each once it is
// queued (or dropped by a full chat queue). When all queues are full it
// waits for room. Stops early (offset kept) when `ctx` ends.
void processUpdates(Plugin& p, const base::Ctx& ctx, std::vector<base::Json> batch);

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
void handleUpdate(Plugin& p, const base::Ctx& ctx, base::Json update);

// The same for the chat's queue, finishing with `done`. A plain message
// (no command, no media) emitted through the SDK goes without a waiting
// thread: its host calls answer on the bus's read loop, which carries the
// update on. Anything else runs handleUpdate, on a task of its own when
// this thread is the read loop.
void handleUpdateAsync(Plugin& p, const base::Ctx& ctx, base::Json update, std::function<void()> done);

}  // namespace telegram
