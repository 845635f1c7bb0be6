// The LLM stream relay: while a chain's LLM call runs, the host's
// "brain.llm.stream" events carry pieces of the model's reasoning and answer.
// They are shown in one Telegram chat as a single live message, sent with
// the first piece, edited in place at most every 400 ms, and deleted 12 s
// after "done" reached it. An entry lives at most 45 s after it was made;
// the next piece then starts a new message. The message carries one button,
// "🏷 " + the chain's label, with the callback data "chain_info:" + chain id.
//
// Handling an event does no Telegram I/O: it appends the pieces to the
// entry's texts and marks the entry dirty. Each entry has a sender that runs
// on a task of its own, one call at a time, and delivers the latest text at
// most once per throttle period; a timer wakes it when the period is over,
// so the text after the last piece always goes out, and a done event goes
// out within one period. Many pieces between two calls make one call. While
// Telegram holds the chat after a 429, the sender waits for the end of the
// hold and then sends the latest text.
//
// With the configuration's "stream_transport" "draft", the stream into a
// private chat is shown with sendMessageDraft under one draft id per stream
// instead (no message, no keyboard, nothing to delete); the entry ends once
// the done text was sent. When Telegram refuses drafts, the stream falls
// back to the live message, as does every later stream, and Warn
// "telegram.draft_unavailable" is logged once. A draft that fails otherwise
// (5xx, 403, a page that is no Bot API answer, a text Telegram cannot
// parse, no answer) makes its stream go on as a live message; after
// kDraftFailedStreamsMax such streams in a row later streams start as live
// messages too, and Warn "telegram.stream_draft_failed" is logged once.
//
// Thread-safety: onLLMStreamChunk runs on the subscription's one queue task;
// senders and timers run on tasks of their own. Locks: `streamingState::mu`
// (the table `sessions`) before `streamSession::mu` (an entry's fields).
// Neither is held across a Telegram call or a host call, so expiry, unload
// and other chats never wait for a chat whose calls hang.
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

// For unload: stops every entry's timers and sender, empties the table and
// returns the message of every entry that has one. An entry whose first send
// is still in flight is waited for up to `firstSendGrace`, so that its
// message is returned too; one that returns later deletes its message itself.
std::vector<sentMsg> takeStreamSessions(Plugin& p,
                                        std::chrono::milliseconds firstSendGrace = std::chrono::milliseconds(0));

}  // namespace telegram
