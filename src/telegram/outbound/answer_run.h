// The run of one planned transmission (answer_plan.h): its calls go one by
// one, each submitted to the outbox's answer lane for its chat's turn, and
// the next is submitted from the completion of the one before. Nothing
// waits on a thread meanwhile: a turn, a hold and a transfer are waits of
// the outbox and the HTTP engine, and the pause before another try is a
// timer. The rules of one call (deliver.h): a 429 is waited out in the
// outbox within the answer's context; a transient fault is tried again after
// a growing pause within it; a text whose HTML Telegram refuses goes once
// more as plain text (Warn "telegram.html_rejected"); any other refusal is
// final. A failed answer carries the last error Telegram (or the transport)
// gave, never the context's own when there was one.
//
// An ordinary answer stops at its first failed part; a foreign chain's
// (`foreign`) tries every part and counts a text part as delivered once
// tried. The outcome goes to `done` exactly once, on whatever thread ended
// the run (often the HTTP engine's: it must not block).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "pluginsdk/records.h"
#include "telegram/outbound/answer_plan.h"
#include "telegram/outbound/bot_api.h"

namespace telegram {

class Plugin;

// What a finished run delivered: the last message id (empty: none), the
// ids sent before it by the same part (registered for replies with it), and
// whether anything counts as delivered.
struct answerOutcome {
  bool ok = false;
  std::string error;  // when not ok
  std::string lastID;
  std::vector<std::string> earlierIDs;
  bool delivered = false;
  bool partFailed = false;  // an ordinary answer stopped at a failed part
};

void runAnswer(const base::Ctx& ctx, const botAPI& api, const base::Logger& log, std::string chatID,
               std::vector<plannedPart> parts, bool foreign, std::function<void(answerOutcome)> done);

}  // namespace telegram
