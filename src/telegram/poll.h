// The inbound loop: long polling of Telegram updates and their dispatch.
//
// One poll task per running perception (started by StartPerception, ended
// by cancelling the poll context). It handles the updates of a batch one
// after another and asks for the next batch only when the batch is done; the
// offset moves past an update once it has been handled, whatever the
// outcome, and never moves back: a poll task left behind by a slow stop
// cannot lower it below what a newer task confirmed. The functions run on the
// poll task; `Plugin::mu` is taken only to copy fields (snapshot()), never
// across a request, a host call or a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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
// How long StopPerception waits for the poll task.
inline constexpr std::chrono::seconds kStopWait{5};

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

// Handles the updates at or above the offset, in order, moving the offset
// past each once it is handled. Stops early (offset kept) when `ctx` ends.
void processUpdates(Plugin& p, const base::Ctx& ctx, const std::vector<base::Json>& batch);

// Dispatches one update: callback query, command or perception.
void handleUpdate(Plugin& p, const base::Ctx& ctx, const base::Json& update);

}  // namespace telegram
