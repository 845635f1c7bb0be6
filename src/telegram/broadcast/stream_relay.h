// The LLM stream relay: while a chain's LLM call runs, the host's
// "brain.llm.stream" events carry pieces of the model's reasoning and answer.
// They are shown in one Telegram chat as a single live message, sent with
// the first piece, edited in place at most every 400 ms (an event with
// "done" edits at once), and deleted 12 s after "done". An entry lives at
// most 45 s after it was made; the next piece then starts a new message.
// The message carries one button, "🏷 " + the chain's label, with the
// callback data "chain_info:" + chain id.
//
// Flood control: when Telegram holds the chat after a 429, nothing goes to
// it until the hold ends; meanwhile the pieces accumulate in the entry and
// one timer per entry sends the latest text (the "done" text included) when
// the hold is over. Nothing is queued beyond the entry's own texts.
//
// Thread-safety: onLLMStreamChunk runs on the subscription's one queue task;
// the timers run on tasks of their own. Locks: `streamingState::mu` (the
// table `sessions`) before `streamSession::mu` (an entry's fields); the
// entry's lock is held while its message is sent or edited, and the table's
// lock while an entry is made (which may ask the host for the target chat,
// the chat's stream setting and the chain's label).
//
// Test-only: the environment variable TELEGRAM_BOT_TEST_STREAM_TIMING,
// "<throttle ms>,<expiry ms>,<final deletion ms>", read once, replaces the
// 400 ms, 45 s and 12 s timings. Never set it in production.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "telegram/plugin.h"

namespace telegram {

// The relay's timings (see the test-only override above).
struct streamTiming {
  std::chrono::milliseconds throttle{400};
  std::chrono::milliseconds expiry{45000};
  std::chrono::milliseconds finalDelete{12000};
  std::chrono::seconds labelCache{60};
};
const streamTiming& streamTimings();

// Handler of the "brain.llm.stream" subscription; `data` is the event's data
// object ("chain_id", "reasoning", "content", "done"). Malformed data is
// dropped.
void onLLMStreamChunk(Plugin& p, const base::Json& data);

// The chat that shows chain `chainID`'s stream: a recently active chat bound
// to it, else the first chat bound to it, else (for the main chain) a
// recently active chat bound to no other chain; empty when there is none.
std::string pickStreamTarget(Plugin& p, const std::string& chainID);

// The chain's label for the stream button, cached for 60 s; the first 8
// bytes of the id when the host does not know the chain.
std::string cachedChainLabel(Plugin& p, const std::string& chainID);

// For unload: stops every entry's timers, empties the table and returns the
// message of every entry that has one.
std::vector<sentMsg> takeStreamSessions(Plugin& p);

}  // namespace telegram
