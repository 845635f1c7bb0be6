/*
 * Registers secrets, then checks that text holding them comes back with a marker in their place
 * and that the yes-or-no lookup agrees with the rewrite.
 */
#include "base/secrets.h"

#include <gtest/gtest.h>

namespace {

// The registry is process-wide: each test registers its own canary, so the
// tests stay independent whatever order they run in.
TEST(SecretsTest, RegisteredTokenIsRedactedInEveryEchoedForm) {
  const std::string token = "987654:CANARYsecretPART_xyz";
  base::registerSecret(token);
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"error for /bot987654:CANARYsecretPART_xyz/sendMessage", "error for /bot<redacted>/sendMessage"},
      {"url 987654%3ACANARYsecretPART_xyz", "url <redacted>"},
      {"json 987654\\u003aCANARYsecretPART_xyz", "json 987654\\u003a<redacted>"},
      {"twice CANARYsecretPART_xyz CANARYsecretPART_xyz", "twice <redacted> <redacted>"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::redactRegistered(c.text), c.want);
    // The lookup must be true exactly when redaction changes the text.
    EXPECT_EQ(base::holdsRegisteredSecret(c.text), c.text != c.want);
  }
}

TEST(SecretsTest, EmptyAndRepeatedRegistrationsAreHarmless) {
  base::registerSecret("");
  base::registerSecret("111:REPEATEDsecret1");
  // A repeated token must still give one marker, not two.
  base::registerSecret("111:REPEATEDsecret1");
  EXPECT_EQ(base::redactRegistered("a 111:REPEATEDsecret1 b"), "a <redacted> b");
  EXPECT_EQ(base::redactRegistered(""), "");
}

}  // namespace
