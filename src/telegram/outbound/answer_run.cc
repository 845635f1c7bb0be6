#include "telegram/outbound/answer_run.h"

#include <atomic>
#include <utility>

#include "base/log.h"
#include "base/task.h"
#include "telegram/outbound/api.h"
#include "telegram/outbound/async_call.h"
#include "telegram/outbound/deliver.h"
#include "telegram/outbound/outbox.h"
#include "telegram/text/html_split.h"

namespace telegram {
namespace {

using base::Error;
using base::Json;

struct answerRun : std::enable_shared_from_this<answerRun> {
  base::Ctx ctx;
  botAPI api;
  base::Logger log;
  std::string chatID;
  std::vector<plannedPart> parts;
  bool foreign = false;
  std::function<void(answerOutcome)> done;

  size_t part = 0;
  size_t call = 0;
  bool partFailed = false;               // the current part failed (a foreign run goes on)
  std::vector<std::string> partIDs;      // ids of the current part's calls so far
  answerOutcome out;
  int pauses = 0;                        // pauses after transient faults of the current call
  bool plainTried = false;               // the current call went again as plain text
  Error lastAnswer;                      // the last error a try ended with
  base::Result<Json> result = Json();    // the current call's last answer
  std::atomic<bool> pausing{false};
  base::Timer pauseTimer;
  std::atomic<base::Context::CallbackId> pauseReg{0};

  plannedCall& current() { return parts[part].calls[call]; }

  // Moves past finished parts and issues the next call, or ends the run.
  void next() {
    while (part < parts.size() && call >= parts[part].calls.size()) {
      if (!partFailed) notePart();
      ++part;
      call = 0;
      partFailed = false;
      partIDs.clear();
    }
    if (part == parts.size()) return finish();
    if (call == 0 && foreign && parts[part].text) out.delivered = true;  // tried counts
    issue();
  }

  // A part whose calls all went: its last id is the answer's last so far,
  // the part's other ids the ones registered with it.
  void notePart() {
    if (partIDs.empty() || partIDs.back().empty()) return;
    out.lastID = partIDs.back();
    out.earlierIDs.clear();
    for (size_t i = 0; i + 1 < partIDs.size(); ++i) {
      if (!partIDs[i].empty()) out.earlierIDs.push_back(partIDs[i]);
    }
    if (foreign) out.delivered = true;
  }

  void issue() {
    if (ctx->done()) return callEnded(lastAnswer ? lastAnswer : ctx->err());
    if (!api.outbox) return callEnded(Error("telegram outbox stopped"));
    auto self = shared_from_this();
    const plannedCall& c = current();
    OutboxCall oc;
    oc.ctx = ctx;
    oc.lane = Lane::kAnswer;
    oc.chatID = chatID;
    oc.retryFlood = api.waitOutFlood;
    oc.startInline = !c.fields;  // an upload reads its file on a task first
    oc.start = [self](std::function<void(Error)> finish) {
      auto onResult = [self, finish = std::move(finish)](base::Result<Json> r) {
        Error err = r ? Error() : r.error();
        self->result = std::move(r);
        finish(std::move(err));
      };
      const plannedCall& c = self->current();
      if (!c.fields) return callTelegramAsync(self->ctx, self->api, c.method, c.payload, std::move(onResult));
      auto upload = [self, onResult]() mutable {
        const plannedCall& c = self->current();
        uploadTelegramAsync(self->ctx, self->api, c.method, *c.fields, c.fileField, c.filePath, std::move(onResult));
      };
      if (base::spawn(upload)) upload();
    };
    oc.done = [self](Error err) { self->callEnded(std::move(err)); };
    api.outbox->submit(std::move(oc));
  }

  void callEnded(Error err) {
    if (!err) {
      auto sent = decodeSentMessage(*result);
      if (!sent) return failed(sent.error());
      partIDs.push_back(sent->MessageID == 0 ? std::string() : std::to_string(sent->MessageID));
      ++call;
      pauses = 0;
      plainTried = false;
      return next();
    }
    const bool byContext = endedByContext(err);
    if (byContext) return failed(lastAnswer ? lastAnswer : err);
    lastAnswer = err;
    if (fallBackToPlain(err)) return issue();
    if (isTransientFault(err)) {
      auto pause = retryPause(currentRetryTimings(), pauses++);
      if (!beyondDeadline(ctx, pause)) return pauseThenIssue(pause);
    }
    failed(err);
  }

  // A text whose HTML Telegram refused goes once more as plain text.
  bool fallBackToPlain(const Error& err) {
    plannedCall& c = current();
    if (plainTried || c.textKey.empty() || !isHTMLRejected(err)) return false;
    if (c.fields) {
      auto mode = c.fields->find("parse_mode");
      if (mode == c.fields->end() || mode->second != "HTML") return false;
      (*c.fields)[c.textKey] = htmlToPlainText((*c.fields)[c.textKey]);
      c.fields->erase("parse_mode");
    } else {
      if (base::toString(base::member(c.payload, "parse_mode")) != "HTML") return false;
      c.payload[c.textKey] = htmlToPlainText(base::toString(c.payload[c.textKey]));
      c.payload.erase("parse_mode");
    }
    log.warn("telegram.html_rejected", {{"chat_id", chatID}, {"error", err}});
    plainTried = true;
    pauses = 0;
    return true;
  }

  // Waits `pause` on a timer, or until the context ends.
  void pauseThenIssue(std::chrono::milliseconds pause) {
    pausing = true;
    std::weak_ptr<answerRun> weak = weak_from_this();
    // The timer holds the run through its pause.
    pauseTimer = base::afterFunc(pause, [self = shared_from_this()] {
      if (!self->pausing.exchange(false)) return;
      if (auto reg = self->pauseReg.exchange(0)) self->ctx->removeOnDone(reg);
      self->issue();
    });
    auto reg = ctx->onDone([weak] {
      auto self = weak.lock();
      if (!self || !self->pausing.exchange(false)) return;
      self->pauseTimer.stop();
      self->failed(self->lastAnswer);
    });
    pauseReg = reg;
    // The timer may have fired meanwhile: its registration then goes here.
    if (!pausing) {
      if (auto stale = pauseReg.exchange(0)) ctx->removeOnDone(stale);
    }
  }

  void failed(const Error& err) {
    if (foreign) {
      partFailed = true;
      call = parts[part].calls.size();
      return next();
    }
    out.ok = false;
    out.error = err.message();
    out.partFailed = true;
    deliverOutcome();
  }

  void finish() {
    out.ok = foreign ? out.delivered : !out.lastID.empty();
    if (!out.ok) out.error = foreign ? "No sendable parts" : "No sendable parts in message";
    deliverOutcome();
  }

  void deliverOutcome() {
    auto d = std::move(done);
    if (d) d(std::move(out));
  }
};

}  // namespace

void runAnswer(const base::Ctx& ctx, const botAPI& api, const base::Logger& log, std::string chatID,
               std::vector<plannedPart> parts, bool foreign, std::function<void(answerOutcome)> done) {
  auto run = std::make_shared<answerRun>();
  run->ctx = ctx;
  run->api = api;
  run->log = log;
  run->chatID = std::move(chatID);
  run->parts = std::move(parts);
  run->foreign = foreign;
  run->done = std::move(done);
  run->next();
}

}  // namespace telegram
