// A burst of host requests against the real binary with few threads allowed:
// every request is answered or refused, and the process never aborts.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_host.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "wire_helpers.h"

namespace pluginsdk {
namespace {

using testsupport::FakeHost;
using namespace std::chrono_literals;

using sdktest::frameOf;

// Threads of process `pid` now, from /proc; 0 once it is gone.
int threadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// A script that runs the bot with at most `nproc` threads for its user. The
// limit binds no privileged user, so root hands the bot to an unused uid.
std::string limitedBot(const testsupport::TempDir& dir, int nproc) {
  std::string cmd = "exec prlimit --nproc=" + std::to_string(nproc) + " ";
  if (::geteuid() == 0) {
    std::string uid = std::to_string(61000 + ::getpid() % 4000);
    cmd += "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups ";
  }
  std::string path = dir.file("limited-bot");
  std::ofstream(path) << "#!/bin/sh\n" << cmd << testsupport::botBinary() << "\n";
  ::chmod(path.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  return path;
}

TEST(RequestBurst, EveryRequestIsAnsweredOrRefusedUnderAThreadLimit) {
  if (::system("command -v prlimit >/dev/null && command -v setpriv >/dev/null") != 0) {
    GTEST_SKIP() << "prlimit or setpriv missing";
  }
  const int requests = 3000, nproc = 64;
  testsupport::TempDir dir;
  auto host = FakeHost::spawnBinary({}, {}, limitedBot(dir, nproc));
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->waitForRequest("system.hello"));

  std::string burst;
  for (int i = 0; i < requests; ++i) {
    burst += frameOf({.jsonrpc = "2.0", .id = "ping-" + std::to_string(i), .kind = "REQUEST", .method = "system.ping"});
  }
  std::atomic<bool> writing{true};
  int peak = 0;
  std::thread sampler([&] {
    while (writing) {
      peak = std::max(peak, threadsOf(host->pid()));
      std::this_thread::sleep_for(1ms);
    }
  });
  // The host reads no answer while it writes the burst (as a host that
  // writes and reads on one thread would; here the fake host's record lock
  // is held), so answers back up in the pipe and their writers block. The
  // stall ends after the burst or 3 s, whichever is first.
  std::atomic<bool> burstWritten{false};
  std::promise<void> stalling;
  std::thread stall([&] {
    host->waitFor([&](const std::vector<pluginbus::Envelope>&) {
      stalling.set_value();
      for (int i = 0; i < 300 && !burstWritten; ++i) std::this_thread::sleep_for(10ms);
      return true;
    });
  });
  stalling.get_future().wait();
  host->writeRaw(burst);
  burstWritten = true;
  stall.join();
  auto settled = [&](const std::vector<pluginbus::Envelope>& got) {
    int n = 0;
    for (auto& e : got) n += e.id.starts_with("ping-");
    return n >= requests;
  };
  bool allSettled = host->waitFor(settled, 60s);
  writing = false;
  sampler.join();
  std::cout << "peak threads during the burst: " << peak << "\n";

  EXPECT_TRUE(allSettled);
  int answered = 0, refused = 0, other = 0;
  for (auto& e : host->received()) {
    if (!e.id.starts_with("ping-")) continue;
    if (e.kind != "ERROR" || !e.error) {
      ++other;
    } else if (e.error->message == "unknown subject: system.ping") {
      ++answered;
    } else if (e.error->message.starts_with("plugin busy: ") && e.error->retryable) {
      ++refused;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(answered + refused, requests);
  EXPECT_EQ(other, 0);
  std::cout << "answered " << answered << ", refused " << refused << "\n";
  host->closeInput();
  EXPECT_EQ(host->waitExit(20s), 0) << host->stderrText().substr(0, 2000);
}

}  // namespace
}  // namespace pluginsdk
