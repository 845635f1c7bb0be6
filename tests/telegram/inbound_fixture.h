// Shared fixtures of the inbound tests: log capture, a loaded plugin talking
// to a fake Bot API (optionally with an in-process host), and the real
// binary driven by a fake host.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/temp_dir.h"
#include "telegram/plugin.h"

namespace inbound {

using base::Json;
using namespace std::chrono_literals;

// Never to appear in a log line or an error text.
inline constexpr const char* kToken = "4242:inbound-canary-token";

// Captures the process log while alive.
class LogLines {
 public:
  LogLines() {
    base::setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogLines() { base::setLogSink(nullptr); }

  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines of the event `event` (matched as " <event>" followed by a blank
  // or the line end).
  std::vector<std::string> of(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& l : all()) {
      if (matches(l, event)) out.push_back(l);
    }
    return out;
  }
  bool waitFor(std::string_view event, size_t count = 1, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                                [&](const std::string& l) { return matches(l, event); })) >= count;
    });
  }

 private:
  static bool matches(const std::string& line, std::string_view event) {
    std::string needle = " " + std::string(event);
    size_t at = line.find(needle);
    if (at == std::string::npos) return false;
    size_t end = at + needle.size();
    return end == line.size() || line[end] == ' ' || line[end] == '\n';
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A plugin loaded with a configuration that points at a fake Bot API, and,
// after attachHost(), an SDK served by an in-process fake host.
struct PluginRig {
  testsupport::FakeBotApi api;
  testsupport::TempDir dir;
  std::shared_ptr<telegram::Plugin> plugin = std::make_shared<telegram::Plugin>();
  std::shared_ptr<pluginsdk::SDK> sdk;
  std::unique_ptr<testsupport::FakeHost> host;

  PluginRig() = default;
  explicit PluginRig(const Json& extra) { load(extra); }
  ~PluginRig() {
    host.reset();
    // Idle keep-alive connections would delay the fake server's shutdown.
    std::lock_guard lk(plugin->mu);
    plugin->client = nullptr;
  }

  Json config(const Json& extra = Json::object()) const {
    Json c = {{"bot_token", kToken}, {"api_base", api.baseURL()}, {"download_dir", dir.path()},
              {"auto_delete_delay_seconds", 0}};
    for (const auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
  void load(const Json& extra = Json::object()) {
    (void)plugin->OnLoad(base::Context::background(), config(extra));
  }
  void attachHost(std::map<std::string, testsupport::HostHandler> handlers = {}) {
    sdk = pluginsdk::SDK::New(plugin);
    plugin->sdk = sdk;
    host = testsupport::FakeHost::serveSDK(sdk, std::move(handlers));
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForRequest("system.hello"));
  }
  telegram::apiSnapshot snap() const { return plugin->snapshot(); }
  void setBotUsername(const std::string& name) {
    std::lock_guard lk(plugin->mu);
    plugin->botUsername = name;
  }
};

// The telegram-bot binary, loaded with a configuration that points at a fake
// Bot API. On destruction it checks that the token never reached the log.
struct BinaryRig {
  testsupport::FakeBotApi api;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::FakeHost> host;

  void start(std::map<std::string, testsupport::HostHandler> handlers = {}, const Json& extra = Json::object()) {
    host = testsupport::FakeHost::spawnBinary({}, std::move(handlers));
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->waitForRequest("system.hello"));
    Json c = {{"bot_token", kToken}, {"api_base", api.baseURL()}, {"download_dir", dir.path()},
              {"auto_delete_delay_seconds", 1}};
    for (const auto& [k, v] : extra.items()) c[k] = v;
    auto r = host->load(c);
    ASSERT_FALSE(r.err) << r.err.message();
  }
  // The "message" of every "perception.emit" so far.
  std::vector<Json> emitted() const {
    std::vector<Json> out;
    for (const auto& env : host->requests("perception.emit")) {
      if (env.params) out.push_back(base::member(*env.params, "message"));
    }
    return out;
  }
  ~BinaryRig() {
    if (!host) return;
    host->closeInput();
    EXPECT_EQ(host->waitExit(15s), 0);
    EXPECT_EQ(host->stderrText().find(kToken), std::string::npos) << "the token reached the log";
  }
};

}  // namespace inbound
