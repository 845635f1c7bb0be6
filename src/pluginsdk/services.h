// Typed calls of the host's services: plugin storage, thought chains,
// routing, skills and LLM administration.
//
// Every operation behaves alike: without a connection it fails with
// ErrConnClosed and sends nothing; otherwise it calls the host method with a
// 30 s limit, returns the call's error unchanged (context errors, a closed
// connection, "CODE: message" of an ERROR answer) and decodes the result,
// whose error it also returns unchanged. An absent result is no error: the
// operation returns empty values.
//
// Safe to call from any thread; calls run concurrently over the one
// connection and hold no SDK lock while waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "pluginsdk/sdk.h"
#include "pluginsdk/service_records.h"

namespace pluginsdk {

// One page of a listing and the cursor of the next ("" at the end).
template <class T>
struct Page {
  std::vector<T> items;
  std::string nextCursor;
};

using StorageListResult = Page<PluginStorageEntry>;
using RoutingListResult = Page<RoutingEntry>;
using SkillListResult = Page<SkillInfo>;

// Plugin storage.
[[nodiscard]] base::Result<StorageGetResult> GetPluginStorage(SDK& sdk, const base::Ctx& ctx, const std::string& ns,
                                                              const std::string& key);
[[nodiscard]] base::Result<PluginStorageEntry> PutPluginStorage(SDK& sdk, const base::Ctx& ctx, const std::string& ns,
                                                                const std::string& key, const OJson& value);
// PutPluginStorage without waiting for the answer: for a connection whose
// input has ended, where the host may still read what is written.
[[nodiscard]] base::Error NotifyPutPluginStorage(SDK& sdk, const std::string& ns, const std::string& key,
                                                 const OJson& value);
[[nodiscard]] base::Result<bool> DeletePluginStorage(SDK& sdk, const base::Ctx& ctx, const std::string& ns,
                                                     const std::string& key);
[[nodiscard]] base::Result<StorageListResult> ListPluginStorage(SDK& sdk, const base::Ctx& ctx, const std::string& ns,
                                                                const std::string& cursor, int64_t limit);

// Thought chains.
[[nodiscard]] base::Result<ChainState> GetChainState(SDK& sdk, const base::Ctx& ctx, const std::string& chainID);
[[nodiscard]] base::Result<std::vector<ChainState>> ListChains(SDK& sdk, const base::Ctx& ctx,
                                                               const std::string& status);
[[nodiscard]] base::Result<std::vector<ChainState>> SearchChains(SDK& sdk, const base::Ctx& ctx,
                                                                 const std::string& query, const std::string& status);
[[nodiscard]] base::Result<ChainState> GetMainChain(SDK& sdk, const base::Ctx& ctx);
[[nodiscard]] base::Error SetChainAlias(SDK& sdk, const base::Ctx& ctx, const std::string& chainID,
                                        const std::string& alias);

// Routing of keys (such as "telegram:chat:<id>") to chains.
[[nodiscard]] base::Result<RoutingBindResult> BindRouting(SDK& sdk, const base::Ctx& ctx,
                                                          const std::string& routingKey, const std::string& chainID);
[[nodiscard]] base::Result<RoutingResolveResult> ResolveRouting(SDK& sdk, const base::Ctx& ctx,
                                                                const std::string& routingKey);
// ResolveRouting without waiting: `done` gets the result once (see
// SDK::callHostAsync for the thread it runs on).
void ResolveRoutingAsync(SDK& sdk, const base::Ctx& ctx, const std::string& routingKey,
                         std::function<void(base::Result<RoutingResolveResult>)> done);
// `expectedChainID` may be empty.
[[nodiscard]] base::Result<RoutingUnbindResult> UnbindRouting(SDK& sdk, const base::Ctx& ctx,
                                                              const std::string& routingKey,
                                                              const std::string& expectedChainID);
[[nodiscard]] base::Result<RoutingListResult> ListRouting(SDK& sdk, const base::Ctx& ctx, const std::string& cursor,
                                                          int64_t limit);

// Skills.
[[nodiscard]] base::Result<SkillListResult> ListSkills(SDK& sdk, const base::Ctx& ctx, const std::string& cursor,
                                                       int64_t limit);
[[nodiscard]] base::Result<std::vector<ActiveSkill>> ListActiveSkills(SDK& sdk, const base::Ctx& ctx,
                                                                      const std::string& chainID);
// `method` is "skill.activate" or "skill.deactivate".
[[nodiscard]] base::Result<SkillMutationResult> mutateSkills(SDK& sdk, const base::Ctx& ctx, const std::string& method,
                                                             const std::string& chainID,
                                                             const std::vector<std::string>& names);

// LLM administration.
[[nodiscard]] base::Result<std::vector<LLMChannelView>> LLMListChannels(SDK& sdk, const base::Ctx& ctx);
[[nodiscard]] base::Result<std::vector<LLMModelView>> LLMListModels(SDK& sdk, const base::Ctx& ctx);
[[nodiscard]] base::Result<std::vector<LLMRouteView>> LLMListRoutes(SDK& sdk, const base::Ctx& ctx);
[[nodiscard]] base::Result<std::vector<ModelConfigInfo>> ListModelConfigs(SDK& sdk, const base::Ctx& ctx);
[[nodiscard]] base::Result<std::vector<ModelAssignmentInfo>> ListAssignments(SDK& sdk, const base::Ctx& ctx);
// Sends "id" followed by every member of `input`; returns the raw result
// (null when absent).
[[nodiscard]] base::Result<Json> UpdateChannel(SDK& sdk, const base::Ctx& ctx, uint64_t channelID,
                                               const ChannelInput& input);

}  // namespace pluginsdk
