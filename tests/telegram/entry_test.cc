// The real binary driven over pipes: handshake, exit status, lifecycle.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"

namespace {

using testsupport::FakeHost;
using testsupport::HostAnswer;
using namespace std::chrono_literals;

// Pins the hello as the first frame the binary writes, down to the order of its keys.
TEST(Entry, FirstFrameIsTheHello) {
  auto host = FakeHost::spawnBinary();
  ASSERT_TRUE(host->waitForRequest("system.hello"));
  auto frames = host->rawFrames();
  // The ordered parser keeps the keys as they were sent, which the dump() comparisons below depend
  // on.
  auto first = base::parseOrderedJSON(frames[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["kind"], "REQUEST");
  EXPECT_EQ((*first)["method"], "system.hello");
  EXPECT_EQ((*first)["meta"].dump(), R"({"plugin_id":"telegram-bot"})");
  EXPECT_EQ((*first)["flags"].dump(), "{}");
  std::string params = (*first)["params"].dump();
  // rfind with position 0 tries the start of the text only, so this is a prefix test: the list of
  // capabilities may go on after the two named here.
  EXPECT_EQ(params.rfind(R"({"plugin_id":"telegram-bot","name":"telegram-bot","protocol_version":1,"caps_want":["perception.emit","perception.route",)", 0), 0u) << params;
  // The count and the last entry check the rest of the list without spelling it out; adding or
  // removing a capability means changing this number.
  EXPECT_EQ((*first)["params"]["caps_want"].size(), 56u);
  EXPECT_EQ((*first)["params"]["caps_want"].back(), "system.log");
}

// The same event, the end of input, is a failure with status 1 while the hello is unanswered and a
// normal end with status 0 afterwards.
TEST(Entry, ExitStatus) {
  struct Case {
    const char* name;
    bool answerHello;
    int wantStatus;
    // nullptr means no exact text is expected, just that stderr doesn't mention system.hello.
    const char* wantStderr;
  };
  std::vector<Case> cases = {
      {"input ends before the hello answer", false, 1, "system.hello: pluginbus: connection closed\n"},
      {"input ends after the hello", true, 0, nullptr},
  };
  for (const auto& c : cases) {
    std::map<std::string, testsupport::HostHandler> handlers;
    // Leaves the hello unanswered, so that closing the input catches the plugin still waiting for
    // it.
    if (!c.answerHello) handlers["system.hello"] = [](auto&) { return HostAnswer::silence(); };
    auto host = FakeHost::spawnBinary({}, handlers);
    ASSERT_TRUE(host->waitForRequest("system.hello"));
    // Gives the plugin time to take the answer before its input ends.
    if (c.answerHello) std::this_thread::sleep_for(100ms);
    host->closeInput();
    EXPECT_EQ(host->waitExit(10s), c.wantStatus) << c.name;
    if (c.wantStderr) {
      EXPECT_EQ(host->stderrText(), c.wantStderr) << c.name;
    } else {
      EXPECT_EQ(host->stderrText().find("system.hello"), std::string::npos) << c.name;
    }
  }
}

// A frame is a four-byte length, high byte first, then that many bytes of JSON. With a usable
// length the reader can step over a bad body to the next frame; with a bad length it can't tell
// where the next one starts.
TEST(Entry, MalformedFramesEndTheBusOnlyWhenTheirLengthIsBad) {
  struct Case {
    const char* name;
    std::string bytes;
    bool busGoesOn;  // the frame is skipped by its known length
  };
  // The explicit sizes keep the zero bytes, at which a plain C string would end. The oversized
  // length is 0x01000001, or 16777217, one more than 16 MiB; "not json" announces 3 bytes and
  // carries "abc".
  std::vector<Case> cases = {
      {"zero length", std::string("\0\0\0\0", 4), false},
      {"oversized", std::string("\x01\x00\x00\x01", 4), false},
      {"not json", std::string("\0\0\0\x03" "abc", 7), true},
  };
  for (const auto& c : cases) {
    auto host = FakeHost::spawnBinary();
    ASSERT_TRUE(host->waitForRequest("system.hello"));
    // Lets the hello exchange finish first, so that the raw bytes arrive on a running bus.
    std::this_thread::sleep_for(50ms);
    host->writeRaw(c.bytes);
    // A bad length ends the bus: the plugin answers nothing more. Either way
    // it exits 0 once its input ends.
    auto r = host->call("lifecycle.config.get", std::nullopt, c.busGoesOn ? 10s : 300ms);
    // An error is expected exactly when the bus has ended. The call then waits just 300 ms, as
    // silence is the wanted outcome.
    EXPECT_EQ(static_cast<bool>(r.err), !c.busGoesOn) << c.name;
    if (c.busGoesOn) {
      EXPECT_TRUE(host->waitForStderr("pluginbus.frame_invalid")) << c.name;
    }
    host->closeInput();
    EXPECT_EQ(host->waitExit(10s), 0) << c.name;
  }
}

// A second unload gets the same empty answer as the first, and the process stays up to give it: it
// exits once its input is closed, not on unload.
TEST(Entry, UnloadAnsweredBeforeShutdownAndOnlyOnce) {
  auto host = FakeHost::spawnBinary();
  ASSERT_TRUE(host->waitForRequest("system.hello"));
  auto load = host->load();
  ASSERT_FALSE(load.err) << load.err.message();
  EXPECT_EQ((*load.envelope->result)["platform_name"], "telegram");
  // An unknown method is answered with an error and leaves the bus running, as the unload calls
  // after it show.
  EXPECT_EQ(host->call("system.ping", std::nullopt).err.message(), "INTERNAL: unknown subject: system.ping");
  for (int i = 0; i < 2; ++i) {
    auto r = host->call("lifecycle.unload", std::nullopt);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.envelope->result->dump(), "{}");
  }
  host->closeInput();
  EXPECT_EQ(host->waitExit(10s), 0);
}

// The HTTP stack (libcurl and the TLS, Kerberos, ... libraries under it)
// costs megabytes once mapped: a plugin without a token never maps it, one
// with a token maps it for its first request and works.
TEST(Entry, HTTPLibraryLoadsOnFirstUse) {
  // Linux lists the files mapped into a process in /proc/<pid>/maps, so a loaded libcurl shows up
  // there by its file name.
  auto mapsCurl = [](int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream maps;
    maps << f.rdbuf();
    return maps.str().find("libcurl") != std::string::npos;
  };
  testsupport::FakeBotApi bot;
  testsupport::TempDir dir;
  for (bool withToken : {false, true}) {
    SCOPED_TRACE(withToken);
    auto host = FakeHost::spawnBinary();
    ASSERT_TRUE(host->waitForRequest("system.hello"));
    auto load = host->load({{"bot_token", withToken ? "1:t" : ""}, {"api_base", bot.baseURL()},
                            {"download_dir", dir.path()}});
    ASSERT_FALSE(load.err) << load.err.message();
    if (withToken) {
      // Waiting for getMe comes first: its arrival proves that a request went out, so the library
      // must be mapped by then.
      EXPECT_TRUE(bot.waitForRequests("getMe", 1));
      EXPECT_TRUE(mapsCurl(host->pid()));
    } else {
      // Nothing signals that a load did not happen, so the plugin gets a moment in which a mapping
      // could appear.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(mapsCurl(host->pid()));
    }
    host->closeInput();
    EXPECT_EQ(host->waitExit(10s), 0);
  }
}

}  // namespace
