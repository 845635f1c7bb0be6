// The interfaces through which the SDK sees a plugin object. Every plugin
// implements Plugin; the others are optional and discovered with
// dynamic_cast at each use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "pluginsdk/records.h"

namespace pluginsdk {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual base::Error OnLoad(const base::Ctx& ctx, const Json& config) = 0;
  virtual base::Error OnUnload(const base::Ctx& ctx) = 0;
  virtual std::string PluginID() const = 0;
};

struct ToolOutcome {
  std::optional<ToolResult> result;
  base::Error err;
};

class ToolPlugin {
 public:
  virtual ~ToolPlugin() = default;
  virtual ToolOutcome Execute(const base::Ctx& ctx, const std::string& name, const Json& args) = 0;
  virtual std::vector<ToolDef> GetTools() = 0;
};

struct HookOutcome {
  HookDecision decision;
  base::Error err;
};

class HookPlugin {
 public:
  virtual ~HookPlugin() = default;
  virtual HookOutcome ExecuteHook(const base::Ctx& ctx, const std::string& hookID, const HookEvent& event) = 0;
  virtual std::vector<HookDefinition> GetHooks() = 0;
};

struct SendOutcome {
  std::optional<SendResult> result;
  base::Error err;
};

// Emits one perception (a message table); returns when the host has answered
// or the call has timed out.
using EmitFunc = std::function<void(Json message)>;

class SDK;

// The EmitFunc the SDK hands to StartPerception. A plugin that finds it in
// its EmitFunc (`emit.target<PerceptionEmitter>()`) may emit without waiting.
struct PerceptionEmitter {
  std::weak_ptr<SDK> sdk;
  base::Ctx ctx;

  void operator()(Json message) const { (void)emit(std::move(message)); }
  // The same, returning the failure (also logged).
  base::Error emit(Json message) const;
  // Sends the perception and returns at once; `done` runs once with the
  // outcome, when the host has answered or the call has failed (a failure
  // is logged as by the waiting form). It may run on the bus's read loop:
  // it must not block.
  void async(Json message, std::function<void(base::Error)> done) const;
};

class PTPlugin {
 public:
  virtual ~PTPlugin() = default;
  virtual std::string PlatformName() const = 0;
  virtual SendOutcome SendMessage(const base::Ctx& ctx, const TransmissionTarget& target,
                                  const UnifiedMessage& message) = 0;
  virtual base::Error StartPerception(const base::Ctx& ctx, EmitFunc emit) = 0;
  virtual base::Error StopPerception(const base::Ctx& ctx) = 0;
};

// A PT plugin whose sends answer when they are done rather than when a
// call returns. The SDK calls SendMessageAsync on the bus's read loop, in
// the order the requests came, so it must not block (queue the work); the
// request is answered when `done` runs (exactly once, on any thread).
class AsyncSender {
 public:
  virtual ~AsyncSender() = default;
  virtual void SendMessageAsync(const base::Ctx& ctx, const TransmissionTarget& target, UnifiedMessage message,
                                std::function<void(SendOutcome)> done) = 0;
};

class Configurable {
 public:
  virtual ~Configurable() = default;
  virtual base::Error OnConfigUpdate(const base::Ctx& ctx, const Json& config) = 0;
};

}  // namespace pluginsdk
