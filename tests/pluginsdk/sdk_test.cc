/*
 * Checks, against a fake host, how an SDK announces its capabilities, answers, queues and cancels
 * host requests, reloads its configuration and shuts down. Apart from the first hello cases, a
 * test serves an SDK around a plugin, usually through Served, and then sends requests to it. It
 * uses call where one reply is enough, and raw frames where several requests must leave in one
 * write or the host's own writer would change the text. Callbacks set on the test plugin run on
 * the SDK's tasks, so tests meet them through promises, locks and polling, and set them before the
 * request that triggers them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "base/secrets.h"
#include "support/fake_host.h"
#include "test_plugin.h"
#include "wire_helpers.h"

namespace pluginsdk {
namespace {

using testsupport::FakeHost;
using testsupport::HostAnswer;
using namespace std::chrono_literals;

// Has none of the tool, hook or send interfaces, which makes it the plugin for testing what the
// SDK answers when they are missing.
class BarePlugin : public Plugin {
 public:
  base::Error OnLoad(const base::Ctx&, const Json&) override { return {}; }
  base::Error OnUnload(const base::Ctx&) override { return {}; }
  std::string PluginID() const override { return "bare"; }
};

// The constructor does not wait for the hello, so a test that looks at that request has to wait
// for it first.
struct Served {
  explicit Served(std::shared_ptr<Plugin> p = std::make_shared<TestPlugin>(), bool setCaps = true)
      : plugin(p), sdk(SDK::New(p)) {
    // Must come before serving starts, because the hello already carries the wanted list.
    if (setCaps) sdk->SetCapsWanted(telegramCapsWanted());
    host = FakeHost::serveSDK(sdk);
  }
  // The cast is unchecked, so this may be called only when the plugin is a TestPlugin, not in
  // tests that pass a BarePlugin.
  TestPlugin& tp() { return *std::static_pointer_cast<TestPlugin>(plugin); }
  std::shared_ptr<Plugin> plugin;
  std::shared_ptr<SDK> sdk;
  std::unique_ptr<FakeHost> host;
};

using sdktest::frameOf;

// An error reply records a test failure and gives null, and the test goes on. A reply without a
// result gives null too, but without a failure. Some callers drop the value and use this only to
// check that the call succeeded.
Json resultOf(const pluginbus::CallReply& r) {
  EXPECT_FALSE(r.err) << r.err.message();
  return r.envelope && r.envelope->result ? *r.envelope->result : Json();
}

TEST(SDKHello, WantedCapsFromListOrEnvironment) {
  struct Case {
    const char* env;
    bool setList;
    std::vector<std::string> want;
  };
  // Entries are trimmed and empty ones skipped, while order and duplicates stay: " a , ,b,a" gives
  // a, b, a. A variable holding only blanks and commas means an empty list, not the default one. A
  // list set in code wins over the variable, and the default applies when neither is there.
  std::vector<Case> cases = {
      {" a , ,b,a", false, {"a", "b", "a"}},
      {" , ", false, {}},
      {"x", true, telegramCapsWanted()},
      {nullptr, false, defaultCapsWanted()},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("VESPIN_PLUGIN_CAPS", c.env, 1);
    } else {
      ::unsetenv("VESPIN_PLUGIN_CAPS");
    }
    auto sdk = SDK::New(std::make_shared<BarePlugin>());
    if (c.setList) sdk->SetCapsWanted(telegramCapsWanted());
    EXPECT_EQ(sdk->resolveCapsWanted(), c.want) << (c.env ? c.env : "unset");
  }
  ::setenv("VESPIN_PLUGIN_CAPS", " , ", 1);
  // The second argument leaves the list unset, so the variable decides. An empty list leaves
  // "caps_want" out of the hello altogether instead of sending an empty array.
  Served s(std::make_shared<BarePlugin>(), false);
  ASSERT_TRUE(s.host->waitForRequest("system.hello"));
  EXPECT_FALSE(s.host->requests("system.hello")[0].params->contains("caps_want"));
  ::unsetenv("VESPIN_PLUGIN_CAPS");
  // The sizes are pinned so that an entry added to or lost from either list is noticed here.
  EXPECT_EQ(telegramCapsWanted().size(), 56u);
  EXPECT_EQ(defaultCapsWanted().size(), 84u);
}

TEST(SDKHello, GrantedCapsRideOnLaterRequests) {
  struct Case {
    HostAnswer hello;
    std::vector<std::string> wantCaps;
  };
  std::vector<Case> cases = {
      {HostAnswer::ok({{"caps_granted", {"chain.list"}}}), {"chain.list"}},
      {HostAnswer::empty(), {}},
  };
  for (const auto& c : cases) {
    auto plugin = std::make_shared<TestPlugin>();
    auto sdk = SDK::New(plugin);
    // The hello's answer is handed over at the start, since the SDK sends its hello as soon as it
    // is served and a handler set later could miss it.
    auto host = FakeHost::serveSDK(sdk, {{"system.hello", [&](auto&) { return c.hello; }}});
    ASSERT_TRUE(host->waitForRequest("system.hello"));
    auto hello = host->requests("system.hello")[0];
    // Nothing has been granted when the hello is written, so it can carry no capabilities.
    EXPECT_TRUE(hello.meta.caps.empty());
    EXPECT_EQ(hello.meta.pluginID, "telegram-bot");
    // The host has seen the hello, but the SDK may not have read the answer yet. Loading before
    // that could send tool.register without the granted list.
    ASSERT_TRUE(testsupport::eventually([&] { return sdk->capsGranted() == c.wantCaps; }));
    // A load registers the tool; that request carries the granted caps.
    resultOf(host->load());
    ASSERT_TRUE(host->waitForRequest("tool.register"));
    EXPECT_EQ(host->requests("tool.register")[0].meta.caps, c.wantCaps);
  }
}

TEST(SDKRequests, AnswersAndErrors) {
  Served s;
  // Covers each mix of result and error: error only, both, neither, and result only. With both,
  // the answer keeps the output but reports the error and turns success to false, although the
  // plugin said true.
  s.tp().execute = [](const base::Ctx&, const std::string& name, const Json&) -> ToolOutcome {
    if (name == "fails") return {std::nullopt, base::Error("disk full")};
    if (name == "both") return {ToolResult{.success = true, .output = "partial"}, base::Error("late failure")};
    if (name == "nil") return {};
    return {ToolResult{.success = true, .output = "done"}, {}};
  };
  s.tp().executeHook = [](const base::Ctx&, const std::string&, const HookEvent&) { return HookOutcome{}; };
  struct Case {
    const char* method;
    Json params;
    // With nothing after "ERROR:", any message is accepted and only the kind, code and retryable
    // flag are checked.
    std::string wantResult;  // dumped result, or "ERROR:<message>"
  };
  // A failing tool is still a normal response with success false. The ERROR kind is for requests
  // the SDK cannot carry out: an unknown method, or params of the wrong type such as a number as
  // the tool's name.
  std::vector<Case> cases = {
      {"system.ping", nullptr, "ERROR:unknown subject: system.ping"},
      {"lifecycle.config.get", nullptr, R"({"config":{}})"},
      {"tool.execute", {{"name", "ok"}}, R"({"output":"done","success":true})"},
      {"tool.execute", {{"name", "fails"}}, R"({"error":"disk full","success":false})"},
      {"tool.execute", {{"name", "both"}}, R"({"error":"late failure","output":"partial","success":false})"},
      {"tool.execute", {{"name", "nil"}}, R"({"error":"nil tool result","success":false})"},
      {"tool.execute", {{"name", 5}}, "ERROR:"},
      {"hook.execute", {{"id", "h"}, {"event", {{"name", "e"}}}}, R"({"decision":"allow"})"},
      {"hook.execute", {{"event", {{"time", "yesterday"}}}}, "ERROR:"},
      {"transmission.send", {{"target", {{"platform", "telegram"}}}, {"message", {{"parts", Json::array()}}}},
       R"({"success":true})"},
      {"transmission.send", {{"message", {{"parts", "nope"}}}}, "ERROR:"},
  };
  for (const auto& c : cases) {
    // A null in the table means that the request is sent without params, not with a JSON null.
    auto r = s.host->call(c.method, c.params.is_null() ? std::nullopt : std::optional<Json>(c.params));
    ASSERT_TRUE(r.envelope.has_value()) << c.method;
    if (std::string_view(c.wantResult).starts_with("ERROR:")) {
      ASSERT_EQ(r.envelope->kind, "ERROR") << c.method << " " << c.params.dump();
      EXPECT_EQ(r.envelope->error->code, "INTERNAL");
      EXPECT_FALSE(r.envelope->error->retryable);
      // Cuts the 6 characters of "ERROR:", so "ERROR:unknown subject: system.ping" leaves "unknown
      // subject: system.ping".
      std::string want = c.wantResult.substr(6);
      if (!want.empty()) {
        EXPECT_EQ(r.envelope->error->message, want);
      }
    } else {
      EXPECT_EQ(resultOf(r).dump(), c.wantResult) << c.method << " " << c.params.dump();
    }
  }
}

TEST(SDKRequests, MissingInterfacesAreErrors) {
  Served s(std::make_shared<BarePlugin>());
  struct Case {
    const char* method;
    const char* want;
  };
  for (auto c : std::vector<Case>{{"tool.execute", "plugin does not implement tools"},
                                  {"hook.execute", "plugin does not implement hooks"},
                                  {"transmission.send", "plugin does not implement PT send"}}) {
    // The empty object names no tool, hook or target, yet the missing interface is what gets
    // reported. The reply's error text is the code, a colon and the message.
    auto r = s.host->call(c.method, Json::object());
    EXPECT_EQ(r.err.message(), std::string("INTERNAL: ") + c.want);
  }
}

TEST(SDKRequests, LoadConfigAndReload) {
  Served s;
  auto load = resultOf(s.host->load({{"a", 1}}));
  EXPECT_EQ(load["platform_name"], "telegram");
  EXPECT_EQ(load["tools"][0]["name"], "t1");
  EXPECT_EQ(resultOf(s.host->call("lifecycle.config.get", std::nullopt)).dump(), R"({"config":{"a":1}})");
  // Config() hands out a copy, so changing it must not reach the configuration the SDK holds.
  Json copy = s.sdk->Config();
  copy["a"] = 2;
  EXPECT_EQ(s.sdk->Config()["a"], 1);
  EXPECT_EQ(s.sdk->toolNames(), std::vector<std::string>{"t1"});

  // The next load offers t2 instead of t1. The update below loads the plugin a second time, and
  // the SDK then has to unregister the name that is gone.
  s.tp().tools = {ToolDef{.name = "t2"}};
  EXPECT_EQ(resultOf(s.host->call("lifecycle.config.update", Json{{"new_config", {{"b", true}}}})).dump(),
            R"({"accepted":true})");
  EXPECT_EQ(s.tp().loads.load(), 2);
  ASSERT_TRUE(s.host->waitForRequest("tool.unregister"));
  EXPECT_EQ(s.host->requests("tool.unregister")[0].params->dump(), R"({"names":["t1"]})");
  EXPECT_EQ(s.sdk->toolNames(), std::vector<std::string>{"t2"});

  // Failing registration fails the load.
  s.host->handle("tool.register", [](auto&) { return HostAnswer::fail("DENIED", "no tools"); });
  // The host's refusal comes back wrapped twice: "register tools: " names the step that failed,
  // and "INTERNAL: " is the code of the load's own error reply.
  auto r = s.host->load();
  EXPECT_EQ(r.err.message(), "INTERNAL: register tools: DENIED: no tools");
}

// "lifecycle.config.get" hands the host its own configuration back as it
// came, token included, so that a host writing it back keeps its token;
// every other text that leaves (other answers, logs) stays redacted.
TEST(SDKRequests, ConfigGetAnswersTheTokenAsLoadedAndNothingElseDoes) {
  // Two values tell which configuration the SDK holds at a given moment. Both contain CFGcanary,
  // so one search finds either of them in logs and frames.
  const std::string loaded = "7001:CFGcanaryLoadedTokenPart", updated = "7002:CFGcanaryUpdatedTokenPart";
  Served s;
  // As the Telegram plugin does: a loaded token is registered for redaction.
  s.tp().onLoad = [](const base::Ctx&, const Json& cfg) {
    base::registerSecret(cfg.value("bot_token", ""));
    return base::Error();
  };
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink is called from the SDK's threads as well, so lines is touched only under mu while the
  // sink is set.
  base::setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  const std::string echo = loaded + " " + updated;  // what the tool and the hook give back
  s.tp().execute = [&](const base::Ctx&, const std::string&, const Json&) -> ToolOutcome {
    s.sdk->log().info("test.echo", {{"token", echo}});
    return {ToolResult{.success = true, .output = "token " + echo}, {}};
  };
  s.tp().executeHook = [&](const base::Ctx&, const std::string&, const HookEvent&) {
    return HookOutcome{{}, base::Error("hook saw " + echo)};
  };
  auto configOf = [&] {
    auto r = s.host->call("lifecycle.config.get", std::nullopt);
    return resultOf(r)["config"];
  };

  // The second member holds the same value inside a longer string, which must come back unchanged
  // as well.
  resultOf(s.host->load({{"bot_token", loaded}, {"proxy_url", "socks5://u:" + loaded + "@h:1"}}));
  EXPECT_EQ(configOf(), (Json{{"bot_token", loaded}, {"proxy_url", "socks5://u:" + loaded + "@h:1"}}));

  // What the host read back, written with an update, still holds the token.
  // (Written raw: this host's own writer would redact the registered token.)
  pluginbus::Envelope update{.jsonrpc = "2.0", .id = "upd-1", .kind = "REQUEST", .method = "lifecycle.config.update"};
  update.params = Json{{"new_config", configOf()}};
  s.host->writeRaw(frameOf(update));
  // writeRaw gives no reply to wait on, so the answer is found by its id among the received
  // envelopes.
  ASSERT_TRUE(s.host->waitFor([](const std::vector<pluginbus::Envelope>& got) {
    return std::ranges::any_of(got, [](auto& e) { return e.id == "upd-1" && e.kind == "RESPONSE"; });
  }));
  EXPECT_EQ(configOf(), (Json{{"bot_token", loaded}, {"proxy_url", "socks5://u:" + loaded + "@h:1"}}));
  resultOf(s.host->call("lifecycle.config.update", Json{{"new_config", {{"bot_token", updated}}}}));
  // An update replaces the whole configuration and does not merge: proxy_url is gone.
  EXPECT_EQ(configOf(), (Json{{"bot_token", updated}}));
  // Both values have passed through a load by now and are registered. Each is replaced separately,
  // hence two marks.
  EXPECT_EQ(resultOf(s.host->call("tool.execute", Json{{"name", "t1"}}))["output"], "token <redacted> <redacted>");
  auto failed = s.host->call("hook.execute", Json{{"id", "h"}});
  EXPECT_EQ(failed.err.message(), "INTERNAL: hook saw <redacted> <redacted>");

  // The sink refers to this test's locals, so it is removed before they go out of scope.
  base::setLogSink(nullptr);
  std::lock_guard lk(mu);
  bool echoed = false;
  for (const auto& l : lines) {
    // Without a sign that the tool's line was logged at all, the check for the marker would also
    // pass on an empty log.
    echoed = echoed || l.find("test.echo") != std::string::npos;
    EXPECT_EQ(l.find("CFGcanary"), std::string::npos) << l;
  }
  EXPECT_TRUE(echoed);
  // On the wire, the token appears in the config.get answers only.
  for (const auto& f : s.host->rawFrames()) {
    if (f.find("CFGcanary") == std::string::npos) continue;
    // The match needs "result" to follow "kind" directly in the frame, so it depends on the order
    // in which members are written.
    EXPECT_NE(f.find(R"("kind":"RESPONSE","result":{"config":{)"), std::string::npos) << f;
  }
}

TEST(SDKRequests, CancelEndsTheRunningRequestWhichIsStillAnswered) {
  Served s;
  std::promise<void> started;
  s.tp().execute = [&](const base::Ctx& ctx, const std::string&, const Json&) -> ToolOutcome {
    started.set_value();
    // Returns early when the context is cancelled; the error read next then says "context
    // canceled". Without a CANCEL the call would stay here for 20 s.
    ctx->waitFor(20s);
    return {std::nullopt, ctx->err()};
  };
  pluginbus::Envelope req{.jsonrpc = "2.0", .id = "req-1", .kind = "REQUEST", .method = "tool.execute"};
  req.params = Json{{"name", "x"}};
  ASSERT_FALSE(s.host->send(req));
  started.get_future().wait();
  auto answered = [&] {
    for (auto& e : s.host->received()) {
      if (e.id == "req-1" && e.kind == "RESPONSE") return true;
    }
    return false;
  };
  // A CANCEL for an id that is not running changes nothing.
  ASSERT_FALSE(s.host->send(pluginbus::Envelope{.jsonrpc = "2.0", .id = "nope", .replyTo = "nope", .kind = "CANCEL"}));
  // Time for a wrongly matched CANCEL to end the running call, which the next check would then
  // see.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(answered());
  ASSERT_FALSE(s.host->send(pluginbus::Envelope{.jsonrpc = "2.0", .id = "req-1", .replyTo = "req-1", .kind = "CANCEL"}));
  ASSERT_TRUE(testsupport::eventually(answered));
  for (auto& e : s.host->received()) {
    if (e.id == "req-1") {
      // Cancelling does not produce an ERROR: the tool's own error travels in a normal response
      // with success false.
      EXPECT_EQ(e.result->dump(), R"({"error":"context canceled","success":false})");
    }
  }
}

TEST(SDKRequests, CancelRightBehindItsRequestIsNeverLost) {
  Served s;
  s.tp().execute = [](const base::Ctx& ctx, const std::string&, const Json&) -> ToolOutcome {
    // Longer than the 20 s the test waits at its end, so a call whose CANCEL got lost cannot
    // finish in time and pass unnoticed.
    ctx->waitFor(60s);
    return {std::nullopt, ctx->err()};
  };
  // Every request and its CANCEL leave in one write, so the CANCEL is read
  // before the request's task can have started.
  const int n = 20;
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    std::string id = "req-" + std::to_string(i);
    pluginbus::Envelope req{.jsonrpc = "2.0", .id = id, .kind = "REQUEST", .method = "tool.execute"};
    req.params = Json{{"name", "x"}};
    bytes += frameOf(req);
    bytes += frameOf(pluginbus::Envelope{.jsonrpc = "2.0", .id = id, .replyTo = id, .kind = "CANCEL"});
  }
  s.host->writeRaw(bytes);
  // Counts only responses that carry the cancellation error, so a call that ended in some other
  // way keeps the count below 20.
  auto cancelled = [&](const std::vector<pluginbus::Envelope>& got) {
    int done = 0;
    for (auto& e : got) {
      if (e.id.starts_with("req-") && e.kind == "RESPONSE" && e.result &&
          e.result->dump() == R"({"error":"context canceled","success":false})") {
        ++done;
      }
    }
    return done == n;
  };
  EXPECT_TRUE(s.host->waitFor(cancelled, 20s));
}

// Tools and hooks hold at most kMaxRequestTasks pool tasks; the rest wait
// their turn in arrival order, a request past the queue's bound is refused
// at once as busy, and lifecycle requests are answered meanwhile.
TEST(SDKRequests, ToolsAndHooksShareAGateAndLifecycleNeverWaitsBehindIt) {
  // The test has just two promises, held by req-0 and req-1. A larger gate would let further
  // requests start while these wait, and the counts below would no longer hold.
  static_assert(kMaxRequestTasks == 2, "two holders fill the gate");
  Served s;
  std::mutex mu;
  std::vector<std::string> started;
  std::promise<void> release0, release1;
  std::shared_future<void> held0 = release0.get_future().share(), held1 = release1.get_future().share();
  // A failed check still lets the held tasks go: they are the pool's.
  struct ReleaseAtEnd {
    // The guard is declared after both promises and so is destroyed before them, while these
    // pointers are still valid.
    std::promise<void>* p[2];
    ~ReleaseAtEnd() {
      for (auto* one : p) {
        // A promise the test has already fulfilled throws here. The exception must not leave the
        // destructor, as that would end the process.
        try {
          one->set_value();
        } catch (const std::future_error&) {
        }
      }
    }
  } releaseAtEnd{{&release0, &release1}};
  auto record = [&](const std::string& name) {
    std::lock_guard lk(mu);
    started.push_back(name);
  };
  s.tp().execute = [&](const base::Ctx&, const std::string& name, const Json&) -> ToolOutcome {
    record(name);
    if (name == "req-0") held0.wait();
    if (name == "req-1") held1.wait();
    return {ToolResult{.success = true}, {}};
  };
  s.tp().executeHook = [&](const base::Ctx&, const std::string& id, const HookEvent&) -> HookOutcome {
    record(id);
    return {};
  };
  auto startedNow = [&] {
    std::lock_guard lk(mu);
    return started;
  };
  auto request = [](size_t i) {
    std::string id = "req-" + std::to_string(i);
    // With a gate of 2 this is request 3, so a hook sits between queued tools. It can keep its
    // place only if both kinds share one queue.
    bool hook = i == kMaxRequestTasks + 1;
    pluginbus::Envelope req{
        .jsonrpc = "2.0", .id = id, .kind = "REQUEST", .method = hook ? "hook.execute" : "tool.execute"};
    // The id doubles as tool name or hook id, so the order in started can be compared with the
    // order of sending.
    req.params = hook ? Json{{"id", id}, {"event", Json::object()}} : Json{{"name", id}};
    return frameOf(req);
  };
  // These two go first and are seen to start before more is written, so every later request finds
  // the gate full and the queue empty.
  s.host->writeRaw(request(0) + request(1));
  ASSERT_TRUE(testsupport::eventually([&] { return startedNow().size() == kMaxRequestTasks; }));
  // The queue filled to its bound with tools and a hook, then one past it.
  const size_t total = kMaxRequestTasks + kMaxQueuedRequests + 1;
  std::string bytes;
  for (size_t i = kMaxRequestTasks; i < total; ++i) bytes += request(i);
  s.host->writeRaw(bytes);
  const std::string last = "req-" + std::to_string(total - 1);
  auto answerOf = [&](const std::string& id) -> std::optional<pluginbus::Envelope> {
    for (auto& e : s.host->received()) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  };
  // All requests before the last are still held or queued, so its answer can only come from an
  // immediate refusal.
  ASSERT_TRUE(testsupport::eventually([&] { return answerOf(last).has_value(); }));
  auto refused = *answerOf(last);
  EXPECT_EQ(refused.kind, "ERROR");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message, "plugin busy: request queue full");
  EXPECT_TRUE(refused.error->retryable);

  // Lifecycle requests go by the full gate.
  auto r = s.host->call("lifecycle.config.update", Json{{"new_config", {{"k", "v"}}}});
  EXPECT_EQ(resultOf(r).dump(), R"({"accepted":true})");
  // Still two: the update was answered without letting a queued request start.
  EXPECT_EQ(startedNow().size(), kMaxRequestTasks);

  // One place frees: the queue goes through it in arrival order, while the
  // other place is still held.
  release1.set_value();
  // The refused request never starts, so one fewer than total is expected.
  ASSERT_TRUE(testsupport::eventually([&] { return startedNow().size() == total - 1; }, 20s));
  auto seen = startedNow();
  std::sort(seen.begin(), seen.begin() + kMaxRequestTasks);  // these two raced for the pool
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], "req-" + std::to_string(i));
  }
  // req-0 has not been answered, which shows that the whole queue went through the one place req-1
  // gave up.
  EXPECT_FALSE(answerOf("req-0"));
  release0.set_value();
  ASSERT_TRUE(testsupport::eventually([&] {
    int answered = 0;
    // The refused request was answered with kind ERROR and is not counted, which again leaves
    // total - 1.
    for (auto& e : s.host->received()) answered += e.id.starts_with("req-") && e.kind == "RESPONSE";
    return answered == static_cast<int>(total - 1);
  }));
}

TEST(SDKRequests, UnloadIsAnsweredThenShutsDownOnce) {
  Served s;
  // Loading first gives the unload a registered tool to take back.
  resultOf(s.host->load());
  auto r = s.host->call("lifecycle.unload", std::nullopt);
  EXPECT_EQ(resultOf(r).dump(), "{}");
  // The answer was sent before the unregistration was requested.
  ASSERT_TRUE(s.host->waitForRequest("tool.unregister"));
  // The perception stop and the unload run side by side.
  ASSERT_TRUE(testsupport::eventually([&] { return s.tp().unloads.load() == 1 && s.tp().stops.load() == 1; }));
  // The unload has already shut the SDK down, so this second shutdown must not unload the plugin
  // again.
  s.sdk->shutdown(base::Context::background());
  EXPECT_EQ(s.tp().unloads.load(), 1);
  // After shutdown, host calls fail with the closed-connection error.
  auto after = s.sdk->callBus(base::Context::background(), "x", std::nullopt);
  EXPECT_TRUE(base::is(after.error(), pluginbus::ErrConnClosed()));
}

TEST(SDKRequests, PerceptionTaskEmitsAndReportsFailure) {
  Served s;
  std::promise<void> emitted;
  // Emits one message and then fails, so a single load covers both the forwarding and the report
  // of the error.
  s.tp().startPerception = [&](const base::Ctx&, EmitFunc emit) {
    emit(Json{{"text", "hi"}});
    emitted.set_value();
    return base::Error("no token");
  };
  std::vector<std::string> lines;
  std::mutex mu;
  base::setLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  resultOf(s.host->load());
  emitted.get_future().wait();
  ASSERT_TRUE(s.host->waitForRequest("perception.emit"));
  EXPECT_EQ(s.host->requests("perception.emit")[0].params->dump(), R"({"message":{"text":"hi"}})");
  // Polls for up to 1 s. The lock is taken after the sleep and dropped at the end of each round,
  // so the sink can append in between.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lk(mu);
    if (!lines.empty()) break;
  }
  base::setLogSink(nullptr);
  std::lock_guard lk(mu);
  // This check is fatal because the next one reads lines[0].
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("WARN pluginsdk.perception_failed component=pluginsdk plugin=telegram-bot err=\"no token\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace pluginsdk
