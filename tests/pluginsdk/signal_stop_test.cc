// SIGTERM and SIGINT stop the real binary as the end of its input does: the
// live stream message is deleted, the state persisted, the log flushed, and
// the process exits with 0.
#include <gtest/gtest.h>

#include <csignal>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/host_model.h"
#include "support/temp_dir.h"

namespace pluginsdk {
namespace {

using base::Json;
using testsupport::FakeHost;
using testsupport::HostModel;
using namespace std::chrono_literals;

constexpr const char* kToken = "777:signal-canary-token";

// The stop itself is bounded by kSignalStopLimit; the rest is room for slow
// (sanitizer) builds.
constexpr auto kExitWithin = kSignalStopLimit + 2500ms;

struct SignalRig {
  testsupport::TempDir dir;
  testsupport::FakeBotApi api;
  std::shared_ptr<HostModel> model = HostModel::make();
  std::unique_ptr<FakeHost> host;

  SignalRig() {
    model->addChain({.id = "chain-alpha-0001", .alias = "Research"});
    model->bind("-42", "chain-alpha-0001");
    host = FakeHost::spawnBinary();
    host->attach(model);
    EXPECT_TRUE(host->waitForRequest("system.hello"));
  }
  void load() {
    auto r = host->load({{"bot_token", kToken}, {"api_base", api.baseURL()}, {"download_dir", dir.path()}});
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_TRUE(host->waitForStderr("telegram.perception.started"));
  }
  std::optional<int> signalAndWait(int sig) {
    EXPECT_EQ(::kill(host->pid(), sig), 0);
    return host->waitExit(kExitWithin);
  }
};

TEST(SignalStop, DuringALiveStreamDeletesItsMessageAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    SignalRig rig;
    rig.load();
    rig.model->publish("brain.llm.stream", {{"chain_id", "chain-alpha-0001"}, {"content", "thinking hard"}});
    ASSERT_TRUE(rig.api.waitForRequests("sendMessage", 1));
    auto sent = rig.api.last("sendMessage");
    ASSERT_TRUE(sent);

    EXPECT_EQ(rig.signalAndWait(sig), 0);
    bool deleted = false;
    for (const auto& r : rig.api.requests("deleteMessage")) {
      deleted = deleted || base::idToString(r.params()["chat_id"]) == "-42";
    }
    EXPECT_TRUE(deleted) << "the live message stayed in its chat";
    // The unload ran to its end and its last line reached the log.
    std::string err = rig.host->stderrText();
    EXPECT_NE(err.find("telegram.unloaded"), std::string::npos) << err;
    EXPECT_EQ(err.find(kToken), std::string::npos) << "the token reached the log";
  }
}

// While a stop is held up (the host answers no unregistration), a second
// signal ends the process at once with 1, well before the stop's own bound.
TEST(SignalStop, ASecondSignalDuringAHeldStopExitsOne) {
  struct Case {
    int first, second;
    const char* logged;
  };
  for (const Case& c : {Case{SIGTERM, SIGINT, "signal=SIGTERM"}, Case{SIGINT, SIGINT, "signal=SIGINT"}}) {
    SCOPED_TRACE(c.logged);
    SignalRig rig;
    rig.load();
    for (const char* m : {"tool.unregister", "hook.unregister"}) {
      rig.host->handle(m, [](const pluginbus::Envelope&) { return testsupport::HostAnswer::silence(); });
    }
    ASSERT_EQ(::kill(rig.host->pid(), c.first), 0);
    ASSERT_TRUE(rig.host->waitForStderr("pluginsdk.stop_signal"));
    std::string err = rig.host->stderrText();
    auto line = err.substr(err.find("pluginsdk.stop_signal"));
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find(c.logged), std::string::npos) << line;
    EXPECT_EQ(rig.signalAndWait(c.second), 1);
    EXPECT_EQ(rig.host->stderrText().find("pluginsdk.stop_overrun"), std::string::npos);
  }
}

TEST(SignalStop, BeforeLoadExitsZero) {
  SignalRig rig;
  EXPECT_EQ(rig.signalAndWait(SIGTERM), 0);
}

}  // namespace
}  // namespace pluginsdk
