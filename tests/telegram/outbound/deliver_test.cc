/*
 * Runs the delivery code against an in-process fake Bot API and checks what arrived on the wire,
 * what came back to the caller and how long it took. A send passes through a policy, which carries
 * the chat id, the timings and a pointer to a table of flood holds. A 429 answer puts a hold on
 * that chat, and later sends into it look at the same table. The tests therefore use a fresh table
 * for each scenario and share it between sends only where one send has to see the hold left by
 * another. The last test covers the cutting of long texts and needs no server.
 */
#include "telegram/outbound/deliver.h"

#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/plugin_rig.h"
#include "telegram/outbound/api.h"
#include "telegram/outbound/http_client.h"
#include "telegram/text/html_escape.h"
#include "telegram/text/html_split.h"

namespace telegram {
namespace {

using base::Error;
using base::Json;
using testsupport::BotReply;
using testsupport::FakeBotApi;
using testsupport::LogLines;
using namespace std::chrono_literals;

// The member order matters: the initialiser of api reads server.baseURL(), so server has to be
// built first. The destructor drops the client while the server is still up.
struct Bot {
  FakeBotApi server;
  botAPI api{newHTTPClient(""), server.baseURL(), testsupport::kRigToken};
  ~Bot() { api.client.reset(); }
};

// Delays of a few milliseconds keep the retry tests short. The policy stores only the address of
// floods, so the table must outlive every send made with it. The number of flood tries is left at
// its default, which the test with three flood answers relies on.
deliveryPolicy policyFor(floodHolds& floods, const std::string& chat) {
  deliveryPolicy p;
  p.floods = &floods;
  p.chatID = chat;
  p.timings = {5ms, 20ms, 5s};
  return p;
}

// The chat is given twice: pol.chatID picks the hold to obey, while chat goes into the payload.
// Callers pass the same value for both, or a send would wait on another chat's hold.
base::Result<Json> sendTo(Bot& bot, const deliveryPolicy& pol, const base::Ctx& ctx, const std::string& chat,
                          const std::string& text = "hi") {
  return deliverText(ctx, bot.api, pol, "sendMessage", {{"chat_id", chat}, {"text", text}});
}

// The two requests are the refused one and its repeat. The elapsed time shows that the repeat
// waited out the one-second retry_after instead of the policy's millisecond delays; asking for
// 900ms leaves some slack for timing.
TEST(DeliverTest, FloodAnswerHoldsTheChatWaitsAndRetries) {
  Bot bot;
  floodHolds floods;
  LogLines logs;
  bot.server.tooManyRequestsInChat("-1", 1, 1);
  auto start = std::chrono::steady_clock::now();
  auto sent = sendTo(bot, policyFor(floods, "-1"), base::Context::background(), "-1");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(bot.server.requests("sendMessage").size(), 2u);
  ASSERT_EQ(logs.of("telegram.flood_hold").size(), 1u);
  EXPECT_NE(logs.of("telegram.flood_hold")[0].find("chat_id=-1 retry_after=1"), std::string::npos);
}

TEST(DeliverTest, AHeldChatDelaysOnlyItself) {
  Bot bot;
  floodHolds floods;
  floods.hold("-1", 30s);
  // std::launch::async is needed for the overlap: a deferred task would not run until get(), after
  // the other chat was done. The task borrows bot and floods by reference, which holds even if an
  // assertion returns early, because the future's destructor waits for the task.
  auto held = std::async(std::launch::async, [&] {
    auto ctx = base::Context::withTimeout(base::Context::background(), 300ms);
    return sendTo(bot, policyFor(floods, "-1"), ctx, "-1");
  });
  // Another chat goes out at once while -1 waits.
  auto other = sendTo(bot, policyFor(floods, "-2"), base::Context::background(), "-2");
  ASSERT_TRUE(other);
  EXPECT_EQ(bot.server.requests("sendMessage").size(), 1u);
  // The held chat's wait ends with its context; nothing was sent for it.
  auto got = held.get();
  EXPECT_FALSE(got);
  EXPECT_EQ(bot.server.requests("sendMessage").size(), 1u);
}

TEST(DeliverTest, ThreeFloodAnswersFailWithTelegramsText) {
  Bot bot;
  floodHolds floods;
  // Three refusals with a retry_after of one second use up the default number of tries, so the
  // caller gets the text of the last answer and no fourth request goes out.
  bot.server.tooManyRequests("sendMessage", 3, 1);
  auto sent = sendTo(bot, policyFor(floods, "-1"), base::Context::background(), "-1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "telegram api error 429: Too Many Requests: retry after 1");
  EXPECT_EQ(bot.server.requests("sendMessage").size(), 3u);
}

TEST(DeliverTest, CancelledWaitReportsTheFloodAnswer) {
  Bot bot;
  floodHolds floods;
  bot.server.tooManyRequests("sendMessage", 1, 60);
  auto ctx = base::Context::withCancel(base::Context::background());
  auto sent = std::async(std::launch::async, [&] { return sendTo(bot, policyFor(floods, "-1"), ctx, "-1"); });
  // The cancel has to come after the hold shows up. Earlier, the context could end before the 429
  // arrived, and there would be no flood answer to report.
  ASSERT_TRUE(testsupport::eventually([&] { return floods.held("-1"); }));
  ctx->cancel();
  // Five seconds is far below the 60 second retry_after, so being ready by then means the cancel
  // cut the wait short.
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
  auto got = sent.get();
  ASSERT_FALSE(got);
  // The caller still learns Telegram's 60 seconds, not just that its context was cancelled.
  EXPECT_EQ(retryAfterOf(got.error()), 60);
  EXPECT_EQ(bot.server.requests("sendMessage").size(), 1u);
}

TEST(DeliverTest, TransientFaultsAreTriedAgainAndOthersAreFinal) {
  struct Case {
    const char* name;
    Error err;
    bool transient;
  };
  // The mark in the cause decides whether a fault is transient, not the wording. That is why the
  // wrapped copy below still counts, while a transport text without a mark is final.
  const Error refused = Error::withCause("POST \"x\": Failed to connect", ErrNotSent());
  const Case cases[] = {
      {"connection refused", refused, true},
      {"wrapped refusal", Error::wrap("send", refused), true},
      {"reset or time-out after sending", Error::withCause("POST \"x\": Operation timed out", ErrTransferBroken()), true},
      {"server fault", Error::withCause("telegram api error 500: Internal Server Error", ErrServerFault()), true},
      {"api error", Error("telegram api error 400: Bad Request: chat not found"), false},
      {"unmarked transport text", Error("POST \"x\": SSL certificate problem"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    floodHolds floods;
    // Two faults, then success: a transient fault is delivered on the
    // third try, a final one stops at the first.
    Error got = deliver(base::Context::background(), policyFor(floods, "-1"), [&](const base::Ctx&) {
      // An empty Error means success. For a transient fault calls 1 and 2 fail and call 3
      // succeeds, giving 3 calls and an empty message; a final fault returns from call 1 with its
      // own text.
      return ++calls <= 2 ? c.err : Error();
    });
    EXPECT_EQ(calls, c.transient ? 3 : 1);
    EXPECT_EQ(got.message(), c.transient ? "" : c.err.message());
  }
}

TEST(DeliverTest, TransientFaultsOnTheWireAreTriedAgainAndDeliveredOnce) {
  // The faulty answers that carry a result use id 77, while the fake's ordinary answer has id 1.
  // The id in the result thus tells which try it came from.
  BotReply cut = BotReply::ok({{"message_id", 77}});
  cut.cutAfter = 5;
  struct Case {
    const char* name;
    BotReply fault;
    int faults;
    std::string wantErr;  // empty: delivered by the try after the faults
  };
  const Case cases[] = {
      {"5xx from Telegram", BotReply::apiError(500, "Internal Server Error"), 1, ""},
      {"502 with an HTML page", BotReply::badGateway(), 1, ""},
      {"connection reset before the body", BotReply::dropped(), 1, ""},
      {"answer cut short", cut, 1, ""},
      {"answer slower than the transfer limit", BotReply::ok({{"message_id", 77}}).after(1500ms), 1, ""},
      {"three faults in a row", BotReply::badGateway(), 3, ""},
      // Final answers: no second try.
      {"400", BotReply::apiError(400, "Bad Request: chat not found"), 1, "telegram api error 400: Bad Request: chat not found"},
      {"403", BotReply::apiError(403, "Forbidden: bot was kicked"), 1, "telegram api error 403: Forbidden: bot was kicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBotApi server;
    HttpClientOptions opts;
    // The slow answer takes 1500ms, so a 400ms limit makes the client give up on it first. Bot has
    // no way to pass options, hence the separate server and client here.
    opts.timeout = 400ms;
    botAPI api{newHTTPClient(opts), server.baseURL(), testsupport::kRigToken};
    // Queued answers are used up first, then the server falls back to its ordinary success. Three
    // queued faults therefore mean four requests in all.
    for (int i = 0; i < c.faults; ++i) server.enqueue("sendMessage", c.fault);
    floodHolds floods;
    auto sent = deliverText(base::Context::background(), api, policyFor(floods, "-1"), "sendMessage",
                            {{"chat_id", "-1"}, {"text", "x"}});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(server.requests("sendMessage").size(), static_cast<size_t>(c.faults) + 1);
      EXPECT_EQ(base::member(*sent, "message_id"), 1) << "the answer of the try that went through";
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), c.wantErr);
      EXPECT_EQ(server.requests("sendMessage").size(), 1u);
    }
    api.client.reset();
  }
}

TEST(DeliverTest, EndlessFaultsEndWithinTheBoundWithACleanText) {
  struct Case {
    const char* name;
    BotReply fault;
    std::string want;
  };
  const Case cases[] = {
      {"502 page", BotReply::badGateway(), "telegram api error 502: Bad Gateway"},
      {"endless 429", BotReply::tooManyRequests(1), "telegram api error 429: Too Many Requests: retry after 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bot bot;
    // A handler answers without end, unlike the queue, so no later try can succeed.
    bot.server.on("sendMessage", [&](const testsupport::BotRequest&) { return c.fault; });
    floodHolds floods;
    deliveryPolicy pol = policyFor(floods, "-1");
    // With 100 tries and one second between them the 429 case could run for about 99 seconds.
    // Ending under the 10 second check below shows that the 1500ms bound stopped it, not the
    // count.
    pol.floodTries = 100;
    pol.timings.bound = 1500ms;
    auto start = std::chrono::steady_clock::now();
    auto sent = sendTo(bot, pol, base::Context::background(), "-1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(DeliverTest, ARetryAfterBeyondTheBoundFailsAtOnce) {
  // The values are spliced in as raw JSON text so that the parser meets them as written. 1e300 is
  // a valid JSON number but fits no integer type, so it must be limited before any conversion to
  // whole seconds.
  for (const char* retryAfter : {"1000000000", "1e300", "600"}) {
    SCOPED_TRACE(retryAfter);
    Bot bot;
    bot.server.enqueue("sendMessage", BotReply::raw(429,
        std::string(R"({"ok":false,"error_code":429,"description":"Too Many Requests","parameters":{"retry_after":)") +
            retryAfter + "}}", "application/json"));
    floodHolds floods;
    auto ctx = base::Context::withTimeout(base::Context::background(), 60s);
    auto start = std::chrono::steady_clock::now();
    auto sent = sendTo(bot, policyFor(floods, "-1"), ctx, "-1");
    ASSERT_FALSE(sent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(bot.server.requests("sendMessage").size(), 1u);
    // The description in this answer names no delay, so the seconds in brackets come from the
    // retry_after parameter.
    EXPECT_THAT(sent.error().message(), ::testing::StartsWith("telegram api error 429: Too Many Requests (retry after "));
    EXPECT_LE(floods.remaining("-1"), kMaxFloodHold);
    // The next answer into the held chat fails at once too, with Telegram's wording.
    auto next = sendTo(bot, policyFor(floods, "-1"), ctx, "-1");
    ASSERT_FALSE(next);
    // This refusal comes from the hold alone, as the request count stays at 1. The time left still
    // exceeds the 60 seconds the context allows, so waiting would be pointless.
    EXPECT_GT(retryAfterOf(next.error()), 60);
    EXPECT_EQ(bot.server.requests("sendMessage").size(), 1u);
  }
}

TEST(DeliverTest, RefusedConnectionIsMarkedAndTriedUntilTheBound) {
  // A port nobody listens on any more: the request never left.
  std::string base;
  {
    // The inner scope shuts the server down and frees its port; only the copied address survives
    // it.
    FakeBotApi gone;
    base = gone.baseURL();
  }
  botAPI api{newHTTPClient(""), base, testsupport::kRigToken};
  floodHolds floods;
  deliveryPolicy pol = policyFor(floods, "-1");
  pol.timings.bound = 200ms;
  // The local string base does not get in the way of base::Context, since a name before :: is
  // looked up among namespaces and types only.
  auto sent = deliverText(base::Context::background(), api, pol, "sendMessage", {{"chat_id", "-1"}, {"text", "x"}});
  ASSERT_FALSE(sent);
  // The mark must survive the retries, so that a caller can tell that the message never left. The
  // Bot API carries the token in the URL path, so the next check makes sure that an error quoting
  // the URL does not reveal it.
  EXPECT_TRUE(base::is(sent.error(), ErrNotSent())) << sent.error().message();
  EXPECT_EQ(sent.error().message().find(testsupport::kRigToken), std::string::npos);
}

TEST(DeliverTest, RefusedHTMLGoesOutOnceMoreAsPlainText) {
  Bot bot;
  floodHolds floods;
  LogLines logs;
  bot.server.enqueue("sendMessage", BotReply::apiError(400, "Bad Request: can't parse entities: Unsupported start tag"));
  Json payload = {{"chat_id", "-1"},
                  {"text", "<b>a &amp; b</b> <a href=\"https://x.org\">link</a>"},
                  {"parse_mode", "HTML"},
                  {"reply_markup", {{"inline_keyboard", Json::array()}}}};
  auto sent = deliverText(base::Context::background(), bot.api, policyFor(floods, "-1"), "sendMessage", payload);
  ASSERT_TRUE(sent) << sent.error().message();
  auto reqs = bot.server.requests("sendMessage");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].json, payload);
  // The second request drops parse_mode and keeps the keyboard. In the text the bold tags vanish,
  // the entity becomes a plain ampersand, and the link target moves into brackets after its label
  // so that it is not lost.
  EXPECT_EQ(reqs[1].json,
            (Json{{"chat_id", "-1"}, {"text", "a & b link (https://x.org)"}, {"reply_markup", payload["reply_markup"]}}));
  auto warned = logs.of("telegram.html_rejected");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("chat_id=-1"), std::string::npos);
  EXPECT_NE(warned[0].find("Unsupported start tag"), std::string::npos);

  // Plain text refused for another reason is not sent again; neither is a
  // refusal of a text that had no HTML.
  bot.server.clearRequests();
  bot.server.enqueue("sendMessage", BotReply::apiError(400, "Bad Request: can't parse entities: x"));
  // The text still contains tags and the refusal has the same wording, so the missing parse_mode
  // alone rules out the plain text attempt.
  payload.erase("parse_mode");
  EXPECT_FALSE(deliverText(base::Context::background(), bot.api, policyFor(floods, "-1"), "sendMessage", payload));
  EXPECT_EQ(bot.server.requests("sendMessage").size(), 1u);
}

TEST(DeliverTest, SingleTryKeepsTheRequestAsItWas) {
  Bot bot;
  floodHolds floods;
  bot.server.tooManyRequests("sendMessage", 1, 1);
  // The table and chat are set by hand, because the policy needs both to record a hold even though
  // it will not wait for it.
  deliveryPolicy pol = singleTry();
  pol.floods = &floods;
  pol.chatID = "-1";
  auto sent = sendTo(bot, pol, base::Context::background(), "-1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(bot.server.requests("sendMessage").size(), 1u);
  EXPECT_TRUE(floods.held("-1"));  // the hold is still noted for the others
}

TEST(TextPiecesTest, CutsOnlyPastTheLimitAndKeepsEveryCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::string parseMode;
    size_t wantPieces;
  };
  // One paragraph is 60 + 5 + 30 + 2 = 97 characters. The loop below stops at four of them, 388
  // characters, and no two fit together under the limit of 100.
  std::string para = std::string(60, 'a') + " <&> " + std::string(30, 'b') + "\n\n";
  std::string longPlain;
  while (longPlain.size() < 300) longPlain += para;
  const Case cases[] = {
      {"short html unchanged", "<b>x</b>", "HTML", 1},
      {"short plain unchanged", "a <b> & c", "", 1},
      {"long plain", longPlain, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = textPieces(c.text, c.parseMode, 100);
    // A count of 1 asks for the text back exactly, with no escaping added. Larger counts take the
    // path below, which checks length and content instead of the exact places of the cuts.
    if (c.wantPieces == 1) {
      EXPECT_EQ(pieces, std::vector<std::string>{c.text});
      continue;
    }
    EXPECT_GE(pieces.size(), 3u);
    std::string joined, want;
    for (const auto& piece : pieces) {
      // The limit is measured on the escaped form, although the pieces themselves come back
      // unescaped.
      EXPECT_LE(telegramTextLength(telegramHTMLEscape(piece)), 100u);
      // Whitespace is left out on both sides of the comparison, since a cut may drop blanks or
      // line breaks at its edges. The cast is needed because isspace is undefined for negative
      // char values.
      for (char ch : piece) if (!isspace(static_cast<unsigned char>(ch))) joined += ch;
    }
    for (char ch : c.text) if (!isspace(static_cast<unsigned char>(ch))) want += ch;
    EXPECT_EQ(joined, want);  // plain pieces come back unescaped, nothing lost
  }
}

}  // namespace
}  // namespace telegram
