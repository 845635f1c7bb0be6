// Records of the host's services: plugin storage, thought chains, routing of
// chats to chains, LLM administration and skills, with their JSON forms.
//
// Encoding writes members in declared order and leaves out the members
// marked below; decoding matches members by key, ignores unknown keys and
// fails on a member of the wrong type. Members documented as timestamps must
// be RFC 3339 text or null when present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pluginsdk/codec.h"

namespace pluginsdk {

// One value of the plugin's host storage. No member is left out.
struct PluginStorageEntry {
  std::string ns;  // "namespace"
  std::string key;
  Json value;  // any JSON value
  std::string createdAt, updatedAt;
};

// A thought chain as the host describes it. Optional members are left out
// when absent, "created_at"/"updated_at" when empty.
struct ChainState {
  std::string id;
  std::optional<std::string> parentChainID;
  bool isMain = false;
  std::string status;
  std::optional<std::string> purpose, alias;
  int64_t nodeCount = 0, lastSequence = 0, nextSequence = 0;
  std::string createdAt, updatedAt;
};

struct RoutingEntry {
  std::string routingKey, chainID;
};

struct RoutingBindResult {
  std::string routingKey, chainID;
  bool bound = false, replaced = false;
  std::optional<std::string> previousChainID;  // left out when absent
};

// "chain_id" and "status" are left out when empty; the two optionals are
// written as null when absent.
struct RoutingResolveResult {
  std::string routingKey, chainID;
  std::optional<std::string> parentChainID, purpose;
  std::string status;
  bool found = false;
};

struct RoutingUnbindResult {
  std::string routingKey, chainID;  // "chain_id" left out when empty
  bool found = false, unbound = false;
  bool mismatch = false;  // left out when false
};

struct LLMChannelView {
  uint64_t id = 0;
  std::string name, provider, protocol, apiBase;
  bool enabled = false;
  int64_t modelCount = 0;
  std::optional<std::string> state;  // left out when absent
};

struct LLMModelView {
  uint64_t id = 0, channelID = 0;
  std::string channelName, modelKey, displayName, upstreamModelID;
  bool supportsTools = false, enabled = false;
  std::optional<std::string> state;  // left out when absent
};

struct LLMRouteCandidate {
  int64_t position = 0;
  std::string targetType;
  std::optional<uint64_t> groupID, channelID, channelModelID;  // left out when absent
  std::string modelKey;                                        // left out when empty
  bool enabled = false;
};

struct LLMRouteView {
  std::string purpose;
  bool enabled = false, useStreaming = false;
  int64_t maxAttempts = 0;
  double totalBudgetSeconds = 0;
  std::vector<LLMRouteCandidate> candidates;
};

// "created_at"/"updated_at" are timestamps; an empty one is written as the
// zero time.
struct ModelConfigInfo {
  uint64_t id = 0;
  std::string provider, modelID, apiBase;
  bool supportsTools = false;
  int64_t priority = 0;
  std::optional<double> connectTimeoutSeconds, firstTokenTimeoutSeconds, readIdleTimeoutSeconds,
      totalTimeoutSeconds;  // left out when absent
  std::string extra;        // raw JSON text, left out when empty
  bool enabled = false;
  std::string createdAt, updatedAt;
};

struct ModelAssignmentInfo {
  uint64_t id = 0;
  std::string purpose;
  uint64_t modelConfigID = 0;
  std::optional<uint64_t> fallbackID;  // left out when absent
  int64_t priority = 0;
  bool useStreaming = false, enabled = false;
  std::string createdAt, updatedAt;  // timestamps, as in ModelConfigInfo
};

// Settings of an LLM channel sent on update. Written in full: an absent
// optional is null, and "api_key" is sent even when empty.
struct ChannelInput {
  std::string name, provider, protocol, apiBase, apiKey;
  std::optional<bool> enabled, autoHealthEnabled;
  int64_t healthCheckIntervalSeconds = 0, healthCheckTimeoutSeconds = 0;
  std::optional<double> connectTimeoutSeconds, firstTokenTimeoutSeconds, readIdleTimeoutSeconds,
      totalTimeoutSeconds;
  Json extra;  // table
  std::optional<std::vector<uint64_t>> groupIDs;
};

// A skill known to the host. Every member except "name" and the two
// booleans is left out when empty.
struct SkillInfo {
  std::string name, description, whenToUse;
  std::vector<std::string> triggerKeywords;
  std::string version, author, path;
  bool disableModelInvocation = false, userInvocable = false;
  std::vector<std::string> allowedTools, disallowedTools;
  std::string model, effort, context, agent, shell;
  std::vector<std::string> paths, resourceFiles, requiredFiles, usageLogic;
  Json metadata;  // table
  std::string license, compatibility, hash, loadedAt, source, status, loadError;
};

struct ActiveSkill {
  std::string name;
  bool available = false;
  std::optional<SkillInfo> skill;  // left out when absent
};

// Outcome of activating or deactivating skills; every member but "success"
// is left out when empty.
struct SkillMutationResult {
  bool success = false;
  std::string output;
  Json data;  // table
  std::string error;
  std::optional<int64_t> tokenHint;
};

// Answer of "plugin.storage.get".
struct StorageGetResult {
  std::optional<PluginStorageEntry> entry;
  bool found = false;
};

OJson toJSON(const PluginStorageEntry& e);
OJson toJSON(const ChainState& s);
OJson toJSON(const RoutingEntry& r);
OJson toJSON(const RoutingBindResult& r);
OJson toJSON(const RoutingResolveResult& r);
OJson toJSON(const RoutingUnbindResult& r);
OJson toJSON(const LLMChannelView& v);
OJson toJSON(const LLMModelView& v);
OJson toJSON(const LLMRouteCandidate& c);
OJson toJSON(const LLMRouteView& v);
OJson toJSON(const ModelConfigInfo& m);
OJson toJSON(const ModelAssignmentInfo& a);
OJson toJSON(const ChannelInput& c);
OJson toJSON(const SkillInfo& s);
OJson toJSON(const ActiveSkill& s);
OJson toJSON(const SkillMutationResult& r);

base::Error fromJSON(const Json& j, PluginStorageEntry& e);
base::Error fromJSON(const Json& j, ChainState& s);
base::Error fromJSON(const Json& j, RoutingEntry& r);
base::Error fromJSON(const Json& j, RoutingBindResult& r);
base::Error fromJSON(const Json& j, RoutingResolveResult& r);
base::Error fromJSON(const Json& j, RoutingUnbindResult& r);
base::Error fromJSON(const Json& j, LLMChannelView& v);
base::Error fromJSON(const Json& j, LLMModelView& v);
base::Error fromJSON(const Json& j, LLMRouteCandidate& c);
base::Error fromJSON(const Json& j, LLMRouteView& v);
base::Error fromJSON(const Json& j, ModelConfigInfo& m);
base::Error fromJSON(const Json& j, ModelAssignmentInfo& a);
base::Error fromJSON(const Json& j, ChannelInput& c);
base::Error fromJSON(const Json& j, SkillInfo& s);
base::Error fromJSON(const Json& j, ActiveSkill& s);
base::Error fromJSON(const Json& j, SkillMutationResult& r);
base::Error fromJSON(const Json& j, StorageGetResult& r);

// Decodes a nested record into `dst` when `key` is present and not null.
template <class T>
void decodeOptRecord(Decoder& d, std::string_view key, std::optional<T>& dst) {
  d.record(key, dst, [](const Json& j, std::optional<T>& out) -> base::Error {
    T v{};
    if (auto err = fromJSON(j, v)) return err;
    out = std::move(v);
    return {};
  });
}

// Decodes a list of records that have a fromJSON overload.
template <class T>
void decodeRecordList(Decoder& d, std::string_view key, std::vector<T>& dst) {
  d.list(key, dst, [](const Json& j, T& out) { return fromJSON(j, out); });
}

}  // namespace pluginsdk
