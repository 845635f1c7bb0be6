// A configurable plugin object for SDK tests: every operation can be
// replaced, and calls are recorded.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "pluginsdk/plugin.h"

namespace pluginsdk {

// Answers the SDK's plugin calls from callbacks that a test sets, so one object can play a plugin
// with tools, hooks and messages. A callback left empty gives a default outcome, such as no error
// or a result marked successful. No lock covers the callbacks or the two lists, so set them before
// another thread starts calling.
class TestPlugin : public Plugin, public ToolPlugin, public HookPlugin, public PTPlugin {
 public:
  std::function<base::Error(const base::Ctx&, const Json&)> onLoad;
  std::function<ToolOutcome(const base::Ctx&, const std::string&, const Json&)> execute;
  std::function<HookOutcome(const base::Ctx&, const std::string&, const HookEvent&)> executeHook;
  std::function<SendOutcome(const base::Ctx&)> send;
  std::function<base::Error(const base::Ctx&, EmitFunc)> startPerception;
  std::vector<ToolDef> tools{ToolDef{.name = "t1", .description = "first tool"}};
  std::vector<HookDefinition> hooks;

  // Atomic, so a test can read them while another thread makes the calls. Each is raised on entry,
  // so a load that its callback then refuses still counts.
  std::atomic<int> loads{0}, unloads{0}, stops{0};
  std::mutex mu;
  // Guarded by mu; a reader must take it too while loads may still come in.
  Json lastConfig;

  base::Error OnLoad(const base::Ctx& ctx, const Json& cfg) override {
    ++loads;
    {
      std::lock_guard lk(mu);
      lastConfig = cfg;
    }
    // Runs after mu is released, so the callback may lock mu itself.
    return onLoad ? onLoad(ctx, cfg) : base::Error();
  }
  base::Error OnUnload(const base::Ctx&) override {
    ++unloads;
    return {};
  }
  std::string PluginID() const override { return "telegram-bot"; }
  ToolOutcome Execute(const base::Ctx& ctx, const std::string& name, const Json& args) override {
    return execute ? execute(ctx, name, args) : ToolOutcome{ToolResult{.success = true}, {}};
  }
  std::vector<ToolDef> GetTools() override { return tools; }
  HookOutcome ExecuteHook(const base::Ctx& ctx, const std::string& id, const HookEvent& ev) override {
    return executeHook ? executeHook(ctx, id, ev) : HookOutcome{};
  }
  std::vector<HookDefinition> GetHooks() override { return hooks; }
  std::string PlatformName() const override { return "telegram"; }
  SendOutcome SendMessage(const base::Ctx& ctx, const TransmissionTarget&, const UnifiedMessage&) override {
    return send ? send(ctx) : SendOutcome{SendResult{.success = true}, {}};
  }
  base::Error StartPerception(const base::Ctx& ctx, EmitFunc emit) override {
    return startPerception ? startPerception(ctx, std::move(emit)) : base::Error();
  }
  base::Error StopPerception(const base::Ctx&) override {
    ++stops;
    return {};
  }
};

}  // namespace pluginsdk
