// Delivery of the agent's transmissions to Telegram chats, part by part.
//
// A message from a chain other than the chat's bound chain and the main chain
// ("source_chain_id" in the metadata) reaches the chat only when the chat
// accepts other chains; its text parts then carry a button that switches the
// chat to that chain. Every problem is reported inside the SendResult; the
// functions never fail as calls.
//
// A text that renders past Telegram's 4096 characters goes out as several
// messages in order (buttons on the last), a caption past 1024 is cut and
// continued in a text message; every message sent is registered for reply
// routing. Each request is delivered under the rules of deliver.h (flood
// holds waited out within the answer's bound, transient faults tried again,
// refused HTML resent as plain text).
//
// The way of one transmission: the answer queue of its chat
// (answer_queues.h), its plan (answer_plan.h, made on the read loop when
// short, else on a pool task, where the foreign-chain lookups run too),
// then its run call by call (answer_run.h), with no thread waiting for a
// turn, a hold or a transfer. Thread-safety: each delivery works on its own
// copy of the configuration and client and takes no lock across a Bot API
// request, host call or wait.
#pragma once

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "pluginsdk/records.h"
#include "telegram/plugin.h"

namespace telegram {

// Queues `message` for the target's chat (answer_queues.h) and returns at
// once; `done` gets the outcome once it is delivered or failed, on whatever
// thread ended it (it must not block). Safe to call on the bus's read loop.
void deliverTransmission(Plugin& p, const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                         pluginsdk::UnifiedMessage message, std::function<void(pluginsdk::SendResult)> done);

// The same, waiting for the outcome (never on the HTTP engine's thread).
pluginsdk::SendResult sendMessageFull(Plugin& p, const base::Ctx& ctx, const pluginsdk::TransmissionTarget& target,
                                      const pluginsdk::UnifiedMessage& message);

}  // namespace telegram
