// Rigs that run the telegram plugin against fakes:
//   - PluginRig: the Plugin object in this process, configured to talk to a
//     FakeBotApi; after attachHost(), its SDK is served over a socket pair by
//     a FakeHost that answers from a HostModel (handlers given to attachHost
//     take precedence) and delivers the model's published events;
//   - PluginEnv: a PluginRig with its host attached and loaded at once;
//   - BinaryRig: the built telegram-bot binary under a FakeHost with the
//     same model, loaded against a FakeBotApi; on destruction it checks the
//     exit status and that the token never reached the log;
//   - LogLines: captures the process log while alive.
// The token is kRigToken, a canary that must never show in a log line or an
// error text. Auto-delete is off in process (0 s) and 1 s in the binary.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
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
#include "support/host_model.h"
#include "support/temp_dir.h"
#include "telegram/broadcast/activity.h"
#include "telegram/plugin.h"

namespace testsupport {

using namespace std::chrono_literals;

inline constexpr const char* kRigToken = "4242:rig-canary-token";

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
  // Lines of the event `event` (" <event>" followed by a blank or the end).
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

// The configuration every rig loads, with `extra` merged over it.
inline base::Json rigConfig(const FakeBotApi& api, const TempDir& dir, const base::Json& extra, int autoDelete) {
  base::Json c = {{"bot_token", kRigToken}, {"api_base", api.baseURL()}, {"download_dir", dir.path()},
                  {"auto_delete_delay_seconds", autoDelete}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

struct PluginRig {
  FakeBotApi api;
  TempDir dir;
  std::shared_ptr<HostModel> model = HostModel::make();
  std::shared_ptr<telegram::Plugin> plugin = std::make_shared<telegram::Plugin>();
  std::shared_ptr<pluginsdk::SDK> sdk;
  std::unique_ptr<FakeHost> host;
  base::Ctx ctx = base::Context::background();

  // Nothing loaded, no host.
  PluginRig() = default;
  // Loaded with `extra`, no host.
  explicit PluginRig(const base::Json& extra) { (void)load(extra); }
  ~PluginRig() {
    host.reset();
    // A restore started by the perception ends once its host calls fail.
    telegram::waitRestored(*plugin);
    // Idle keep-alive connections would delay the fake server's shutdown; the
    // plugin and the SDK refer to each other, so the link is cut here.
    std::lock_guard lk(plugin->mu);
    plugin->client.reset();
    plugin->sdk.reset();
  }

  base::Json config(const base::Json& extra = base::Json::object()) const { return rigConfig(api, dir, extra, 0); }
  base::Error load(const base::Json& extra = base::Json::object()) { return plugin->OnLoad(ctx, config(extra)); }
  void attachHost(std::map<std::string, HostHandler> handlers = {}) {
    sdk = pluginsdk::SDK::New(plugin);
    plugin->sdk = sdk;
    host = FakeHost::serveSDK(sdk, std::move(handlers));
    ASSERT_TRUE(host);
    host->attach(model);
    ASSERT_TRUE(host->waitForRequest("system.hello"));
  }
  telegram::apiSnapshot snap() const { return plugin->snapshot(); }
  void setBotUsername(const std::string& name) {
    std::lock_guard lk(plugin->mu);
    plugin->botUsername = name;
  }

  // The text and keyboard of the latest sendMessage.
  std::string lastText() const {
    auto r = api.last("sendMessage");
    return r ? base::toString(r->params()["text"]) : "";
  }
  base::Json lastKeyboard() const {
    auto r = api.last("sendMessage");
    return r ? r->params()["reply_markup"] : base::Json();
  }
  // Params of the plugin's calls of a host method, in order.
  std::vector<base::Json> paramsOf(const std::string& method) const { return model->paramsOf(method); }
};

// A PluginRig with a host whose model `setup` prepared, loaded with `extra`.
struct PluginEnv : PluginRig {
  explicit PluginEnv(const std::function<void(HostModel&)>& setup = nullptr,
                     const base::Json& extra = base::Json::object()) {
    if (setup) setup(*model);
    attachHost();
    EXPECT_FALSE(load(extra));
  }
};

struct BinaryRig {
  FakeBotApi api;
  TempDir dir;
  std::shared_ptr<HostModel> model = HostModel::make();
  std::unique_ptr<FakeHost> host;

  void start(std::map<std::string, HostHandler> handlers = {}, const base::Json& extra = base::Json::object()) {
    host = FakeHost::spawnBinary({}, std::move(handlers));
    ASSERT_TRUE(host);
    host->attach(model);
    ASSERT_TRUE(host->waitForRequest("system.hello"));
    auto r = host->load(rigConfig(api, dir, extra, 1));
    ASSERT_FALSE(r.err) << r.err.message();
  }
  // The "message" of every "perception.emit" so far.
  std::vector<base::Json> emitted() const {
    std::vector<base::Json> out;
    for (const auto& env : host->requests("perception.emit")) {
      if (env.params) out.push_back(base::member(*env.params, "message"));
    }
    return out;
  }
  ~BinaryRig() {
    if (!host) return;
    host->closeInput();
    EXPECT_EQ(host->waitExit(15s), 0);
    EXPECT_EQ(host->stderrText().find(kRigToken), std::string::npos) << "the token reached the log";
    // A waiting host call made where only it could read its answer.
    EXPECT_EQ(host->stderrText().find("pluginbus.call_on_read_loop"), std::string::npos);
    // The plugin's log (and a sanitizer's report) tells a failure's story.
    if (::testing::Test::HasFailure()) std::cerr << host->stderrText();
  }
};

}  // namespace testsupport
