// Conn multiplexes calls, answers, stream items, events and cancellations
// over one frame stream.
//
// Each call gets a fresh id and waits on a one-slot reply queue for the
// answer with that id; everything else goes to `onIncoming`. ReadLoop runs on
// one task of the owner's; any task may call or send. A frame that does not
// decode is skipped (its length is known) and logged as
// "pluginbus.frame_invalid"; when its id can be read, a request among them
// is answered with an ERROR, and an answer among them ends its call at once
// with an error (the text of its "error" member when that is not an error
// object: a string as it is, another value as compact JSON).
//
// A call's time-out is its own timed wait on its reply slot (no timer), and
// the read loop wakes the caller once, after releasing the slot's lock.
//
// CallAsync hands the answer to a callback instead of a waiting thread: an
// answer's callback runs on the read loop, so it must not block and must not
// make a waiting call (one made there fails at once: nobody else would read
// its answer). Its time-outs share one timer armed for the earliest of
// them; a time-out, a cancellation or the end of the connection runs the
// callback on a task of its own. The read loop never waits for the peer to
// read (a peer that writes without reading meanwhile would wait for it in
// turn): a frame it sends that the stream cannot take at once goes to the
// connection's write queue, which one writer thread ("bus-write", started
// with the first such frame, ended at Close or destruction once the queue is
// empty) writes in order. While frames wait there, a frame from any other
// thread waits its turn behind them, so frames leave in the order they were
// sent; such a thread waits for its frame to be written, as it would for the
// stream. The queue holds at most kMaxQueuedFrameBytes of frames; a frame
// past that fails with an error, counted in one "pluginbus.write_queue_full"
// line a second.
//
// Locking: `mu_` guards pluginID_, capsGranted_, pending_, streaming_,
// deadlines_, sweepAt_ and sweepTimer_;
// `closeMu_` makes closing happen once. The two are
// never held together, and neither is held while writing a frame, offering a
// reply or running a callback. The write queue has a lock of its own, taken
// with neither of them and never held while writing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "pluginbus/framing.h"

namespace pluginbus {

// "pluginbus: connection closed"; compare with base::is.
const base::Error& ErrConnClosed();
// The same text, for a call that was written but whose answer the ended
// connection can no longer bring (the peer may have acted on it). It is
// also ErrConnClosed for base::is.
const base::Error& ErrAnswerLost();

// What a call returns: the answer envelope (if one came) and an error. An
// ERROR answer with an error member yields both.
struct CallReply {
  std::optional<Envelope> envelope;
  base::Error err;
};

// True on a thread that is running a connection's read loop.
bool onReadLoop();

// Bytes of encoded frames a connection's write queue holds at most.
inline constexpr size_t kMaxQueuedFrameBytes = size_t{64} << 20;

enum class EnvelopeDirection { In, Out };
using EnvelopeObserver = std::function<void(EnvelopeDirection, const Envelope&)>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Handler = std::function<void(Envelope)>;
  using StreamCallback = std::function<void(const Envelope&)>;
  using ReplyCallback = std::function<void(CallReply)>;

  Conn(std::string id, std::shared_ptr<Stream> rw, Handler onIncoming);
  ~Conn();

  void SetPluginID(std::string id);
  std::string PluginID() const;
  void SetCapsGranted(std::vector<std::string> caps);
  void SetObserver(EnvelopeObserver observer);

  base::Error Send(const Envelope& env);
  // Writes a request that expects no answer (an answer that comes is
  // dropped); it is written even after the input ended.
  base::Error Notify(const std::string& method, std::string paramsText);

  // Calls `method` and waits for its answer, the context's end or `timeout`
  // (zero or less: none). Absent params leave "params" out.
  CallReply CallStream(const base::Ctx& ctx, const std::string& method, std::optional<Json> params,
                       std::chrono::steady_clock::duration timeout, StreamCallback onStream = nullptr);
  // The same with params already encoded as JSON text (empty: none).
  CallReply CallStreamText(const base::Ctx& ctx, const std::string& method, std::string paramsText,
                           std::chrono::steady_clock::duration timeout, StreamCallback onStream = nullptr);

  // Sends `method` and returns at once; `done` gets the answer exactly once,
  // as CallStream would have returned it (see the class comment for where it
  // runs). A call that cannot be sent (closed connection, ended context,
  // failed write) calls back at once, on the calling thread.
  void CallAsync(const base::Ctx& ctx, const std::string& method, std::optional<Json> params,
                 std::chrono::steady_clock::duration timeout, ReplyCallback done);
  // The same with params already encoded as JSON text (empty: none).
  void CallAsyncText(const base::Ctx& ctx, const std::string& method, std::string paramsText,
                     std::chrono::steady_clock::duration timeout, ReplyCallback done);

  void ReadLoop();
  base::Error Close();
  bool closed() const { return closed_.load(); }

  void deliver(Envelope env);
  void failPending(const base::Error& err);

  // Bounds the write queue to `bytes` (kMaxQueuedFrameBytes unless set);
  // for tests.
  void SetWriteQueueLimit(size_t bytes);

  // The write queue and its writer (conn.cc).
  struct Outbox;

 private:
  struct Slot;
  struct Waiter;
  using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::string>;
  // Gives a request its protocol fields, a fresh id and the plugin's meta.
  void stamp(Envelope& req);
  // Send; on this connection's read loop (and its writer) a frame that
  // cannot go at once is queued for the writer, and its write error then
  // goes to `onLateError`.
  base::Error send(const Envelope& env, std::function<void(base::Error)> onLateError);
  // The same as on the read loop, from any thread: never waits for the peer.
  base::Error sendNoWait(const Envelope& env, std::function<void(base::Error)> onLateError);
  // Queues `frame` for the writer; `mayWait`: waits until it is written and
  // returns its write error.
  base::Error enqueue(std::string frame, const Envelope& env, std::function<void(base::Error)> onLateError,
                      bool mayWait);
  void observe(const Envelope& env);
  // Runs an async call's callback; a throw is logged, never let out.
  void runCallback(const std::shared_ptr<Slot>& slot, CallReply reply);
  void callAsync(const base::Ctx& ctx, Envelope req, std::chrono::steady_clock::duration timeout,
                 ReplyCallback done);
  CallReply call(const base::Ctx& ctx, Envelope req, std::chrono::steady_clock::duration timeout,
                 StreamCallback onStream);
  void unregisterPending(const std::string& id);
  // Takes an async call out of pending_ (with its deadline); null when
  // another path has already taken it. Called with mu_ held.
  std::shared_ptr<Slot> takeAsyncLocked(const std::string& id);
  // Finishes an async call that timed out or was cancelled: tells the host
  // and runs the callback on a task of its own.
  void abandonAsync(const std::shared_ptr<Slot>& slot, base::Error why);
  void armSweepLocked();
  void sweepDeadlines();
  // Logs a frame that does not decode and answers it with an ERROR when it
  // is a request whose id can be read.
  void rejectFrame(std::string_view body, const base::Error& err);
  // Ends the call that an answer frame which does not decode was meant for.
  void endUndecodedAnswer(const EnvelopeHeader& h, std::string_view body, const base::Error& err);
  // Hands `reply` to the call waiting under `id` (dropped when none waits);
  // `kind` and `method` are for the log line of a reply that finds the slot full.
  void finishCall(const std::string& id, std::string_view kind, std::string_view method, CallReply reply);

  const std::string id_;
  std::shared_ptr<Stream> rw_;
  FrameReader reader_;
  std::shared_ptr<Outbox> out_;  // shared with its writer thread
  base::Logger log_;

  mutable std::mutex mu_;
  std::string pluginID_;
  std::optional<std::vector<std::string>> capsGranted_;  // the hello record
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_;
  std::unordered_map<std::string, StreamCallback> streaming_;
  Deadlines deadlines_;  // async calls' deadlines
  std::chrono::steady_clock::time_point sweepAt_ = std::chrono::steady_clock::time_point::max();
  base::Timer sweepTimer_;

  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  Handler onIncoming_;

  mutable std::shared_mutex observerMu_;
  EnvelopeObserver observer_;
};

}  // namespace pluginbus
