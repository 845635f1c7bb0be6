/*
 * Checks the parts of draft streaming that need no host or Bot API: sorting API errors into
 * refusals and other failures, generating draft ids, and turning the transport setting into a
 * flag. The first and last tests run tables of input and expected result.
 */
#include "telegram/broadcast/stream_draft.h"

#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "telegram/config.h"

namespace telegram {
namespace {

// Status 400 alone does not decide: an unknown method or invalid peer counts, a parse error does
// not.
TEST(StreamDraftTest, RefusalsThatMeanNoDrafts) {
  struct Case {
    const char* err;
    bool refusal;
  };
  const Case cases[] = {
      {"telegram api error 404: Not Found", true},
      {"telegram api error 400: Bad Request: method not found", true},
      {"telegram api error 400: Bad Request: TEXTDRAFT_PEER_INVALID", true},
      {"telegram api error 400: Bad Request: DRAFT_ID_INVALID", true},
      {"telegram api error 400: Bad Request: can't parse entities: unclosed tag", false},
      {"telegram api error 400: Bad Request: text is too long", false},
      {"telegram api error 500: Internal Server Error", false},
      {"telegram api error 429: Too Many Requests: retry after 3", false},
      {"post sendMessageDraft: connection refused", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // An empty row passes a default-constructed error, covering the no-error case.
    base::Error err = *c.err ? base::Error(c.err) : base::Error();
    EXPECT_EQ(isDraftRefusal(err), c.refusal) << c.err;
  }
}

TEST(StreamDraftTest, DraftIDsAreNonZeroAndDistinct) {
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t id = nextDraftID();
    EXPECT_GT(id, 0);
    // Ids must fit a positive signed 32-bit integer.
    EXPECT_LT(id, int64_t{1} << 31);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(StreamDraftTest, TransportKey) {
  struct Case {
    const char* config;
    bool drafts;
  };
  // Case and surrounding blanks, even a no-break space, are ignored; "drafts" or a boolean leaves
  // drafts off.
  const Case cases[] = {
      {R"({})", false},
      {R"({"stream_transport": "message"})", false},
      {R"({"stream_transport": "draft"})", true},
      {R"({"stream_transport": " Draft\u00a0"})", true},
      {R"({"stream_transport": "drafts"})", false},
      {R"({"stream_transport": true})", false},
  };
  for (const Case& c : cases) {
    auto table = base::parseJSON(c.config);
    ASSERT_TRUE(table) << c.config;
    EXPECT_EQ(parseRuntimeConfig(*table).streamDrafts, c.drafts) << c.config;
  }
}

}  // namespace
}  // namespace telegram
