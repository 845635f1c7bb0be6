// Shutdown of the real binary while perception is still starting.
#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"

namespace pluginsdk {
namespace {

using testsupport::BotReply;
using testsupport::FakeHost;
using namespace std::chrono_literals;

// The stop waits up to 5 s for the poll task; a start stuck on the network
// must be cancelled before that wait, not after it.
TEST(Shutdown, EndOfInputWhileGetMeHangsExitsPromptly) {
  testsupport::FakeBotApi api;
  ASSERT_TRUE(api.ok()) << api.error();
  api.on("getMe", [](const testsupport::BotRequest&) {
    return BotReply::ok(base::Json{{"id", 1}, {"username", "never_bot"}}).after(60s);
  });
  testsupport::TempDir dir;
  auto host = FakeHost::spawnBinary();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->waitForRequest("system.hello"));
  auto load = host->load({{"bot_token", "1:t"}, {"api_base", api.baseURL()}, {"download_dir", dir.path()}});
  ASSERT_FALSE(load.err) << load.err.message();
  ASSERT_TRUE(api.waitForRequests("getMe", 1));

  host->closeInput();
  // Well under the stop's 5 s wait, with room for slow (sanitizer) builds.
  EXPECT_EQ(host->waitExit(4s), 0);
}

}  // namespace
}  // namespace pluginsdk
