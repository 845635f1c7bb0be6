// The inbound loop: long polling of Telegram updates and their dispatch.
//
// One poll task per running perception (started by StartPerception, ended
// by cancelling the poll context). It handles the updates of a batch one
// after another and asks for the next batch only when the batch is done; the
// offset moves past an update once it has been handled, whatever the
// outcome. The functions run on the poll task; `Plugin::mu` is taken only to
// copy fields, never across a request, a host call or a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "telegram/plugin.h"

namespace telegram {

// Long-poll hold asked of Telegram, and the kinds of updates asked for.
inline constexpr int kPollTimeoutSeconds = 30;
// Back-off between failed polls: doubled from the first value up to the cap.
inline constexpr std::chrono::seconds kPollRetryFirst{1};
inline constexpr std::chrono::seconds kPollRetryMax{30};
// Failed polls in a row after which the HTTP client is rebuilt.
inline constexpr int kPollFailuresBeforeRebuild = 3;
// Pause after an empty batch.
inline constexpr std::chrono::milliseconds kEmptyBatchPause{100};
// How long StopPerception waits for the poll task.
inline constexpr std::chrono::seconds kStopWait{5};

const base::Json& allowedUpdates();

// The poll task's body: polls until `pollCtx` ends; cancels `done` on every
// way out.
void pollLoop(Plugin& p, const base::Ctx& pollCtx, const base::Ctx& done);

// One "getUpdates" from the current offset: the batch's updates that are
// objects. Fails with "bot not initialized" without a token or a client.
[[nodiscard]] base::Result<std::vector<base::Json>> getUpdates(Plugin& p, const base::Ctx& ctx);

// Handles the updates at or above the offset, in order, moving the offset
// past each once it is handled. Stops early (offset kept) when `ctx` ends.
void processUpdates(Plugin& p, const base::Ctx& ctx, const std::vector<base::Json>& batch);

// Dispatches one update: callback query, command or perception.
void handleUpdate(Plugin& p, const base::Ctx& ctx, const base::Json& update);

}  // namespace telegram
