#include "pluginbus/conn.h"

#include <condition_variable>

#include "base/uuid.h"

namespace pluginbus {

const base::Error& ErrConnClosed() {
  static const base::Error* e = new base::Error("pluginbus: connection closed");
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
  Envelope item;

  // Both notify after releasing `mu`, so the woken caller finds it free and
  // does not sleep again on it. The offerer holds the slot by shared_ptr, so
  // it outlives the notify.
  bool offer(Envelope* env) {
    {
      std::lock_guard lk(mu);
      if (full) return false;
      full = true;
      if (env) {
        item = std::move(*env);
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

Conn::Conn(std::string id, std::shared_ptr<Stream> rw, Handler onIncoming)
    : id_(std::move(id)),
      rw_(std::move(rw)),
      reader_(rw_),
      writer_(rw_),
      log_(base::processLogger().with({{"component", "pluginbus.conn"}, {"conn", id_}})),
      onIncoming_(std::move(onIncoming)) {}

Conn::~Conn() = default;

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

base::Error Conn::Send(const Envelope& env) {
  if (auto err = writer_.WriteEnvelope(env)) return err;
  std::shared_lock lk(observerMu_);
  if (observer_) observer_(EnvelopeDirection::Out, env);
  return {};
}

void Conn::unregisterPending(const std::string& id) {
  std::lock_guard lk(mu_);
  pending_.erase(id);
  streaming_.erase(id);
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

CallReply Conn::call(const base::Ctx& ctx, Envelope req, std::chrono::steady_clock::duration timeout,
                     StreamCallback onStream) {
  req.jsonrpc = "2.0";
  req.id = base::newUUID();
  req.kind = kRequest;
  {
    std::lock_guard lk(mu_);
    req.meta.pluginID = pluginID_;
    if (capsGranted_ && !capsGranted_->empty()) req.meta.caps = *capsGranted_;
  }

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
    if (slot->closedMarker) return {std::nullopt, ErrConnClosed()};
    Envelope& reply = slot->item;
    base::Error err;
    if (reply.kind == kError && reply.error) err = base::Error(reply.error->code + ": " + reply.error->message);
    return {std::move(reply), err};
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

void Conn::ReadLoop() {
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
  log_.error("bus.frame_invalid", {{"bytes", body.size()}, {"err", err}});
  EnvelopeHeader h = peekEnvelopeHeader(body);
  if (h.kind != kRequest || h.id.empty()) return;
  Envelope out;
  out.jsonrpc = "2.0";
  out.id = std::move(h.id);
  out.kind = kError;
  out.error = EnvelopeErrorPayload{"INTERNAL", err.message(), false, Json()};
  (void)Send(out);
}

void Conn::deliver(Envelope env) {
  const std::string& kind = env.kind;
  if (kind == kResponse || kind == kError) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(env.id);
      if (it == pending_.end()) return;
      slot = it->second;
    }
    std::string id = env.id, k = env.kind, method = env.method;
    if (!slot->offer(&env)) {
      log_.warn("pluginbus.pending_response_dropped", {{"id", id}, {"kind", k}, {"method", method}});
    }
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
  }
  for (auto& [id, slot] : pending) slot->offer(nullptr);
}

base::Error Conn::Close() {
  failPending(ErrConnClosed());
  return rw_->close();
}

}  // namespace pluginbus
