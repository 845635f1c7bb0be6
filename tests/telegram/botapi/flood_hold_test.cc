/*
 * Checks how the wait demanded by a 429 answer is read from a decoded error, and how such waits
 * are then kept for each chat. The first test sends raw answers through the decoder, so the text
 * it produces and the reading of it are tested together.
 */
#include "telegram/botapi/flood_hold.h"

#include <gtest/gtest.h>

#include "telegram/botapi/api.h"

namespace telegram {
namespace {

TEST(FloodHoldTest, RetryAfterComesFromA429Answer) {
  struct Case {
    int status;
    const char* body;
    int64_t want;
  } cases[] = {
      {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})", 7},
      // The wait only in "parameters": the decoder adds it to the text.
      {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests","parameters":{"retry_after":3}})", 3},
      {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests"})", 0},
      {400, R"({"ok":false,"error_code":400,"description":"Bad Request: retry after 5"})", 0},
      {200, R"({"ok":true,"result":{}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Error err = decodeTelegramResponse({c.status, "", c.body}, nullptr);
    EXPECT_EQ(retryAfterOf(err), c.want);
  }
  // A huge value is cut to 86400 seconds, one day, so a single answer cannot block a chat for
  // longer.
  EXPECT_EQ(retryAfterOf(base::Error("telegram api error 429: retry after 999999999")), 86400);
}

TEST(FloodHoldTest, HoldsExtendButNeverShorten) {
  using namespace std::chrono_literals;
  floodHolds holds;
  EXPECT_FALSE(holds.held("1"));
  EXPECT_TRUE(holds.hold("1", 10s));   // a new hold
  EXPECT_FALSE(holds.hold("1", 2s));   // shorter: kept at 10 s
  // The limit allows a second for the test's own running time; a hold cut to 2 s would fail it
  // clearly.
  EXPECT_GT(holds.remaining("1"), 9s);
  EXPECT_FALSE(holds.hold("1", 20s));  // extended
  EXPECT_GT(holds.remaining("1"), 19s);
  EXPECT_FALSE(holds.held("2"));       // other chats are free
  EXPECT_TRUE(holds.hold("3", 0s));
  EXPECT_FALSE(holds.held("3"));
}

}  // namespace
}  // namespace telegram
