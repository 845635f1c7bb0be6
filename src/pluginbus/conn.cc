#include "pluginbus/conn.h"

#include "base/write_room.h"

#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include "base/uuid.h"

namespace pluginbus {
namespace {

// The connection whose read loop this thread runs, if any.
thread_local const Conn* tlsReadLoop = nullptr;

// The reply of an answer envelope, as a waiting call returns it.
CallReply replyOf(Envelope reply) {
  base::Error err;
  if (reply.kind == kError && reply.error) err = base::Error(reply.error->code + ": " + reply.error->message);
  return {std::move(reply), err};
}

}  // namespace

// True on the read loop of any connection, whereas send() and call() compare with their own
// connection.
bool onReadLoop() { return tlsReadLoop != nullptr; }

// Never destroyed, so detached tasks can still use it while the process ends.
const base::Error& ErrConnClosed() {
  static const base::Error* e = new base::Error("pluginbus: connection closed");
  return *e;
}

const base::Error& ErrAnswerLost() {
  static const base::Error* e = new base::Error(base::Error::withCause(ErrConnClosed().message(), ErrConnClosed()));
  return *e;
}

// A reply queue of capacity one. `closedMarker` is the empty item that
// failPending offers.
struct Conn::Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool full = false;
  bool closedMarker = false;
  bool woken = false;  // the caller's context ended
  CallReply item;

  // An async call's callback and bookkeeping; guarded by the Conn's mu_.
  ReplyCallback onReply;
  std::string id;
  base::Ctx ctx;
  base::Context::CallbackId cancelReg = 0;
  bool hasDeadline = false;
  Deadlines::iterator deadline;

  // Both notify after releasing `mu`, so the woken caller finds it free and
  // does not sleep again on it. The offerer holds the slot by shared_ptr, so
  // it outlives the notify.
  bool offer(CallReply* reply) {
    {
      std::lock_guard lk(mu);
      if (full) return false;
      full = true;
      if (reply) {
        item = std::move(*reply);
      } else {
        closedMarker = true;
      }
    }
    cv.notify_one();
    return true;
  }
  void wake() {
    {
      std::lock_guard lk(mu);
      woken = true;
    }
    cv.notify_one();
  }
};

// A sender that waits for its queued frame to be written.
struct Conn::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error err;

  void finish(base::Error e) {
    {
      std::lock_guard lk(mu);
      done = true;
      err = std::move(e);
    }
    cv.notify_all();
  }
  base::Error wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return err;
  }
};

// The write queue and the state of its writer, shared by the Conn and the
// writer thread so that the thread ends on its own after the Conn went.
// Whoever writes to the stream holds `busy`, so frames never interleave and
// leave in the order they were queued. `mu` guards everything below it.
struct Conn::Outbox {
  explicit Outbox(std::shared_ptr<Stream> rw) : writer(std::move(rw)) {}
  struct Item {
    std::string frame;
    std::function<void(base::Error)> done;  // runs after the write, outside `mu`
  };

  FrameWriter writer;
  std::mutex mu;
  std::condition_variable cv;  // a frame came, the stream is free, or a stop
  std::deque<Item> items;
  size_t bytes = 0;  // of the frames in `items`
  size_t maxBytes = kMaxQueuedFrameBytes;
  bool busy = false;      // a frame is being written, by anyone
  bool running = false;   // the writer thread is alive or being started
  bool stopping = false;  // Close or destruction: the writer ends once idle
  uint64_t refused = 0;   // frames refused since the last report
  std::chrono::steady_clock::time_point reportedAt{};

  // Ends a write made outside the queue.
  void release() {
    bool more;
    {
      std::lock_guard lk(mu);
      busy = false;
      more = !items.empty();
    }
    if (more) cv.notify_all();
  }
  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
  }
  // Counts a refused frame; the count to log now (one line a second at
  // most), else 0.
  uint64_t refusal() {
    ++refused;
    auto now = std::chrono::steady_clock::now();
    if (now - reportedAt < std::chrono::seconds(1)) return 0;
    reportedAt = now;
    return std::exchange(refused, 0);
  }
  // Writes the queued frames in order until none is left; the writer
  // thread (`asWriter`) then waits for more until a stop.
  void drain(std::unique_lock<std::mutex>& lk, bool asWriter) {
    for (;;) {
      cv.wait(lk, [&] { return (!items.empty() && !busy) || (items.empty() && (!asWriter || stopping)); });
      if (items.empty()) return;
      Item item = std::move(items.front());
      items.pop_front();
      bytes -= item.frame.size();
      busy = true;
      lk.unlock();
      base::Error err = writer.writeEncoded(item.frame);
      item.frame = std::string();
      lk.lock();
      busy = false;
      lk.unlock();
      cv.notify_all();  // another drainer, when the writer could not start
      item.done(std::move(err));
      item.done = nullptr;  // its captures go outside `mu`
      lk.lock();
    }
  }
};

namespace {

// The write queue this thread is the writer of, if any.
thread_local const Conn::Outbox* tlsWriter = nullptr;

void runWriter(const std::shared_ptr<Conn::Outbox>& out) {
  tlsWriter = out.get();
  std::unique_lock lk(out->mu);
  out->drain(lk, true);
  out->running = false;
}

}  // namespace

Conn::Conn(std::string id, std::shared_ptr<Stream> rw, Handler onIncoming)
    : id_(std::move(id)),
      rw_(std::move(rw)),
      reader_(rw_),
      out_(std::make_shared<Outbox>(rw_)),
      log_(base::processLogger().with({{"component", "pluginbus.conn"}, {"conn", id_}})),
      onIncoming_(std::move(onIncoming)) {}

Conn::~Conn() {
  sweepTimer_.stop();
  out_->stop();
}

void Conn::SetWriteQueueLimit(size_t bytes) {
  std::lock_guard lk(out_->mu);
  out_->maxBytes = bytes;
}

void Conn::SetPluginID(std::string id) {
  std::lock_guard lk(mu_);
  pluginID_ = std::move(id);
}

std::string Conn::PluginID() const {
  std::lock_guard lk(mu_);
  return pluginID_;
}

void Conn::SetCapsGranted(std::vector<std::string> caps) {
  std::lock_guard lk(mu_);
  capsGranted_ = std::move(caps);
}

void Conn::SetObserver(EnvelopeObserver observer) {
  std::unique_lock lk(observerMu_);
  observer_ = std::move(observer);
}

base::Error Conn::Send(const Envelope& env) { return send(env, nullptr); }

base::Error Conn::Notify(const std::string& method, std::string paramsText) {
  Envelope req;
  req.method = method;
  req.paramsText = std::move(paramsText);
  stamp(req);
  return send(req, nullptr);
}

base::Error Conn::send(const Envelope& env, std::function<void(base::Error)> onLateError) {
  // The read loop never waits for the peer to read: a peer that writes
  // without reading meanwhile would wait for us in turn. Nor does the
  // writer, which would wait for itself, nor an event loop that marked
  // itself (base::markNeverWaits), whose other work would wait too.
  if (tlsReadLoop == this || tlsWriter == out_.get() || base::neverWaits()) {
    return sendNoWait(env, std::move(onLateError));
  }
  std::string frame;
  if (auto err = out_->writer.encodeFrame(env, frame)) return err;
  bool claimed = false;
  {
    std::lock_guard lk(out_->mu);
    if (out_->items.empty() && !out_->busy) claimed = out_->busy = true;
  }
  // Behind the queued frames, in turn.
  if (!claimed) return enqueue(std::move(frame), env, nullptr, true);
  base::Error err = out_->writer.writeEncoded(frame);
  out_->release();
  if (err) return err;
  observe(env);
  return {};
}

base::Error Conn::sendNoWait(const Envelope& env, std::function<void(base::Error)> onLateError) {
  std::string frame;
  if (auto err = out_->writer.encodeFrame(env, frame)) return err;
  bool claimed = false;
  {
    std::lock_guard lk(out_->mu);
    if (out_->items.empty() && !out_->busy) claimed = out_->busy = true;
  }
  if (claimed) {
    auto wrote = out_->writer.writeIfNoWait(frame);
    out_->release();
    if (!wrote) return wrote.error();
    if (*wrote) {
      observe(env);
      return {};
    }
  }
  return enqueue(std::move(frame), env, std::move(onLateError), false);
}

base::Error Conn::enqueue(std::string frame, const Envelope& env, std::function<void(base::Error)> onLateError,
                          bool mayWait) {
  // The observer sees the frame once written: a copy is kept only for it.
  std::optional<Envelope> seen;
  {
    std::shared_lock lk(observerMu_);
    if (observer_) seen = env;
  }
  auto waiter = mayWait ? std::make_shared<Waiter>() : nullptr;
  auto done = [weak = weak_from_this(), seen = std::move(seen), onLateError = std::move(onLateError),
               waiter](base::Error err) {
    if (!err && seen) {
      if (auto self = weak.lock()) self->observe(*seen);
    }
    if (waiter) return waiter->finish(std::move(err));
    // On a task: the writer goes on meanwhile, whatever the callback waits for.
    if (!err || !onLateError) return;
    auto late = [onLateError, err] { onLateError(err); };
    if (base::spawn(late)) late();
  };

  size_t n = frame.size();
  std::unique_lock lk(out_->mu);
  if (out_->bytes + n > out_->maxBytes) {
    size_t queued = out_->bytes, max = out_->maxBytes;
    uint64_t report = out_->refusal();
    lk.unlock();
    if (report > 0) log_.warn("pluginbus.write_queue_full", {{"dropped", report}, {"max_bytes", max}});
    return base::Error(fmt::format("pluginbus: write queue full: {} bytes of frames wait to be written (max {})",
                                   queued, max));
  }
  out_->items.push_back({std::move(frame), std::move(done)});
  out_->bytes += n;
  bool start = !out_->running;
  out_->running = true;
  lk.unlock();
  out_->cv.notify_all();
  if (start) {
    if (auto err = base::startThread("bus-write", [out = out_] { runWriter(out); })) {
      // No writer: this thread writes the queue itself, this once waiting
      // for the peer; the next frame queued tries to start one again.
      log_.warn("pluginbus.writer_start_failed", {{"err", err}});
      lk.lock();
      out_->running = false;
      out_->drain(lk, false);
      lk.unlock();
    }
  }
  return waiter ? waiter->wait() : base::Error();
}

// The observer runs under the shared lock: SetObserver waits for running calls to end, and an
// observer that called SetObserver itself would deadlock.
void Conn::observe(const Envelope& env) {
  std::shared_lock lk(observerMu_);
  if (observer_) observer_(EnvelopeDirection::Out, env);
}

void Conn::runCallback(const std::shared_ptr<Slot>& slot, CallReply reply) {
  try {
    slot->onReply(std::move(reply));
  } catch (const std::exception& e) {
    log_.error("pluginbus.callback_failed", {{"id", slot->id}, {"err", e.what()}});
  }
}

void Conn::unregisterPending(const std::string& id) {
  std::lock_guard lk(mu_);
  pending_.erase(id);
  streaming_.erase(id);
}

void Conn::stamp(Envelope& req) {
  req.jsonrpc = "2.0";
  req.id = base::newUUID();
  req.kind = kRequest;
  std::lock_guard lk(mu_);
  req.meta.pluginID = pluginID_;
  if (capsGranted_ && !capsGranted_->empty()) req.meta.caps = *capsGranted_;
}

CallReply Conn::CallStream(const base::Ctx& ctx, const std::string& method, std::optional<Json> params,
                           std::chrono::steady_clock::duration timeout, StreamCallback onStream) {
  Envelope req;
  req.method = method;
  if (params && !params->is_null()) req.params = std::move(params);
  return call(ctx, std::move(req), timeout, std::move(onStream));
}

CallReply Conn::CallStreamText(const base::Ctx& ctx, const std::string& method, std::string paramsText,
                               std::chrono::steady_clock::duration timeout, StreamCallback onStream) {
  Envelope req;
  req.method = method;
  req.paramsText = std::move(paramsText);
  return call(ctx, std::move(req), timeout, std::move(onStream));
}

void Conn::CallAsync(const base::Ctx& ctx, const std::string& method, std::optional<Json> params,
                     std::chrono::steady_clock::duration timeout, ReplyCallback done) {
  Envelope req;
  req.method = method;
  if (params && !params->is_null()) req.params = std::move(params);
  callAsync(ctx, std::move(req), timeout, std::move(done));
}

void Conn::CallAsyncText(const base::Ctx& ctx, const std::string& method, std::string paramsText,
                         std::chrono::steady_clock::duration timeout, ReplyCallback done) {
  Envelope req;
  req.method = method;
  req.paramsText = std::move(paramsText);
  callAsync(ctx, std::move(req), timeout, std::move(done));
}

void Conn::callAsync(const base::Ctx& ctx, Envelope req, std::chrono::steady_clock::duration timeout,
                     ReplyCallback done) {
  // Nothing is registered or sent yet, so `done` runs directly on the caller's thread.
  if (ctx->done()) return done({std::nullopt, ctx->err()});
  stamp(req);
  auto slot = std::make_shared<Slot>();
  slot->onReply = std::move(done);
  slot->id = req.id;
  slot->ctx = ctx;
  // The earlier of timeout and context deadline counts: a 30 s timeout under a context that ends
  // in 5 s gives 5 s. A timeout of zero or less sets no limit of its own.
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (timeout > std::chrono::steady_clock::duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx->deadline(); d && *d < deadline) deadline = *d;
  bool closed;
  {
    // failPending sets closed_ before it empties pending_ under mu_. Testing closed_ and inserting
    // under the same lock therefore means that a call either sees the closing or is in the map
    // that failPending collects.
    std::lock_guard lk(mu_);
    closed = closed_.load();
    if (!closed) {
      pending_.emplace(req.id, slot);
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        slot->hasDeadline = true;
        slot->deadline = deadlines_.emplace(deadline, req.id);
        armSweepLocked();
      }
    }
  }
  // Callbacks never run under mu_: they may call again.
  if (closed) return runCallback(slot, {std::nullopt, ErrConnClosed()});
  std::weak_ptr<Conn> weak = weak_from_this();
  // Serves both an immediate and a late send error. Finding no entry means that another path has
  // already settled the call.
  auto failed = [weak, id = req.id](base::Error err) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<Slot> taken;
    {
      std::lock_guard lk(self->mu_);
      taken = self->takeAsyncLocked(id);
    }
    if (!taken) return;
    taken->ctx->removeOnDone(taken->cancelReg);
    self->runCallback(taken, {std::nullopt, err});
  };
  if (auto err = send(req, failed)) return failed(err);
  base::Context::CallbackId reg = ctx->onCancel([weak, id = req.id] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<Slot> taken;
    {
      std::lock_guard lk(self->mu_);
      taken = self->takeAsyncLocked(id);
    }
    if (taken) self->abandonAsync(taken, taken->ctx->err());
  });
  {
    // The answer may have come before `reg` was known. While the entry is pending, whoever takes
    // it removes the registration; once it is gone, that falls to this function.
    std::lock_guard lk(mu_);
    if (pending_.contains(req.id)) {
      slot->cancelReg = reg;
      return;
    }
  }
  // Already answered: its registration is not needed.
  ctx->removeOnDone(reg);
}

// Needs mu_ held. Removing the entry is what makes the callback run once: later takers get null.
// Slots of waiting calls are refused too, since call() removes those itself.
std::shared_ptr<Conn::Slot> Conn::takeAsyncLocked(const std::string& id) {
  auto it = pending_.find(id);
  if (it == pending_.end() || !it->second->onReply) return nullptr;
  std::shared_ptr<Slot> slot = std::move(it->second);
  pending_.erase(it);
  if (slot->hasDeadline) {
    deadlines_.erase(slot->deadline);
    slot->hasDeadline = false;
  }
  return slot;
}

void Conn::abandonAsync(const std::shared_ptr<Slot>& slot, base::Error why) {
  slot->ctx->removeOnDone(slot->cancelReg);
  if (!why) why = base::ErrDeadlineExceeded();
  // On a task: this may be the timer thread or a canceller, and the
  // callback may take its time. The cancel never waits for the peer, so a
  // peer that stops reading holds no shared worker.
  auto run = [self = shared_from_this(), slot, why] {
    Envelope cancel;
    cancel.jsonrpc = "2.0";
    cancel.id = slot->id;
    cancel.replyTo = slot->id;
    cancel.kind = kCancel;
    (void)self->sendNoWait(cancel, nullptr);
    self->runCallback(slot, {std::nullopt, why});
  };
  if (base::spawn(run)) run();
}

// One timer serves all deadlines, set for the earliest. Armed for 10 s, it stays put for a call
// due in 30 s and moves for one due in 5 s. If the earliest call is answered first, the timer
// still fires, finds nothing due and is set again. Needs mu_ held.
void Conn::armSweepLocked() {
  if (deadlines_.empty() || deadlines_.begin()->first >= sweepAt_) return;
  sweepTimer_.stop();
  sweepAt_ = deadlines_.begin()->first;
  std::weak_ptr<Conn> weak = weak_from_this();
  sweepTimer_ = base::afterFunc(sweepAt_ - std::chrono::steady_clock::now(), [weak] {
    if (auto self = weak.lock()) self->sweepDeadlines();
  });
}

void Conn::sweepDeadlines() {
  std::vector<std::shared_ptr<Slot>> expired;
  {
    std::lock_guard lk(mu_);
    // The timer has fired. With the old time left here, armSweepLocked would take the remaining
    // deadlines as covered and never set a timer for them.
    sweepAt_ = std::chrono::steady_clock::time_point::max();
    auto now = std::chrono::steady_clock::now();
    // Ids are collected first because takeAsyncLocked erases from deadlines_, which would
    // invalidate the loop's iterator.
    std::vector<std::string> ids;
    for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) ids.push_back(it->second);
    for (const auto& id : ids) {
      if (auto slot = takeAsyncLocked(id)) expired.push_back(std::move(slot));
    }
    armSweepLocked();
  }
  for (auto& slot : expired) {
    base::Error why = slot->ctx->err();
    abandonAsync(slot, why ? why : base::ErrDeadlineExceeded());
  }
}

CallReply Conn::call(const base::Ctx& ctx, Envelope req, std::chrono::steady_clock::duration timeout,
                     StreamCallback onStream) {
  if (tlsReadLoop == this) {
    // Its answer could only be read by this very thread.
    log_.error("pluginbus.call_on_read_loop", {{"method", req.method}});
    return {std::nullopt, base::Error("pluginbus: a waiting call made on the read loop")};
  }
  stamp(req);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) return {std::nullopt, ErrConnClosed()};
    pending_.emplace(req.id, slot);
    if (onStream) streaming_.emplace(req.id, std::move(onStream));
  }
  struct Unregister {
    Conn* c;
    const std::string& id;
    ~Unregister() { c->unregisterPending(id); }
  } unregister{this, req.id};

  auto deadline = std::chrono::steady_clock::time_point::max();
  if (timeout > std::chrono::steady_clock::duration::zero()) deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx->deadline(); d && *d < deadline) deadline = *d;

  if (auto err = Send(req)) return {std::nullopt, err};

  // The wait below ends at the deadline by itself: only a cancellation
  // needs to wake it.
  base::Context::CallbackId reg = ctx->onCancel([slot] { slot->wake(); });
  bool answered;
  {
    std::unique_lock lk(slot->mu);
    auto ready = [&] { return slot->full || slot->woken; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      slot->cv.wait(lk, ready);
    } else {
      slot->cv.wait_until(lk, deadline, ready);
    }
    answered = slot->full;
  }
  ctx->removeOnDone(reg);

  if (answered) {
    if (slot->closedMarker) return {std::nullopt, ErrAnswerLost()};
    return std::move(slot->item);
  }

  Envelope cancel;
  cancel.jsonrpc = "2.0";
  cancel.id = req.id;
  cancel.replyTo = req.id;
  cancel.kind = kCancel;
  (void)Send(cancel);
  base::Error why = ctx->err();
  if (!why) why = base::ErrDeadlineExceeded();
  return {std::nullopt, why};
}

// Runs on the calling thread until a read fails, then fails the pending calls. Marking the thread
// makes send() avoid waiting and call() refuse.
void Conn::ReadLoop() {
  tlsReadLoop = this;
  struct Reset {
    ~Reset() { tlsReadLoop = nullptr; }
  } reset;
  for (;;) {
    auto body = reader_.ReadFrame();
    if (!body) {
      if (!base::is(body.error(), base::ErrEOF())) log_.debug("conn.read_error", {{"err", body.error()}});
      failPending(body.error());
      return;
    }
    auto env = decodeEnvelope(*body);
    if (!env) {
      // The frame's length is known, so the stream stays in step: skip it.
      rejectFrame(*body, env.error());
      continue;
    }
    // Frees the frame before handlers run, so a large message is not held twice. The decoded
    // envelope must therefore not point into it.
    body->clear();
    body->shrink_to_fit();
    {
      std::shared_lock lk(observerMu_);
      if (observer_) observer_(EnvelopeDirection::In, *env);
    }
    deliver(std::move(*env));
  }
}

void Conn::rejectFrame(std::string_view body, const base::Error& err) {
  log_.error("pluginbus.frame_invalid", {{"bytes", body.size()}, {"err", err}});
  EnvelopeHeader h = peekEnvelopeHeader(body);
  if ((h.kind == kResponse || h.kind == kError) && !h.id.empty()) return endUndecodedAnswer(h, body, err);
  if (h.kind != kRequest || h.id.empty()) return;
  Envelope out;
  out.jsonrpc = "2.0";
  out.id = std::move(h.id);
  out.kind = kError;
  out.error = EnvelopeErrorPayload{"INTERNAL", err.message(), false, Json()};
  (void)Send(out);
}

void Conn::endUndecodedAnswer(const EnvelopeHeader& h, std::string_view body, const base::Error& err) {
  {
    std::lock_guard lk(mu_);
    if (!pending_.contains(h.id)) return;
  }
  // Its call ends now rather than at its time-out: with the host's own text
  // where the "error" member holds one, else with why the frame was refused.
  std::optional<std::string> text = oddErrorText(body);
  base::Error why(text ? std::move(*text) : "pluginbus: undecodable answer: " + err.message());
  finishCall(h.id, h.kind, "", {std::nullopt, std::move(why)});
}

void Conn::finishCall(const std::string& id, std::string_view kind, std::string_view method, CallReply reply) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    if (it->second->onReply) {
      slot = takeAsyncLocked(id);
    } else {
      slot = it->second;
    }
  }
  if (slot->onReply) {
    slot->ctx->removeOnDone(slot->cancelReg);
    runCallback(slot, std::move(reply));
    return;
  }
  if (!slot->offer(&reply)) {
    log_.warn("pluginbus.pending_response_dropped", {{"id", id}, {"kind", kind}, {"method", method}});
  }
}

void Conn::deliver(Envelope env) {
  const std::string& kind = env.kind;
  if (kind == kResponse || kind == kError) {
    std::string id = env.id, k = env.kind, method = env.method;
    finishCall(id, k, method, replyOf(std::move(env)));
    return;
  }
  if (kind == kEvent) {
    if (!env.replyTo.empty()) {
      StreamCallback cb;
      {
        std::lock_guard lk(mu_);
        auto it = streaming_.find(env.replyTo);
        if (it != streaming_.end()) cb = it->second;
      }
      if (cb) {
        cb(env);
        return;
      }
    }
  } else if (kind != kRequest && kind != kAck && kind != kCancel) {
    return;
  }
  if (onIncoming_) onIncoming_(std::move(env));
}

void Conn::failPending(const base::Error&) {
  {
    std::lock_guard lk(closeMu_);
    if (closed_.load()) return;
    closed_.store(true);
  }
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending;
  {
    std::lock_guard lk(mu_);
    pending.swap(pending_);
    deadlines_.clear();
    sweepTimer_.stop();
  }
  for (auto& [id, slot] : pending) {
    if (!slot->onReply) {
      slot->offer(nullptr);
      continue;
    }
    slot->ctx->removeOnDone(slot->cancelReg);
    auto run = [self = shared_from_this(), slot] { self->runCallback(slot, {std::nullopt, ErrAnswerLost()}); };
    if (base::spawn(run)) run();
  }
}

base::Error Conn::Close() {
  failPending(ErrConnClosed());
  base::Error err = rw_->close();
  // Frames still queued are written (a closed stream fails them at once);
  // then the writer ends.
  out_->stop();
  return err;
}

}  // namespace pluginbus
