/*
 * Checks how a 429 answer becomes a waiting time and how that time blocks a chat. JSON bodies go
 * through decodeTelegramResponse, and retryAfterOf reads the seconds back from the resulting
 * error. floodHoldFor turns such a figure into a hold, which floodHolds keeps per chat. The holds
 * run on the real clock, so remaining times are compared with a margin.
 */
#include "telegram/outbound/flood_hold.h"

#include <gtest/gtest.h>

#include "telegram/outbound/api.h"

namespace telegram {
namespace {

TEST(FloodHoldTest, RetryAfterIsReadSafelyFromA429Answer) {
  // The figure is pasted in without quotes, so it is parsed as a JSON number; an empty one leaves
  // "parameters" out.
  auto body = [](const std::string& description, const std::string& retryAfter) {
    std::string b = R"({"ok":false,"error_code":429,"description":")" + description + "\"";
    if (!retryAfter.empty()) b += R"(,"parameters":{"retry_after":)" + retryAfter + "}";
    return b + "}";
  };
  struct Case {
    int status;
    std::string body;
    // In seconds, with fractions rounded up: 2.5 gives 3 and 0.2 gives 1. Answers other than 429
    // give 0, even when their text names a wait.
    int64_t want;
    std::string wantText;  // empty: not checked
  } cases[] = {
      {429, body("Too Many Requests: retry after 7", "7"), 7, "telegram api error 429: Too Many Requests: retry after 7"},
      // The wait only in "parameters": the decoder adds it to the text.
      {429, body("Too Many Requests", "3"), 3, "telegram api error 429: Too Many Requests (retry after 3)"},
      // A 429 always waits a little, whatever its figure says.
      {429, body("Too Many Requests", ""), 1, ""},
      {429, body("Too Many Requests", "-5"), 1, "telegram api error 429: Too Many Requests (retry after 1)"},
      {429, body("Too Many Requests", "0"), 1, ""},
      {429, body("Too Many Requests", "0.2"), 1, "telegram api error 429: Too Many Requests (retry after 1)"},
      {429, body("Too Many Requests", "2.5"), 3, ""},
      // Huge figures are clamped before any conversion to an integer.
      {429, body("Too Many Requests", "1e9"), kMaxRetryAfter, "telegram api error 429: Too Many Requests (retry after 86400)"},
      {429, body("Too Many Requests", "1e300"), kMaxRetryAfter, "telegram api error 429: Too Many Requests (retry after 86400)"},
      {429, body("Too Many Requests: retry after 1000000000", "1000000000"), kMaxRetryAfter, ""},
      // The description's own figure disagrees: the parameter wins.
      {429, body("Too Many Requests: retry after 1", "9"), 9, ""},
      {400, R"({"ok":false,"error_code":400,"description":"Bad Request: retry after 5"})", 0, ""},
      {200, R"({"ok":true,"result":{}})", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Error err = decodeTelegramResponse({c.status, "", c.body}, nullptr);
    EXPECT_EQ(retryAfterOf(err), c.want);
    if (!c.wantText.empty()) {
      EXPECT_EQ(err.message(), c.wantText);
    }
  }
  // Here the wait has to come from the error text alone. A figure too long for 64 bits must end at
  // the cap instead of overflowing, and a negative one or "nan" gives the minimum of 1.
  struct Text {
    const char* text;
    int64_t want;
  } texts[] = {
      {"telegram api error 429: retry after 999999999", kMaxRetryAfter},
      {"telegram api error 429: retry after 99999999999999999999999", kMaxRetryAfter},
      {"telegram api error 429: retry after -9223372036854775808", 1},
      {"telegram api error 429: retry after nan", 1},
      {"telegram api error 429: retry after 1e300", kMaxRetryAfter},
  };
  for (const Text& t : texts) EXPECT_EQ(retryAfterOf(base::Error(t.text)), t.want) << t.text;
}

TEST(FloodHoldTest, HoldsAreCapped) {
  EXPECT_EQ(floodHoldFor(kMaxRetryAfter), kMaxFloodHold);
  EXPECT_EQ(floodHoldFor(0), std::chrono::seconds(1));
  floodHolds holds;
  holds.hold("1", std::chrono::hours(24));
  EXPECT_LE(holds.remaining("1"), kMaxFloodHold);
  // 1500 ms are reported as 2 seconds; rounding down would invite a retry while the hold still
  // runs.
  EXPECT_EQ(retryAfterOf(heldChatError(std::chrono::milliseconds(1500))), 2);
}

TEST(FloodHoldTest, HoldsExtendButNeverShorten) {
  using namespace std::chrono_literals;
  floodHolds holds;
  EXPECT_FALSE(holds.held("1"));
  // The return value tells a new hold from one that was already running, whether or not the
  // running one is extended.
  EXPECT_TRUE(holds.hold("1", 10s));   // a new hold
  EXPECT_FALSE(holds.hold("1", 2s));   // shorter: kept at 10 s
  // One second of slack covers the time that passes between the calls.
  EXPECT_GT(holds.remaining("1"), 9s);
  EXPECT_FALSE(holds.hold("1", 20s));  // extended
  EXPECT_GT(holds.remaining("1"), 19s);
  EXPECT_FALSE(holds.held("2"));       // other chats are free
  // A hold of zero length still counts as new but is over at once.
  EXPECT_TRUE(holds.hold("3", 0s));
  EXPECT_FALSE(holds.held("3"));
}

}  // namespace
}  // namespace telegram
