/*
 * Runs envelopes through encoding, framing, redaction and decoding, and compares the results with
 * exact text, values or error messages. The envelope tests call the codec directly; the framing
 * tests send bytes over a local socket pair, either through the writer or as hand-built frames
 * that the writer would not produce. On the wire a frame is a four-byte length followed by that
 * many bytes of JSON. Refusals on the writing side are checked by sending a small frame afterwards
 * and reading it first, which shows the stream stayed in step.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/secrets.h"
#include "pluginbus/framing.h"

namespace pluginbus {
namespace {

// A socket pair: frames written on one end are read on the other.
struct Pipe {
  // Both ends are bidirectional sockets, so one descriptor serves as the read side and the write
  // side of its stream.
  Pipe() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a = fdStream(sv[0], sv[0], true);
    b = fdStream(sv[1], sv[1], true);
  }
  std::shared_ptr<Stream> a, b;
};

// Builds the length most significant byte first: 10 becomes 00 00 00 0a, and 16777217 becomes 01
// 00 00 01.
std::string prefix(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

TEST(Envelope, EncodesMembersInOrderWithOmissions) {
  struct Case {
    const char* name;
    Envelope env;
    std::string want;
  };
  Envelope withEmptyResult{.jsonrpc = "2.0", .id = "1", .kind = "RESPONSE"};
  // An empty object still counts as a result and is written as {}, whereas an unset result leaves
  // the member out.
  withEmptyResult.result = Json::object();
  Envelope full{.jsonrpc = "2.0", .id = "i", .replyTo = "r", .kind = "EVENT", .method = "m"};
  full.params = Json{{"a", 1}};
  full.error = EnvelopeErrorPayload{"C", "msg", true, Json{{"k", "v"}}};
  full.flags.urgent = true;
  full.meta = Meta{.pluginID = "p", .seq = 7, .caps = {"x"}};
  // Comparing whole strings pins the member order too. Empty flags and meta are still written as
  // {}, while other unset members disappear.
  std::vector<Case> cases = {
      {"bare", Envelope{.jsonrpc = "2.0", .kind = "ACK"}, R"({"jsonrpc":"2.0","kind":"ACK","flags":{},"meta":{}})"},
      {"empty result kept", withEmptyResult,
       R"({"jsonrpc":"2.0","id":"1","kind":"RESPONSE","result":{},"flags":{},"meta":{}})"},
      {"no result", Envelope{.jsonrpc = "2.0", .id = "1", .kind = "RESPONSE"},
       R"({"jsonrpc":"2.0","id":"1","kind":"RESPONSE","flags":{},"meta":{}})"},
      {"full", full,
       R"({"jsonrpc":"2.0","id":"i","reply_to":"r","kind":"EVENT","method":"m",)"
       R"("error":{"code":"C","message":"msg","retryable":true,"details":{"k":"v"}},)"
       R"("params":{"a":1},"flags":{"urgent":true},"meta":{"plugin_id":"p","seq":7,"caps":["x"]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeEnvelope(c.env), c.want) << c.name;
}

TEST(Envelope, InvalidUTF8BecomesReplacementCharacter) {
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be read as one escape.
  Envelope env{.jsonrpc = "2.0", .kind = "EVENT", .method = "a\xff" "b"};
  // 0xC3 opens a two-byte sequence, so at the end of the text it is a truncated character.
  env.params = Json{{"t", std::string("x\xc3")}};
  std::string text = encodeEnvelope(env);
  EXPECT_NE(text.find("a\xEF\xBF\xBD" "b"), std::string::npos);
  auto back = decodeEnvelope(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->params->at("t"), "x\xEF\xBF\xBD");
}

TEST(Envelope, DecodeRejectsBadInput) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Unknown members and null members are tolerated, but a known member of the wrong type fails the
  // whole decode. seq must be a non-negative whole number, and a deadline must parse as a
  // timestamp, where fractions and a zone offset are allowed.
  std::vector<Case> cases = {
      {R"({"kind":"REQUEST","id":"1","method":"m","params":{"x":[1,2]}})", true},
      {R"({"kind":"REQUEST","unknown":5,"meta":{"deadline":"2026-01-02T03:04:05.123+01:00"}})", true},
      {R"({"kind":"RESPONSE","result":null,"flags":null,"meta":null})", true},
      {R"({"kind":"REQUEST","meta":{"deadline":"tomorrow"}})", false},
      {R"({"kind":"REQUEST","meta":{"seq":-1}})", false},
      {R"({"kind":"REQUEST","meta":{"seq":1.5}})", false},
      {R"({"kind":5})", false},
      {R"({"id":["x"]})", false},
      {R"({"error":"boom"})", false},
      {R"([1,2])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto r = decodeEnvelope(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().message().rfind("decode envelope: ", 0), 0u) << r.error().message();
    }
  }
  auto nullResult = decodeEnvelope(R"({"kind":"RESPONSE","result":null})");
  EXPECT_FALSE(nullResult->result.has_value());
}

TEST(Framing, OneBadValueIsRepairedButTextThatIsNotJSONFailsToDecode) {
  struct Case {
    const char* name;
    std::string body;
    const char* wantParams;  // nullptr: the frame fails to decode
  };
  // Each bad byte gets its own replacement character, so ff c3 yields two. 1e400 is beyond the
  // range of a double and becomes null while its neighbour m survives; m is expected first because
  // the dump sorts keys.
  std::vector<Case> cases = {
      {"invalid UTF-8 in a string", "{\"kind\":\"EVENT\",\"params\":{\"t\":\"a\xff\xc3\"}}",
       "{\"t\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"lone surrogate escape", R"({"kind":"EVENT","params":{"t":"\ud83d!"}})", "{\"t\":\"\xEF\xBF\xBD!\"}"},
      {"number out of range", R"({"kind":"EVENT","params":{"n":1e400,"m":2}})", R"({"m":2,"n":null})"},
      {"not JSON", "{\"kind\":", nullptr},
  };
  Pipe p;
  FrameReader reader(p.b);
  // The frames are small enough to sit in the socket buffer, so they can all be written before
  // anything is read, without a second thread.
  for (const auto& c : cases) ASSERT_FALSE(p.a->write((prefix(c.body.size()) + c.body).data(), c.body.size() + 4));
  for (const auto& c : cases) {
    auto env = reader.ReadEnvelope();
    if (!c.wantParams) {
      ASSERT_FALSE(env.has_value()) << c.name;
      EXPECT_EQ(env.error().message().rfind("decode envelope: [json.exception.parse_error", 0), 0u)
          << env.error().message();
      continue;
    }
    ASSERT_TRUE(env.has_value()) << c.name << ": " << env.error().message();
    EXPECT_EQ(env->params->dump(), c.wantParams) << c.name;
  }
}

// No registered secret leaves in a frame, except in the result of a
// RESPONSE marked verbatim (the host's configuration handed back); the rest
// of that frame is redacted all the same.
TEST(Framing, RegisteredSecretsNeverLeaveInAFrame) {
  const std::string token = "31337:FRAMEcanarySecretPart_xyz";
  // The writer is never handed the token, so it must be registered before the first envelope is
  // written.
  base::registerSecret(token);
  const Json config = {{"config", {{"bot_token", token}}}};
  struct Case {
    const char* name;
    Envelope env;
    bool wantResultKept;
  };
  auto make = [&](std::string_view kind, bool verbatim, bool asText) {
    Envelope env{.jsonrpc = "2.0", .id = "1", .kind = std::string(kind), .method = "m " + token};
    env.error = EnvelopeErrorPayload{"INTERNAL", "POST https://x/bot" + token + "/getMe failed", false, {}};
    // The same token with its colon percent-encoded as %3a; this spelling has to be redacted as
    // well.
    env.params = Json{{"echo", "31337%3aFRAMEcanarySecretPart_xyz"}, {"plain", "nothing secret"}};
    if (asText) {
      env.resultText = config.dump();
    } else {
      env.result = config;
    }
    env.verbatimResult = verbatim;
    return env;
  };
  // Keeping the result takes both the RESPONSE kind and the verbatim flag: the flag on an error
  // changes nothing, and an unmarked response is redacted. The outcome is the same whether the
  // result is held as a value or as text.
  const Case cases[] = {
      {"error", make(kError, false, false), false},
      {"response", make(kResponse, false, true), false},
      {"verbatim response", make(kResponse, true, false), true},
      {"verbatim response as text", make(kResponse, true, true), true},
      {"verbatim on an error", make(kError, true, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    FrameWriter writer(p.a);
    FrameReader reader(p.b);
    ASSERT_FALSE(writer.WriteEnvelope(c.env));
    auto raw = reader.ReadFrame();  // the length prefix matches the redacted body
    ASSERT_TRUE(raw.has_value());
    auto back = decodeEnvelope(*raw);
    ASSERT_TRUE(back.has_value()) << *raw;
    EXPECT_EQ(back->method, "m <redacted>");
    EXPECT_EQ(back->error->message, "POST https://x/bot<redacted>/getMe failed");
    EXPECT_EQ(*back->params, (Json{{"echo", "<redacted>"}, {"plain", "nothing secret"}}));
    EXPECT_EQ((*back->result)["config"]["bot_token"], c.wantResultKept ? token : "<redacted>");
    // The token is put in the method, error, params and result, so a kept result must leave
    // exactly one occurrence in the raw frame, and otherwise none.
    size_t first = raw->find("FRAMEcanary");
    EXPECT_EQ(first == std::string::npos, !c.wantResultKept) << *raw;
    if (first != std::string::npos) {
      EXPECT_EQ(raw->find("FRAMEcanary", first + 1), std::string::npos) << *raw;
    }
  }
}

TEST(Framing, LengthLimits) {
  struct Case {
    uint32_t n;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {0, "invalid frame length 0"},
      {16777217, "invalid frame length 16777217"},
  };
  for (const auto& c : cases) {
    Pipe p;
    // Only the prefix is sent and the writing end stays open, so the reader has to refuse on the
    // length alone; waiting for a body would hang the test.
    ASSERT_FALSE(p.a->write(prefix(c.n).data(), 4));
    FrameReader r(p.b);
    auto got = r.ReadEnvelope();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.wantErr);
  }
}

TEST(Framing, MaximumFrameIsAccepted) {
  Pipe p;
  // {"kind":"EVENT","method":"x","params":"aaaa..."} padded to exactly 16 MiB.
  std::string head = R"({"kind":"EVENT","method":"x","params":")";
  // The 2 accounts for the closing quote and brace.
  std::string body = head + std::string(kMaxFrameBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), kMaxFrameBytes);
  // 16 MiB is more than the socket buffer holds, so the write blocks until the reader drains it
  // and needs its own thread.
  std::thread w([&] { ASSERT_FALSE(p.a->write((prefix(body.size()) + body).data(), body.size() + 4)); });
  FrameReader r(p.b);
  auto got = r.ReadEnvelope();
  // Join before the assertion, since returning early with a joinable thread would terminate the
  // process.
  w.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->params->get_ref<const std::string&>().size(), kMaxFrameBytes - head.size() - 2);
}

TEST(Framing, TooLargeEnvelopeIsRefusedUntouched) {
  Pipe p;
  FrameWriter w(p.a);
  Envelope env{.jsonrpc = "2.0", .kind = "EVENT"};
  std::string empty = encodeEnvelope(env);  // {"jsonrpc":"2.0","kind":"EVENT","flags":{},"meta":{}}
  // "params":"...", adds 12 bytes around the text.
  env.params = Json(std::string(kMaxFrameBytes + 1 - empty.size() - 12, 'a'));
  ASSERT_EQ(encodeEnvelope(env).size(), kMaxFrameBytes + 1);
  EXPECT_EQ(w.WriteEnvelope(env).message(), "frame too large: 16777217 (max 16777216)");
  // Nothing was written: the next frame is the first one the reader sees.
  ASSERT_FALSE(w.WriteEnvelope(Envelope{.jsonrpc = "2.0", .kind = "ACK"}));
  FrameReader r(p.b);
  auto got = r.ReadEnvelope();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, "ACK");
}

// A record several times the frame limit is refused without being encoded
// whole (its encoding stops a little past the limit).
TEST(Framing, FarTooLargeEnvelopeIsRefusedUnencoded) {
  Pipe p;
  FrameWriter w(p.a);
  Envelope env{.jsonrpc = "2.0", .kind = "EVENT"};
  // Two strings of 16 MiB each put the encoding past 32 MiB. The expected message says "over" the
  // limit instead of an exact size, because the full length is never computed.
  env.params = Json::object({{"a", std::string(kMaxFrameBytes, 'a')}, {"b", std::string(kMaxFrameBytes, 'b')}});
  EXPECT_EQ(w.WriteEnvelope(env).message(), "frame too large: over 16777216 bytes (max 16777216)");
  ASSERT_FALSE(w.WriteEnvelope(Envelope{.jsonrpc = "2.0", .kind = "ACK"}));
  FrameReader r(p.b);
  auto got = r.ReadEnvelope();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, "ACK");
}

TEST(Framing, EndOfStreamErrors) {
  struct Case {
    std::string bytes;
    bool clean;
  };
  // Ending before any byte of a frame is a plain end of stream; ending after two prefix bytes, or
  // after 2 of 10 promised body bytes, is unexpected. The explicit length is needed because a C
  // string would stop at the first NUL.
  std::vector<Case> cases = {{"", true}, {std::string("\0\0", 2), false}, {prefix(10) + "{}", false}};
  for (const auto& c : cases) {
    Pipe p;
    ASSERT_FALSE(p.a->write(c.bytes.data(), c.bytes.size()));
    // Without this the reader would wait for more bytes instead of seeing the end.
    p.a.reset();  // closes the writing end
    FrameReader r(p.b);
    auto got = r.ReadEnvelope();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::is(got.error(), c.clean ? base::ErrEOF() : base::ErrUnexpectedEOF())) << got.error().message();
  }
}

TEST(Framing, ConcurrentWritersNeverInterleave) {
  Pipe p;
  FrameWriter w(p.a);
  constexpr int kPerWriter = 200;
  auto writer = [&](char fill) {
    for (int i = 0; i < kPerWriter; ++i) {
      // The method repeats the fill character, so the reader can tell which thread sent a frame
      // and what its text must be.
      Envelope env{.jsonrpc = "2.0", .kind = "EVENT", .method = std::string(1, fill)};
      env.params = Json(std::string(100000, fill));
      ASSERT_FALSE(w.WriteEnvelope(env));
    }
  };
  std::thread t1(writer, 'a'), t2(writer, 'b');
  FrameReader r(p.b);
  for (int i = 0; i < 2 * kPerWriter; ++i) {
    auto env = r.ReadEnvelope();
    ASSERT_TRUE(env.has_value()) << env.error().message();
    // A single byte from the other writer would break this comparison, or break the framing and
    // fail the read above.
    EXPECT_EQ(env->params->get<std::string>(), std::string(100000, env->method[0]));
  }
  // The writers can finish only while the reader drains the socket, so joining comes after all 400
  // frames are read.
  t1.join();
  t2.join();
}

}  // namespace
}  // namespace pluginbus
