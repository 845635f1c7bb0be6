/*
 * Turns the host service records into JSON objects and back. Each toJSON overload fills one
 * Encoder in wire order and returns done(); each fromJSON overload passes its keys through one
 * Decoder, named after the record, and reports problems once at the end through err(). The key
 * strings appear in both directions, so a renamed key has to change in both. Nested records reuse
 * the same overloads: a route encodes its candidates through toJSONList and an active skill
 * through the SkillInfo overload, while decoding goes through the templates in the header.
 * StorageGetResult is decoded but has no encoder.
 */
#include "pluginsdk/service_records.h"

#include "pluginsdk/records.h"

namespace pluginsdk {
namespace {

// The zero time, written for a timestamp that was never set.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Text that is not empty passes through unchanged and is not checked for format. ModelConfigInfo
// and ModelAssignmentInfo use this because their two timestamps are written in every case;
// ChainState leaves empty ones out instead, and PluginStorageEntry writes them as they stand.
std::string timestampOrZero(const std::string& t) { return t.empty() ? std::string(kZeroTime) : t; }

// Raw JSON text as a value; text that does not parse is written as null.
OJson rawValue(const std::string& text) {
  // Parsing embeds the value itself rather than a quoted string: the text {"a":1} becomes an
  // object with one member, while abc is no JSON and becomes null.
  auto v = base::parseOrderedJSON(text);
  // The callers return a plain OJson with no error channel, so a parse failure ends here and is
  // not reported further.
  return v ? std::move(*v) : OJson(nullptr);
}

}  // namespace

// All five keys are written whatever they hold, so an entry without timestamps carries two empty
// strings.
OJson toJSON(const PluginStorageEntry& en) {
  Encoder e;
  // The value is held as Json while the encoder builds OJson, hence the conversion before it is
  // put.
  e.put("namespace", en.ns).put("key", en.key).put("value", toOrdered(en.value));
  e.put("created_at", en.createdAt).put("updated_at", en.updatedAt);
  return e.done();
}

// Three rules meet here: id, status, is_main and the counters are written even when empty or zero,
// the optionals depend on presence, and the timestamps depend on not being empty.
OJson toJSON(const ChainState& s) {
  Encoder e;
  e.put("id", s.id).putOpt("parent_chain_id", s.parentChainID).put("is_main", s.isMain);
  e.put("status", s.status).putOpt("purpose", s.purpose).putOpt("alias", s.alias);
  e.put("node_count", s.nodeCount).put("last_sequence", s.lastSequence).put("next_sequence", s.nextSequence);
  e.putIf(!s.createdAt.empty(), "created_at", s.createdAt).putIf(!s.updatedAt.empty(), "updated_at", s.updatedAt);
  return e.done();
}

OJson toJSON(const RoutingEntry& r) {
  Encoder e;
  e.put("routing_key", r.routingKey).put("chain_id", r.chainID);
  return e.done();
}

// A first binding has no previous chain, so the object then ends after "replaced".
OJson toJSON(const RoutingBindResult& r) {
  Encoder e;
  e.put("routing_key", r.routingKey).put("chain_id", r.chainID).put("bound", r.bound).put("replaced", r.replaced);
  e.putOpt("previous_chain_id", r.previousChainID);
  return e.done();
}

// A default result for the key "k" becomes
// {"routing_key":"k","parent_chain_id":null,"purpose":null,"found":false}: the empty strings
// vanish while the absent optionals stay visible as null. Switching putOptOrNull to putOpt would
// change that shape for readers.
OJson toJSON(const RoutingResolveResult& r) {
  Encoder e;
  e.put("routing_key", r.routingKey).putIf(!r.chainID.empty(), "chain_id", r.chainID);
  e.putOptOrNull("parent_chain_id", r.parentChainID).putOptOrNull("purpose", r.purpose);
  e.putIf(!r.status.empty(), "status", r.status).put("found", r.found);
  return e.done();
}

// The literal true is enough for "mismatch" because the pair is added only when the flag is set; a
// reader has to take a missing key as false.
OJson toJSON(const RoutingUnbindResult& r) {
  Encoder e;
  e.put("routing_key", r.routingKey).putIf(!r.chainID.empty(), "chain_id", r.chainID);
  e.put("found", r.found).put("unbound", r.unbound).putIf(r.mismatch, "mismatch", true);
  return e.done();
}

OJson toJSON(const LLMChannelView& v) {
  Encoder e;
  e.put("id", v.id).put("name", v.name).put("provider", v.provider).put("protocol", v.protocol);
  e.put("api_base", v.apiBase).put("enabled", v.enabled).put("model_count", v.modelCount);
  e.putOpt("state", v.state);
  return e.done();
}

OJson toJSON(const LLMModelView& v) {
  Encoder e;
  e.put("id", v.id).put("channel_id", v.channelID).put("channel_name", v.channelName);
  e.put("model_key", v.modelKey).put("display_name", v.displayName).put("upstream_model_id", v.upstreamModelID);
  e.put("supports_tools", v.supportsTools).put("enabled", v.enabled).putOpt("state", v.state);
  return e.done();
}

// The three ids are written independently of each other and of target_type. With groupID 7, no
// other id and an empty model key, the keys are position, target_type, group_id and enabled.
// Presence decides, not the value, so an id that holds 0 is still written.
OJson toJSON(const LLMRouteCandidate& c) {
  Encoder e;
  e.put("position", c.position).put("target_type", c.targetType);
  e.putOpt("group_id", c.groupID).putOpt("channel_id", c.channelID).putOpt("channel_model_id", c.channelModelID);
  e.putIf(!c.modelKey.empty(), "model_key", c.modelKey).put("enabled", c.enabled);
  return e.done();
}

// The "candidates" key is put without a condition, even for an empty list. Each candidate's
// position is written as stored; nothing here renumbers it.
OJson toJSON(const LLMRouteView& v) {
  Encoder e;
  e.put("purpose", v.purpose).put("enabled", v.enabled).put("use_streaming", v.useStreaming);
  e.put("max_attempts", v.maxAttempts).put("total_budget_seconds", v.totalBudgetSeconds);
  e.put("candidates", toJSONList(v.candidates));
  return e.done();
}

// The four timeouts are independent optionals, so a config may carry some of them and not others.
// A timeout set to 0 is present and therefore written, which keeps it distinct from one that was
// never set.
OJson toJSON(const ModelConfigInfo& m) {
  Encoder e;
  e.put("id", m.id).put("provider", m.provider).put("model_id", m.modelID).put("api_base", m.apiBase);
  e.put("supports_tools", m.supportsTools).put("priority", m.priority);
  e.putOpt("connect_timeout_seconds", m.connectTimeoutSeconds);
  e.putOpt("first_token_timeout_seconds", m.firstTokenTimeoutSeconds);
  e.putOpt("read_idle_timeout_seconds", m.readIdleTimeoutSeconds);
  e.putOpt("total_timeout_seconds", m.totalTimeoutSeconds);
  // The test keeps empty text away from the parser, where it would come out as an explicit null
  // instead of a missing key.
  if (!m.extra.empty()) e.put("extra", rawValue(m.extra));
  e.put("enabled", m.enabled);
  e.put("created_at", timestampOrZero(m.createdAt)).put("updated_at", timestampOrZero(m.updatedAt));
  return e.done();
}

// A missing "fallback_id" says that there is no fallback; an id of 0 would be written as a number.
// The timestamps follow the same zero time rule as in ModelConfigInfo.
OJson toJSON(const ModelAssignmentInfo& a) {
  Encoder e;
  e.put("id", a.id).put("purpose", a.purpose).put("model_config_id", a.modelConfigID);
  e.putOpt("fallback_id", a.fallbackID).put("priority", a.priority);
  e.put("use_streaming", a.useStreaming).put("enabled", a.enabled);
  e.put("created_at", timestampOrZero(a.createdAt)).put("updated_at", timestampOrZero(a.updatedAt));
  return e.done();
}

// Null tells the receiver that an optional was not set, which a missing key would leave open. The
// two health check numbers are plain integers and have no such state: left alone, they go out as
// 0. The API key is copied in as plain text, so treat the returned object as confidential as the
// key itself.
OJson toJSON(const ChannelInput& c) {
  Encoder e;
  e.put("name", c.name).put("provider", c.provider).put("protocol", c.protocol);
  e.put("api_base", c.apiBase).put("api_key", c.apiKey);
  e.putOptOrNull("enabled", c.enabled).putOptOrNull("auto_health_enabled", c.autoHealthEnabled);
  e.put("health_check_interval_seconds", c.healthCheckIntervalSeconds);
  e.put("health_check_timeout_seconds", c.healthCheckTimeoutSeconds);
  e.putOptOrNull("connect_timeout_seconds", c.connectTimeoutSeconds);
  e.putOptOrNull("first_token_timeout_seconds", c.firstTokenTimeoutSeconds);
  e.putOptOrNull("read_idle_timeout_seconds", c.readIdleTimeoutSeconds);
  e.putOptOrNull("total_timeout_seconds", c.totalTimeoutSeconds);
  // The last argument of putTable is false here and true for the metadata of SkillInfo and the
  // data of SkillMutationResult, which are the tables left out when empty. A group list that is
  // absent becomes null, while one that is present but empty remains a list.
  e.putTable("extra", c.extra, false).putOptOrNull("group_ids", c.groupIDs);
  return e.done();
}

// The conditions keep the object small: a skill with just a name yields "name" and the two
// booleans. A new member needs its own emptiness test here to follow the same rule.
OJson toJSON(const SkillInfo& s) {
  Encoder e;
  e.put("name", s.name).putIf(!s.description.empty(), "description", s.description);
  e.putIf(!s.whenToUse.empty(), "when_to_use", s.whenToUse);
  e.putIf(!s.triggerKeywords.empty(), "trigger_keywords", s.triggerKeywords);
  e.putIf(!s.version.empty(), "version", s.version).putIf(!s.author.empty(), "author", s.author);
  e.putIf(!s.path.empty(), "path", s.path);
  // Both flags are written without a condition, so false is stated explicitly and does not depend
  // on a default at the reader.
  e.put("disable_model_invocation", s.disableModelInvocation).put("user_invocable", s.userInvocable);
  e.putIf(!s.allowedTools.empty(), "allowed_tools", s.allowedTools);
  e.putIf(!s.disallowedTools.empty(), "disallowed_tools", s.disallowedTools);
  e.putIf(!s.model.empty(), "model", s.model).putIf(!s.effort.empty(), "effort", s.effort);
  e.putIf(!s.context.empty(), "context", s.context).putIf(!s.agent.empty(), "agent", s.agent);
  e.putIf(!s.shell.empty(), "shell", s.shell).putIf(!s.paths.empty(), "paths", s.paths);
  e.putIf(!s.resourceFiles.empty(), "resource_files", s.resourceFiles);
  e.putIf(!s.requiredFiles.empty(), "required_files", s.requiredFiles);
  e.putIf(!s.usageLogic.empty(), "usage_logic", s.usageLogic).putTable("metadata", s.metadata, true);
  e.putIf(!s.license.empty(), "license", s.license);
  e.putIf(!s.compatibility.empty(), "compatibility", s.compatibility);
  e.putIf(!s.hash.empty(), "hash", s.hash).putIf(!s.loadedAt.empty(), "loaded_at", s.loadedAt);
  e.putIf(!s.source.empty(), "source", s.source).putIf(!s.status.empty(), "status", s.status);
  e.putIf(!s.loadError.empty(), "load_error", s.loadError);
  return e.done();
}

// "available" and the nested skill are independent here; a record can say it is available and
// still carry no details.
OJson toJSON(const ActiveSkill& s) {
  Encoder e;
  e.put("name", s.name).put("available", s.available);
  // The test guards the dereference and also leaves the key out rather than writing null.
  if (s.skill) e.put("skill", toJSON(*s.skill));
  return e.done();
}

// Success and error are not tied together: an error text is written whenever it is set, whatever
// "success" says. A token hint of 0 counts as present and is written.
OJson toJSON(const SkillMutationResult& r) {
  Encoder e;
  e.put("success", r.success).putIf(!r.output.empty(), "output", r.output);
  e.putTable("data", r.data, true).putIf(!r.error.empty(), "error", r.error);
  e.putOpt("token_hint", r.tokenHint);
  return e.done();
}

// The timestamps are read as ordinary strings, so their format is not checked, unlike those of
// ModelConfigInfo.
base::Error fromJSON(const Json& j, PluginStorageEntry& en) {
  Decoder d(j, "PluginStorageEntry");
  d.str("namespace", en.ns);
  d.str("key", en.key);
  d.any("value", en.value);
  d.str("created_at", en.createdAt);
  d.str("updated_at", en.updatedAt);
  return d.err();
}

// The encoder drops absent optionals and empty timestamps, so an object without those keys is
// normal input. The timestamps are plain strings here too, with no format check.
base::Error fromJSON(const Json& j, ChainState& s) {
  Decoder d(j, "ChainState");
  d.str("id", s.id);
  d.optStr("parent_chain_id", s.parentChainID);
  d.boolean("is_main", s.isMain);
  d.str("status", s.status);
  d.optStr("purpose", s.purpose);
  d.optStr("alias", s.alias);
  d.i64("node_count", s.nodeCount);
  d.i64("last_sequence", s.lastSequence);
  d.i64("next_sequence", s.nextSequence);
  d.str("created_at", s.createdAt);
  d.str("updated_at", s.updatedAt);
  return d.err();
}

base::Error fromJSON(const Json& j, RoutingEntry& r) {
  Decoder d(j, "RoutingEntry");
  d.str("routing_key", r.routingKey);
  d.str("chain_id", r.chainID);
  return d.err();
}

base::Error fromJSON(const Json& j, RoutingBindResult& r) {
  Decoder d(j, "RoutingBindResult");
  d.str("routing_key", r.routingKey);
  d.str("chain_id", r.chainID);
  d.boolean("bound", r.bound);
  d.boolean("replaced", r.replaced);
  d.optStr("previous_chain_id", r.previousChainID);
  return d.err();
}

// The matching encoder writes an absent parent or purpose as null, whereas ChainState drops such
// keys; the same optStr call reads them in both records.
base::Error fromJSON(const Json& j, RoutingResolveResult& r) {
  Decoder d(j, "RoutingResolveResult");
  d.str("routing_key", r.routingKey);
  d.str("chain_id", r.chainID);
  d.optStr("parent_chain_id", r.parentChainID);
  d.optStr("purpose", r.purpose);
  d.str("status", r.status);
  d.boolean("found", r.found);
  return d.err();
}

// An object without "chain_id" or "mismatch" is ordinary, since the encoder drops the first when
// empty and the second when false.
base::Error fromJSON(const Json& j, RoutingUnbindResult& r) {
  Decoder d(j, "RoutingUnbindResult");
  d.str("routing_key", r.routingKey);
  d.str("chain_id", r.chainID);
  d.boolean("found", r.found);
  d.boolean("unbound", r.unbound);
  d.boolean("mismatch", r.mismatch);
  return d.err();
}

// The reader has to match the field's type: ids are uint64_t and use u64, while counts are int64_t
// and use i64. Changing a field's type means changing this call as well.
base::Error fromJSON(const Json& j, LLMChannelView& v) {
  Decoder d(j, "LLMChannelView");
  d.u64("id", v.id);
  d.str("name", v.name);
  d.str("provider", v.provider);
  d.str("protocol", v.protocol);
  d.str("api_base", v.apiBase);
  d.boolean("enabled", v.enabled);
  d.i64("model_count", v.modelCount);
  d.optStr("state", v.state);
  return d.err();
}

base::Error fromJSON(const Json& j, LLMModelView& v) {
  Decoder d(j, "LLMModelView");
  d.u64("id", v.id);
  d.u64("channel_id", v.channelID);
  d.str("channel_name", v.channelName);
  d.str("model_key", v.modelKey);
  d.str("display_name", v.displayName);
  d.str("upstream_model_id", v.upstreamModelID);
  d.boolean("supports_tools", v.supportsTools);
  d.boolean("enabled", v.enabled);
  d.optStr("state", v.state);
  return d.err();
}

// The ids use the optional reader, so a missing id stays distinct from an id of 0. As in the
// encoder, no check ties them to target_type.
base::Error fromJSON(const Json& j, LLMRouteCandidate& c) {
  Decoder d(j, "LLMRouteCandidate");
  d.i64("position", c.position);
  d.str("target_type", c.targetType);
  d.optU64("group_id", c.groupID);
  d.optU64("channel_id", c.channelID);
  d.optU64("channel_model_id", c.channelModelID);
  d.str("model_key", c.modelKey);
  d.boolean("enabled", c.enabled);
  return d.err();
}

base::Error fromJSON(const Json& j, LLMRouteView& v) {
  Decoder d(j, "LLMRouteView");
  d.str("purpose", v.purpose);
  d.boolean("enabled", v.enabled);
  d.boolean("use_streaming", v.useStreaming);
  d.i64("max_attempts", v.maxAttempts);
  d.f64("total_budget_seconds", v.totalBudgetSeconds);
  // Each element goes to the LLMRouteCandidate overload, and its error is handed back to this
  // decoder, so a bad candidate surfaces through d.err() below.
  decodeRecordList(d, "candidates", v.candidates);
  return d.err();
}

base::Error fromJSON(const Json& j, ModelConfigInfo& m) {
  Decoder d(j, "ModelConfigInfo");
  d.u64("id", m.id);
  d.str("provider", m.provider);
  d.str("model_id", m.modelID);
  d.str("api_base", m.apiBase);
  d.boolean("supports_tools", m.supportsTools);
  d.i64("priority", m.priority);
  d.optF64("connect_timeout_seconds", m.connectTimeoutSeconds);
  d.optF64("first_token_timeout_seconds", m.firstTokenTimeoutSeconds);
  d.optF64("read_idle_timeout_seconds", m.readIdleTimeoutSeconds);
  d.optF64("total_timeout_seconds", m.totalTimeoutSeconds);
  // This is the reverse of rawValue: the field holds JSON text, not a parsed value, so an object
  // under "extra" is stored as its text and parsed again when encoded.
  d.rawText("extra", m.extra);
  d.boolean("enabled", m.enabled);
  // This reader is stricter than str: by the header's rule a timestamp must be RFC 3339 text or
  // null, so free text that ChainState would accept is an error here.
  d.timestamp("created_at", m.createdAt);
  d.timestamp("updated_at", m.updatedAt);
  return d.err();
}

base::Error fromJSON(const Json& j, ModelAssignmentInfo& a) {
  Decoder d(j, "ModelAssignmentInfo");
  d.u64("id", a.id);
  d.str("purpose", a.purpose);
  d.u64("model_config_id", a.modelConfigID);
  d.optU64("fallback_id", a.fallbackID);
  d.i64("priority", a.priority);
  d.boolean("use_streaming", a.useStreaming);
  d.boolean("enabled", a.enabled);
  d.timestamp("created_at", a.createdAt);
  d.timestamp("updated_at", a.updatedAt);
  return d.err();
}

// The optional readers preserve the difference between false or 0 and not set, which the encoder
// writes back as null. The health check numbers have no such difference.
base::Error fromJSON(const Json& j, ChannelInput& c) {
  Decoder d(j, "ChannelInput");
  d.str("name", c.name);
  d.str("provider", c.provider);
  d.str("protocol", c.protocol);
  d.str("api_base", c.apiBase);
  d.str("api_key", c.apiKey);
  d.optBool("enabled", c.enabled);
  d.optBool("auto_health_enabled", c.autoHealthEnabled);
  d.i64("health_check_interval_seconds", c.healthCheckIntervalSeconds);
  d.i64("health_check_timeout_seconds", c.healthCheckTimeoutSeconds);
  d.optF64("connect_timeout_seconds", c.connectTimeoutSeconds);
  d.optF64("first_token_timeout_seconds", c.firstTokenTimeoutSeconds);
  d.optF64("read_idle_timeout_seconds", c.readIdleTimeoutSeconds);
  d.optF64("total_timeout_seconds", c.totalTimeoutSeconds);
  d.table("extra", c.extra);
  // An optional list has two empty forms, absent and present without elements; keeping them apart
  // lets each be written back as it came.
  d.optU64List("group_ids", c.groupIDs);
  return d.err();
}

// Since the encoder drops nearly all empty members, a short object with just a name and the two
// flags is complete input. "loaded_at" is read as plain text without a timestamp check.
base::Error fromJSON(const Json& j, SkillInfo& s) {
  Decoder d(j, "SkillInfo");
  d.str("name", s.name);
  d.str("description", s.description);
  d.str("when_to_use", s.whenToUse);
  d.strList("trigger_keywords", s.triggerKeywords);
  d.str("version", s.version);
  d.str("author", s.author);
  d.str("path", s.path);
  d.boolean("disable_model_invocation", s.disableModelInvocation);
  d.boolean("user_invocable", s.userInvocable);
  d.strList("allowed_tools", s.allowedTools);
  d.strList("disallowed_tools", s.disallowedTools);
  d.str("model", s.model);
  d.str("effort", s.effort);
  d.str("context", s.context);
  d.str("agent", s.agent);
  d.str("shell", s.shell);
  d.strList("paths", s.paths);
  d.strList("resource_files", s.resourceFiles);
  d.strList("required_files", s.requiredFiles);
  d.strList("usage_logic", s.usageLogic);
  d.table("metadata", s.metadata);
  d.str("license", s.license);
  d.str("compatibility", s.compatibility);
  d.str("hash", s.hash);
  d.str("loaded_at", s.loadedAt);
  d.str("source", s.source);
  d.str("status", s.status);
  d.str("load_error", s.loadError);
  return d.err();
}

base::Error fromJSON(const Json& j, ActiveSkill& s) {
  Decoder d(j, "ActiveSkill");
  d.str("name", s.name);
  d.boolean("available", s.available);
  // The nested skill is built in a temporary and moved in after it decoded without error, so a
  // failure never leaves a half filled skill. A missing or null key leaves the optional untouched.
  decodeOptRecord(d, "skill", s.skill);
  return d.err();
}

base::Error fromJSON(const Json& j, SkillMutationResult& r) {
  Decoder d(j, "SkillMutationResult");
  d.boolean("success", r.success);
  d.str("output", r.output);
  d.table("data", r.data);
  d.str("error", r.error);
  d.optI64("token_hint", r.tokenHint);
  return d.err();
}

// A lookup that finds nothing can arrive as {"found":false}, which leaves the entry empty. The two
// members are not compared with each other, so test the optional itself before using the entry.
base::Error fromJSON(const Json& j, StorageGetResult& r) {
  Decoder d(j, "StorageGetResult");
  decodeOptRecord(d, "entry", r.entry);
  d.boolean("found", r.found);
  return d.err();
}

}  // namespace pluginsdk
