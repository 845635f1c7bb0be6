#include <gtest/gtest.h>

#include <future>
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
    if (l.find(" ERROR bus.frame_invalid ") == std::string::npos) continue;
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

}  // namespace
}  // namespace pluginbus
