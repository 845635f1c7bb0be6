#include <gtest/gtest.h>

#include "base/write_room.h"

#include <filesystem>
#include <future>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

#include "base/log.h"
#include "pluginbus/conn.h"

namespace pluginbus {
namespace {

using namespace std::chrono_literals;

// Collects log lines while alive.
struct LogCapture {
  LogCapture() {
    base::setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { base::setLogSink(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A plugin-side Conn under test and a raw peer that reads its frames and
// writes answers.
struct Fixture {
  Fixture() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peerFd = sv[1];
    peerStream = fdStream(sv[1], sv[1], true);
    peerReader = std::make_unique<FrameReader>(peerStream);
    peerWriter = std::make_unique<FrameWriter>(peerStream);
    conn = std::make_shared<Conn>("sdk-test", fdStream(sv[0], sv[0], true), [this](Envelope e) {
      std::lock_guard lk(mu);
      incoming.push_back(std::move(e));
      cv.notify_all();
    });
    loop = std::thread([c = conn] { c->ReadLoop(); });
  }
  ~Fixture() {
    (void)peerStream->close();  // may already be closed by the test
    loop.join();
  }
  Envelope readFromPlugin() {
    auto e = peerReader->ReadEnvelope();
    EXPECT_TRUE(e.has_value());
    return e ? *e : Envelope{};
  }
  void answer(Envelope e) { ASSERT_FALSE(peerWriter->WriteEnvelope(e)); }
  std::future<CallReply> callAsync(std::string method, std::chrono::milliseconds timeout = 0ms,
                                   base::Ctx ctx = base::Context::background(),
                                   Conn::StreamCallback cb = nullptr) {
    return std::async(std::launch::async, [=, this] { return conn->CallStream(ctx, method, Json{{"q", 1}}, timeout, cb); });
  }
  bool waitIncoming(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return incoming.size() >= n; });
  }

  int peerFd = -1;
  std::shared_ptr<Stream> peerStream;
  std::unique_ptr<FrameReader> peerReader;
  std::unique_ptr<FrameWriter> peerWriter;
  std::shared_ptr<Conn> conn;
  std::thread loop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Envelope> incoming;
};

Envelope reply(const std::string& id, std::string_view kind) {
  return Envelope{.jsonrpc = "2.0", .id = id, .kind = std::string(kind)};
}

TEST(Conn, AnswersEndCalls) {
  struct Case {
    const char* name;
    std::function<Envelope(const std::string& id)> answer;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"response", [](auto& id) { auto e = reply(id, kResponse); e.result = Json{{"ok", true}}; return e; }, ""},
      {"error", [](auto& id) {
         auto e = reply(id, kError);
         e.error = EnvelopeErrorPayload{"INTERNAL", "it broke", false, {}};
         return e;
       }, "INTERNAL: it broke"},
      {"error without member", [](auto& id) { return reply(id, kError); }, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto call = f.callAsync("x.y");
    Envelope req = f.readFromPlugin();
    EXPECT_EQ(req.kind, kRequest);
    EXPECT_EQ(req.id.size(), 36u);
    EXPECT_EQ(req.jsonrpc, "2.0");
    f.answer(c.answer(req.id));
    CallReply r = call.get();
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    ASSERT_TRUE(r.envelope.has_value()) << c.name;
    EXPECT_EQ(r.envelope->id, req.id);
  }
}

TEST(Conn, TimeoutAndCancelSendCancelEnvelope) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancelCtx;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"timeout", 150ms, false, "context deadline exceeded"},
      {"cancelled", 0ms, true, "context canceled"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto ctx = base::Context::withCancel(base::Context::background());
    auto call = f.callAsync("slow", c.timeout, ctx);
    Envelope req = f.readFromPlugin();
    if (c.cancelCtx) ctx->cancel();
    CallReply r = call.get();
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    Envelope cancel = f.readFromPlugin();
    EXPECT_EQ(cancel.kind, kCancel);
    EXPECT_EQ(cancel.id, req.id);
    EXPECT_EQ(cancel.replyTo, req.id);
    // A late answer is dropped without reaching onIncoming.
    f.answer(reply(req.id, kResponse));
    f.answer(Envelope{.jsonrpc = "2.0", .kind = std::string(kAck)});
    ASSERT_TRUE(f.waitIncoming(1));
    EXPECT_EQ(f.incoming[0].kind, kAck);
  }
}

TEST(Conn, EndOfStreamFailsEveryWaitingCallWithoutLogging) {
  LogCapture logs;
  Fixture f;
  std::vector<std::future<CallReply>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(f.callAsync("m"));
  for (int i = 0; i < 3; ++i) f.readFromPlugin();
  ASSERT_FALSE(f.peerStream->close());
  for (auto& c : calls) EXPECT_TRUE(base::is(c.get().err, ErrConnClosed()));
  // Later calls fail at once and write nothing.
  EXPECT_TRUE(base::is(f.conn->CallStream(base::Context::background(), "late", std::nullopt, 0ms).err, ErrConnClosed()));
  EXPECT_TRUE(logs.get().empty());
}

TEST(Conn, StreamItemsGoToTheCallbackWhileTheCallWaits) {
  Fixture f;
  std::promise<std::string> streamed;
  auto call = f.callAsync("s", 0ms, base::Context::background(),
                          [&](const Envelope& e) { streamed.set_value(e.method); });
  Envelope req = f.readFromPlugin();
  f.answer(Envelope{.jsonrpc = "2.0", .replyTo = req.id, .kind = std::string(kEvent), .method = "chunk"});
  EXPECT_EQ(streamed.get_future().get(), "chunk");
  f.answer(reply(req.id, kResponse));
  EXPECT_FALSE(call.get().err);
  // Once the call is over, an EVENT for it goes to onIncoming.
  f.answer(Envelope{.jsonrpc = "2.0", .replyTo = req.id, .kind = std::string(kEvent), .method = "late"});
  ASSERT_TRUE(f.waitIncoming(1));
  EXPECT_EQ(f.incoming[0].method, "late");
}

TEST(Conn, RoutesIncomingKinds) {
  Fixture f;
  for (auto kind : {"REQUEST", "bogus", "CANCEL", "ACK", "EVENT", "RESPONSE"}) {
    f.answer(Envelope{.jsonrpc = "2.0", .id = "x", .replyTo = "x", .kind = kind});
  }
  ASSERT_TRUE(f.waitIncoming(4));
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> kinds;
  for (auto& e : f.incoming) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"REQUEST", "CANCEL", "ACK", "EVENT"}));
}

TEST(Conn, FramesThatDoNotDecodeAreSkippedAndRequestsAmongThemAnswered) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    const char* name;
    std::string body;
    std::string answeredID;  // empty: no answer expected
  };
  std::vector<Case> cases = {
      {"deep request", R"({"jsonrpc":"2.0","id":"r1","kind":"REQUEST","params":)" + deep + "}", "r1"},
      {"id after a deep member", R"({"kind":"REQUEST","params":)" + deep + R"(,"id":"r2"})", "r2"},
      {"cut short", R"({"jsonrpc":"2.0","id":"r3","kind":"REQUEST","method":"x","params":{"a":[1,2)", "r3"},
      {"wrong member type", R"({"id":"r4","kind":"REQUEST","flags":5})", "r4"},
      {"escaped id", R"({"id":"r5","kind":"REQUEST","meta":{"seq":"x"}})", "r5"},
      {"deep event", R"({"kind":"EVENT","method":"event.deliver","params":)" + deep + "}", ""},
      {"not JSON", "\x01\x02garbage", ""},
      {"an array", R"(["REQUEST","r6"])", ""},
      {"nested id only", R"({"kind":"REQUEST","params":{"id":"r7"},"flags":[]})", ""},
      {"id not a string", R"({"kind":"REQUEST","id":7,"flags":1})", ""},
  };
  LogCapture logs;
  Fixture f;
  for (const auto& c : cases) {
    std::string frame(4, '\0');
    frame += c.body;
    ASSERT_FALSE(f.peerWriter->writeFrame(frame)) << c.name;
  }
  // The bus goes on: a good request after them all arrives.
  f.answer(Envelope{.jsonrpc = "2.0", .id = "ok", .kind = std::string(kRequest), .method = "after"});
  ASSERT_TRUE(f.waitIncoming(1));
  EXPECT_EQ(f.incoming[0].method, "after");

  // The answers come in frame order; the call after them shows nothing else
  // was written.
  auto marker = f.callAsync("marker");
  for (const auto& c : cases) {
    if (c.answeredID.empty()) continue;
    Envelope e = f.readFromPlugin();
    EXPECT_EQ(e.kind, kError) << c.name;
    EXPECT_EQ(e.id, c.answeredID) << c.name;
    ASSERT_TRUE(e.error.has_value()) << c.name;
    EXPECT_TRUE(e.error->message.starts_with("decode envelope: ")) << c.name << ": " << e.error->message;
  }
  Envelope next = f.readFromPlugin();
  EXPECT_EQ(next.method, "marker");
  f.answer(reply(next.id, kResponse));
  EXPECT_FALSE(marker.get().err);

  size_t i = 0;
  for (const auto& l : logs.get()) {
    if (l.find(" ERROR pluginbus.frame_invalid ") == std::string::npos) continue;
    ASSERT_LT(i, cases.size());
    EXPECT_NE(l.find("bytes=" + std::to_string(cases[i].body.size()) + " "), std::string::npos)
        << cases[i].name << ": " << l;
    ++i;
  }
  EXPECT_EQ(i, cases.size());
}

TEST(Conn, MetaCarriesPluginIDAndGrantedCaps) {
  Fixture f;
  f.conn->SetPluginID("telegram-bot");
  auto first = f.callAsync("a", 100ms);
  Envelope r1 = f.readFromPlugin();
  EXPECT_EQ(r1.meta.pluginID, "telegram-bot");
  EXPECT_TRUE(r1.meta.caps.empty());
  f.conn->SetCapsGranted({"chain.list"});
  auto second = f.callAsync("b", 100ms);
  Envelope r2 = f.readFromPlugin();
  EXPECT_EQ(r2.meta.caps, std::vector<std::string>{"chain.list"});
  first.get();
  second.get();
}

// What a CallAsync callback saw: the reply, whether it ran on the read
// loop, and how often it ran.
struct AsyncOutcome {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  CallReply reply;
  bool onLoop = false;

  Conn::ReplyCallback callback() {
    return [this](CallReply r) {
      std::lock_guard lk(mu);
      ++calls;
      reply = std::move(r);
      onLoop = onReadLoop();
      cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return calls > 0; });
  }
};

// An answer whose id can be read ends its call at once, waiting or async,
// even when the frame does not decode; only the "error" member's odd text
// (or the reason the frame was refused) tells what went wrong.
TEST(Conn, UndecodableAnswersEndTheirCallsAtOnce) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    const char* name;
    std::string kind;
    std::string rest;     // members after "id" and "kind"
    std::string wantErr;  // exact, or a prefix when it ends in "…"
    bool wantEnvelope = false;
  };
  const std::string refused = "pluginbus: undecodable answer: decode envelope: …";
  const Case cases[] = {
      {"string", "ERROR", R"("error":"boom")", "boom"},
      {"empty string", "ERROR", R"("error":"")", ""},
      {"escaped string", "ERROR", R"("error":"bad \"x\"\n\ud800")", "bad \"x\"\n\xEF\xBF\xBD"},
      {"integer", "ERROR", R"("error":404)", "404"},
      {"double", "ERROR", R"("error":2.5)", "2.5"},
      {"boolean", "ERROR", R"("error":false)", "false"},
      {"array", "ERROR", R"("error":[1,"x",{"a":null}])", R"([1,"x",{"a":null}])"},
      {"object of the wrong shape", "ERROR", R"("error":{"code":5,"message":"m"})", R"({"code":5,"message":"m"})"},
      {"on a response", "RESPONSE", R"("result":{},"error":"boom")", "boom"},
      {"null: no error member", "ERROR", R"("error":null)", "", true},
      {"good error, bad meta", "ERROR", R"("error":{"code":"C","message":"m"},"meta":{"seq":-1})", refused},
      {"too deep", "ERROR", R"("error":"boom","result":)" + deep, refused},
  };
  auto check = [](const Case& c, const CallReply& r, const char* how) {
    SCOPED_TRACE(std::string(c.name) + " (" + how + ")");
    if (c.wantErr.ends_with("…")) {
      std::string prefix = c.wantErr.substr(0, c.wantErr.size() - std::string("…").size());
      EXPECT_TRUE(r.err.message().starts_with(prefix)) << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.wantErr);
      EXPECT_EQ(static_cast<bool>(r.err), !c.wantEnvelope);
    }
    EXPECT_EQ(r.envelope.has_value(), c.wantEnvelope);
  };
  for (const auto& c : cases) {
    Fixture f;
    auto body = [&](const std::string& id) {
      std::string frame(4, '\0');
      frame += R"({"jsonrpc":"2.0","id":")" + id + R"(","kind":")" + c.kind + "\"," + c.rest + "}";
      ASSERT_FALSE(f.peerWriter->writeFrame(frame));
    };
    // Far longer than the test takes: a call left waiting shows as a time-out.
    auto waiting = f.callAsync("w", 20s);
    body(f.readFromPlugin().id);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << c.name;
    check(c, waiting.get(), "waiting");

    AsyncOutcome async;
    f.conn->CallAsync(base::Context::background(), "a", std::nullopt, 20s, async.callback());
    body(f.readFromPlugin().id);
    ASSERT_TRUE(async.wait(10s)) << c.name;
    std::lock_guard lk(async.mu);
    EXPECT_EQ(async.calls, 1);
    check(c, async.reply, "async");
  }
}

// Every way an async call can end gives what a waiting call would return,
// exactly once; only an answer runs the callback on the read loop, and a
// call that ends without one tells the peer with a CANCEL.
TEST(Conn, AsyncCallsEndOnceAsAWaitingCallWould) {
  enum class End { answer, errorAnswer, timeout, cancel, streamEnd };
  struct Case {
    const char* name;
    End end;
    std::string wantErr;
    bool wantOnLoop;
    bool wantCancel;
  };
  std::vector<Case> cases = {
      {"answer", End::answer, "", true, false},
      {"error answer", End::errorAnswer, "INTERNAL: it broke", true, false},
      {"timeout", End::timeout, "context deadline exceeded", false, true},
      {"cancelled", End::cancel, "context canceled", false, true},
      {"stream end", End::streamEnd, "pluginbus: connection closed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    AsyncOutcome out;
    auto ctx = base::Context::withCancel(base::Context::background());
    f.conn->CallAsyncText(ctx, "x.y", R"({"q":1})", c.end == End::timeout ? 150ms : 0ms, out.callback());
    Envelope req = f.readFromPlugin();
    EXPECT_EQ(req.method, "x.y");
    EXPECT_EQ(req.params, (Json{{"q", 1}}));
    switch (c.end) {
      case End::answer: {
        auto e = reply(req.id, kResponse);
        e.result = Json{{"ok", true}};
        f.answer(e);
        break;
      }
      case End::errorAnswer: {
        auto e = reply(req.id, kError);
        e.error = EnvelopeErrorPayload{"INTERNAL", "it broke", false, {}};
        f.answer(e);
        break;
      }
      case End::timeout: break;
      case End::cancel: ctx->cancel(); break;
      case End::streamEnd: ASSERT_FALSE(f.peerStream->close()); break;
    }
    ASSERT_TRUE(out.wait());
    if (c.wantCancel) {
      Envelope cancel = f.readFromPlugin();
      EXPECT_EQ(cancel.kind, kCancel);
      EXPECT_EQ(cancel.replyTo, req.id);
      // A late answer is dropped.
      f.answer(reply(req.id, kResponse));
    }
    if (c.end != End::streamEnd) {
      ctx->cancel();
      f.answer(Envelope{.jsonrpc = "2.0", .kind = std::string(kAck)});
      ASSERT_TRUE(f.waitIncoming(1));
      EXPECT_EQ(f.incoming[0].kind, kAck);
    }
    std::lock_guard lk(out.mu);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.reply.err.message(), c.wantErr);
    EXPECT_EQ(out.reply.envelope.has_value(), c.end == End::answer || c.end == End::errorAnswer);
    EXPECT_EQ(out.onLoop, c.wantOnLoop);
  }
}

// A call that cannot go out calls back at once, on the caller's thread.
TEST(Conn, AsyncCallsThatCannotGoOutCallBackAtOnce) {
  Fixture f;
  auto ended = base::Context::withCancel(base::Context::background());
  ended->cancel();
  AsyncOutcome early;
  f.conn->CallAsync(ended, "never", std::nullopt, 0ms, early.callback());
  {
    std::lock_guard lk(early.mu);
    EXPECT_EQ(early.calls, 1);
    EXPECT_EQ(early.reply.err.message(), "context canceled");
  }
  ASSERT_FALSE(f.conn->Close());
  // The callback may call again (nothing is held while it runs).
  AsyncOutcome closed, again;
  f.conn->CallAsync(base::Context::background(), "never", std::nullopt, 0ms, [&](CallReply r) {
    closed.callback()(std::move(r));
    f.conn->CallAsync(base::Context::background(), "again", std::nullopt, 0ms, again.callback());
  });
  for (auto* o : {&closed, &again}) {
    std::lock_guard lk(o->mu);
    EXPECT_EQ(o->calls, 1);
    EXPECT_TRUE(base::is(o->reply.err, ErrConnClosed()));
  }
}

// Time-outs share one timer: a later call with an earlier deadline still
// ends first, and each ends near its own deadline.
TEST(Conn, AsyncTimeoutsEndInDeadlineOrder) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> order;
  std::condition_variable cv;
  auto note = [&](std::string name) {
    return [&, name](CallReply r) {
      EXPECT_EQ(r.err.message(), "context deadline exceeded") << name;
      std::lock_guard lk(mu);
      order.push_back(name);
      cv.notify_all();
    };
  };
  auto bg = base::Context::background();
  auto began = std::chrono::steady_clock::now();
  f.conn->CallAsync(bg, "slow", std::nullopt, 1500ms, note("1500ms"));
  f.conn->CallAsync(bg, "quick", std::nullopt, 200ms, note("200ms"));
  f.conn->CallAsync(bg, "middle", std::nullopt, 700ms, note("700ms"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return order.size() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1200ms);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return order.size() == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(order, (std::vector<std::string>{"200ms", "700ms", "1500ms"}));
}

// A waiting call made from an answer's callback would wait for itself: it
// fails at once with a log line, and the read loop goes on.
TEST(Conn, AWaitingCallOnTheReadLoopFailsAtOnce) {
  LogCapture logs;
  Fixture f;
  std::promise<CallReply> inner;
  f.conn->CallAsync(base::Context::background(), "outer", std::nullopt, 0ms, [&](CallReply) {
    inner.set_value(f.conn->CallStream(base::Context::background(), "inner", std::nullopt, 10s));
  });
  Envelope req = f.readFromPlugin();
  f.answer(reply(req.id, kResponse));
  auto fut = inner.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get().err.message(), "pluginbus: a waiting call made on the read loop");
  bool logged = false;
  for (const auto& l : logs.get()) {
    logged = logged || (l.find("ERROR pluginbus.call_on_read_loop ") != std::string::npos &&
                        l.find(" method=inner") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  auto later = f.callAsync("after", 2s);
  Envelope next = f.readFromPlugin();
  EXPECT_EQ(next.method, "after");
  f.answer(reply(next.id, kResponse));
  EXPECT_FALSE(later.get().err);
}

// The read loop never waits for the peer to read: a call made from an
// answer's callback while the stream is full (another thread is blocked
// writing a large frame to a peer that does not read) goes out later, and
// the loop goes on reading meanwhile. Waiting there would deadlock with a
// peer that writes before it reads.
TEST(Conn, TheReadLoopNeverWaitsToWrite) {
  Fixture f;
  AsyncOutcome second;
  std::promise<void> firstAnswered;
  f.conn->CallAsync(base::Context::background(), "first", std::nullopt, 0ms, [&](CallReply) {
    f.conn->CallAsync(base::Context::background(), "second", std::nullopt, 0ms, second.callback());
    firstAnswered.set_value();
  });
  Envelope first = f.readFromPlugin();
  // A frame far larger than the socket's buffer: its writer blocks, holding
  // the stream, until the peer reads.
  std::thread big([&] {
    Envelope e{.jsonrpc = "2.0", .kind = std::string(kEvent), .method = "big"};
    e.params = Json{{"blob", std::string(4 << 20, 'x')}};
    EXPECT_FALSE(f.conn->Send(e));
  });
  // The large frame's writer holds the stream once the peer's side is full.
  auto full = [&] {
    int unread = 0;
    return ::ioctl(f.peerFd, FIONREAD, &unread) == 0 && unread >= 64 * 1024;
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!full() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(full()) << "the large frame never filled the stream";
  std::this_thread::sleep_for(100ms);
  f.answer(reply(first.id, kResponse));
  ASSERT_EQ(firstAnswered.get_future().wait_for(5s), std::future_status::ready) << "the read loop waited to write";
  f.answer(Envelope{.jsonrpc = "2.0", .kind = std::string(kAck)});
  ASSERT_TRUE(f.waitIncoming(1)) << "the read loop stopped reading";
  // The peer reads again: the large frame, then the second call.
  EXPECT_EQ(f.readFromPlugin().method, "big");
  big.join();
  Envelope req = f.readFromPlugin();
  EXPECT_EQ(req.method, "second");
  f.answer(reply(req.id, kResponse));
  ASSERT_TRUE(second.wait());
  std::lock_guard lk(second.mu);
  EXPECT_FALSE(second.reply.err);
  EXPECT_TRUE(second.onLoop);
}

// Threads the process runs now.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Envelope numbered(int n, size_t pad) {
  Envelope e{.jsonrpc = "2.0", .kind = std::string(kEvent), .method = "seq"};
  e.params = Json{{"n", n}, {"pad", std::string(pad, 'x')}};
  return e;
}

// Runs `fn` on the read loop (in an answer's callback) and waits for it.
void onTheReadLoop(Fixture& f, const std::function<void()>& fn) {
  std::promise<void> ran;
  f.conn->CallAsync(base::Context::background(), "go", std::nullopt, 0ms, [&](CallReply) {
    fn();
    ran.set_value();
  });
  Envelope go = f.readFromPlugin();
  f.answer(reply(go.id, kResponse));
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << "the read loop waited to write";
}

// A peer that stops reading while the read loop sends far more than the
// stream holds: the frames wait in the connection's queue (one writer
// thread, not a thread or task each), a frame another thread sends meanwhile
// goes after them, and all arrive in order once the peer reads again.
TEST(Conn, FramesThePeerDoesNotReadWaitInOrderOnOneWriter) {
  constexpr int kFrames = 3000;
  base::ignoreSigpipe();  // a failed check ends the peer with frames still queued
  Fixture f;
  size_t before = threadCount();
  size_t during = 0;
  std::vector<base::Error> errs;
  onTheReadLoop(f, [&] {
    for (int i = 0; i < kFrames; ++i) errs.push_back(f.conn->Send(numbered(i, 1000)));
    during = threadCount();
  });
  for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(errs[static_cast<size_t>(i)]) << i << ": " << errs[static_cast<size_t>(i)].message();
  // The read loop reads on meanwhile.
  f.answer(Envelope{.jsonrpc = "2.0", .kind = std::string(kAck)});
  ASSERT_TRUE(f.waitIncoming(1)) << "the read loop stopped reading";
  EXPECT_LE(during, before + 2);
  EXPECT_LE(threadCount(), before + 2);
  // Another thread's frame waits its turn behind the queued ones.
  std::promise<base::Error> directSent;
  std::thread direct([&] { directSent.set_value(f.conn->Send(numbered(kFrames, 10))); });
  auto directDone = directSent.get_future();
  EXPECT_EQ(directDone.wait_for(100ms), std::future_status::timeout) << "written before the queued frames";
  for (int i = 0; i <= kFrames; ++i) {
    Envelope e = f.readFromPlugin();
    ASSERT_EQ(e.method, "seq");
    ASSERT_EQ(e.params->at("n").get<int>(), i);
  }
  direct.join();
  EXPECT_FALSE(directDone.get());
}

// A thread that marked itself as one that never waits (an event loop) hands
// the frames the peer does not take on to the writer, as the read loop does.
TEST(Conn, AThreadThatNeverWaitsQueuesWhatThePeerDoesNotTake) {
  constexpr int kFrames = 3000;
  base::ignoreSigpipe();  // a failed check ends the peer with frames still queued
  Fixture f;
  std::promise<void> sent;
  std::thread loop([&] {
    base::markNeverWaits();
    for (int i = 0; i < kFrames; ++i) EXPECT_FALSE(f.conn->Send(numbered(i, 1000)));
    sent.set_value();
  });
  auto done = sent.get_future();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the thread waited for the peer";
  for (int i = 0; i < kFrames; ++i) {
    Envelope e = f.readFromPlugin();
    ASSERT_EQ(e.params->at("n").get<int>(), i);
  }
  loop.join();
}

// The queue holds a bounded number of bytes: a frame past the bound fails at
// once with a clear error (an async call's callback gets it, as it would a
// write error), the refusals are logged once, and the frames taken still
// arrive in order.
TEST(Conn, TheWriteQueueRefusesFramesPastItsBound) {
  constexpr size_t kLimit = 1 << 20, kPad = 200 << 10;
  base::ignoreSigpipe();  // a failed check ends the peer with frames still queued
  LogCapture logs;
  Fixture f;
  f.conn->SetWriteQueueLimit(kLimit);
  std::vector<int> taken;
  std::vector<base::Error> refused;
  AsyncOutcome late;
  onTheReadLoop(f, [&] {
    for (int i = 0; i < 12; ++i) {
      if (base::Error err = f.conn->Send(numbered(i, kPad))) {
        refused.push_back(err);
      } else {
        taken.push_back(i);
      }
    }
    // Larger than the bound itself, so that it is refused however much the
    // writer has taken off the queue meanwhile.
    f.conn->CallAsync(base::Context::background(), "late", Json{{"pad", std::string(kLimit, 'x')}}, 0ms,
                      late.callback());
  });
  ASSERT_FALSE(refused.empty()) << "nothing was refused";
  EXPECT_LE(taken.size() * kPad, kLimit + 3 * kPad) << "the queue took more than its bound";
  for (const auto& err : refused) EXPECT_NE(err.message().find("pluginbus: write queue full"), std::string::npos) << err.message();
  ASSERT_TRUE(late.wait());
  {
    std::lock_guard lk(late.mu);
    EXPECT_NE(late.reply.err.message().find("pluginbus: write queue full"), std::string::npos) << late.reply.err.message();
  }
  int logged = 0;
  for (const auto& l : logs.get()) logged += l.find("WARN pluginbus.write_queue_full ") != std::string::npos;
  EXPECT_EQ(logged, 1);
  for (int n : taken) {
    Envelope e = f.readFromPlugin();
    ASSERT_EQ(e.method, "seq");
    ASSERT_EQ(e.params->at("n").get<int>(), n);
  }
  // Room again once the peer read.
  onTheReadLoop(f, [&] { EXPECT_FALSE(f.conn->Send(numbered(99, kPad))); });
  EXPECT_EQ(f.readFromPlugin().params->at("n").get<int>(), 99);
}

}  // namespace
}  // namespace pluginbus
