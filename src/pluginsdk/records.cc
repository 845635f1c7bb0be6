/*
 * Maps the SDK's records to and from JSON, with one toJSON() or fromJSON() overload per record and
 * direction. Writers chain Encoder calls, whose order is the member order of the output, and
 * choose for each member whether an empty value is written or left out. Readers hand each field to
 * a Decoder and return its first error, at which point the record may be partly filled. The key
 * strings are repeated in both directions, so a renamed key must be changed on both sides.
 */
#include "pluginsdk/records.h"

namespace pluginsdk {
namespace {



}  // namespace

OJson toJSON(const ToolParam& p) {
  Encoder e;
  e.put("name", p.name).put("type", p.type).put("description", p.description).put("required", p.required);
  e.putIf(!p.enumValues.empty(), "enum", p.enumValues);
  // Only null means "no default": false, 0, "" and {} are real defaults and are written. The
  // tables below differ, since an empty {} is left out there.
  if (!p.defaultValue.is_null()) e.put("default", toOrdered(p.defaultValue));
  e.putTable("items", p.items, true).putTable("properties", p.properties, true);
  return e.done();
}

OJson toJSON(const ToolDef& d) {
  Encoder e;
  e.put("name", d.name).put("description", d.description);
  e.putIf(!d.parameters.empty(), "parameters", toJSONList(d.parameters));
  // putIf() evaluates its value even when the condition is false, so value_or() is needed to avoid
  // dereferencing an absent group. Absent and empty groups are both left out.
  e.putIf(d.parallelGroup && !d.parallelGroup->empty(), "parallel_group", d.parallelGroup.value_or(""));
  // A false flag is left out, not written as false.
  e.putIf(d.interruptible, "interruptible", true).putIf(d.internal, "internal", true);
  e.putIf(d.cleanupSupported, "cleanup_supported", true);
  return e.done();
}

OJson toJSON(const ToolResult& r) {
  Encoder e;
  e.put("success", r.success).putIf(!r.output.empty(), "output", r.output);
  e.putTable("data", r.data, true).putIf(!r.error.empty(), "error", r.error);
  // An optional shows whether it was set: a token hint of 0 is written and an unset one is not.
  // The plain number below cannot tell the two apart, so 0 is left out.
  e.putOpt("token_hint", r.tokenHint);
  e.putIf(r.contextVisibleChars != 0, "context_visible_chars", r.contextVisibleChars);
  return e.done();
}

OJson toJSON(const HookDefinition& h) {
  Encoder e;
  // These three are written even when empty, while the members below appear only when they differ
  // from zero, false or "".
  e.put("id", h.id).put("type", h.type).put("tool_name", h.toolName);
  e.putIf(h.async, "async", true).putIf(h.priority != 0, "priority", h.priority);
  e.putIf(h.timeoutSeconds != 0, "timeout_seconds", h.timeoutSeconds);
  e.putIf(!h.onTimeout.empty(), "on_timeout", h.onTimeout).putIf(!h.onError.empty(), "on_error", h.onError);
  return e.done();
}

OJson toJSON(const HookEvent& ev) {
  Encoder e;
  e.put("name", ev.name).put("phase", ev.phase).putTable("payload", ev.payload, true);
  e.putIf(!ev.chainID.empty(), "chain_id", ev.chainID).putIf(!ev.traceID.empty(), "trace_id", ev.traceID);
  // The member is written in any case, and an empty time becomes a well-formed timestamp in year
  // 1. An event sent and read back therefore carries this text where it had "".
  e.put("time", ev.time.empty() ? std::string("0001-01-01T00:00:00Z") : ev.time);
  return e.done();
}

OJson toJSON(const HookDecision& d) {
  Encoder e;
  e.put("decision", d.decision).putIf(!d.reason.empty(), "reason", d.reason);
  e.putTable("modify", d.modify, true).putTable("metadata", d.metadata, true);
  return e.done();
}

OJson toJSON(const TransmissionTarget& t) {
  Encoder e;
  e.put("platform", t.platform).putOpt("platform_user_id", t.platformUserID);
  e.putOpt("platform_chat_id", t.platformChatID);
  return e.done();
}

OJson toJSON(const UnifiedMessage& m) {
  // Starts as an array, so a message without parts is written with [] and not null.
  OJson parts = OJson::array();
  for (const auto& p : m.parts) parts.push_back(toOrdered(p));
  Encoder e;
  e.put("parts", parts).putTable("metadata", m.metadata, true);
  return e.done();
}

OJson toJSON(const SendResult& r) {
  Encoder e;
  // Unlike the error text of ToolResult, an error that is set but empty is still written as "";
  // only an unset one is left out.
  e.put("success", r.success).putOpt("platform_message_id", r.platformMessageID).putOpt("error", r.error);
  return e.done();
}

OJson toJSON(const RuntimeEvent& ev) {
  Encoder e;
  e.put("type", ev.type).putTable("data", ev.data, true);
  e.putIf(!ev.source.empty(), "source", ev.source).putIf(!ev.eventID.empty(), "event_id", ev.eventID);
  e.putIf(!ev.timestamp.empty(), "timestamp", ev.timestamp);
  return e.done();
}

OJson toJSON(const HelloRequest& h) {
  // Only the plugin id is certain to appear; a protocol version of 0 counts as unset.
  Encoder e;
  e.put("plugin_id", h.pluginID).putIf(!h.name.empty(), "name", h.name);
  e.putIf(!h.version.empty(), "version", h.version);
  e.putIf(h.protocolVersion != 0, "protocol_version", h.protocolVersion);
  e.putIf(!h.transport.empty(), "transport", h.transport);
  e.putIf(!h.capsWanted.empty(), "caps_want", h.capsWanted);
  e.putIf(!h.capsProvides.empty(), "caps_provides", h.capsProvides);
  return e.done();
}

OJson toJSON(const HelloResponse& h) {
  Encoder e;
  // The reply writes each member even when zero or empty, so no granted capabilities show up as
  // [].
  e.put("protocol_version", h.protocolVersion).put("server_version", h.serverVersion);
  e.put("server_time", h.serverTime).put("caps_granted", h.capsGranted);
  e.put("heartbeat_interval", h.heartbeatInterval).put("max_frame_bytes", h.maxFrameBytes);
  return e.done();
}

// Members missing from the JSON leave r as the caller passed it, so pass a fresh record to avoid
// mixing old and new values. This holds for the other readers too.
base::Error fromJSON(const Json& j, ToolResult& r) {
  Decoder d(j, "ToolResult");
  d.boolean("success", r.success);
  d.str("output", r.output);
  d.table("data", r.data);
  d.str("error", r.error);
  d.optI64("token_hint", r.tokenHint);
  d.i64("context_visible_chars", r.contextVisibleChars);
  return d.err();
}

base::Error fromJSON(const Json& j, HookEvent& ev) {
  Decoder d(j, "HookEvent");
  d.str("name", ev.name);
  d.str("phase", ev.phase);
  d.table("payload", ev.payload);
  d.str("chain_id", ev.chainID);
  d.str("trace_id", ev.traceID);
  // Text that is not an RFC 3339 time fails the whole record; a missing or null time leaves the
  // field alone.
  d.timestamp("time", ev.time);
  return d.err();
}

base::Error fromJSON(const Json& j, TransmissionTarget& t) {
  Decoder d(j, "TransmissionTarget");
  d.str("platform", t.platform);
  // Kept optional so that an id sent as "" stays distinct from one that was not sent.
  d.optStr("platform_user_id", t.platformUserID);
  d.optStr("platform_chat_id", t.platformChatID);
  return d.err();
}

base::Error fromJSON(const Json& j, UnifiedMessage& m) {
  Decoder d(j, "UnifiedMessage");
  // list() hands each element over with a fresh Json and appends it on success, so parts already
  // in m stay in front.
  d.list("parts", m.parts, [](const Json& el, Json& out) -> base::Error {
    if (!el.is_object() && !el.is_null()) {
      // list() passes this error on unchanged, so the text has to name the field itself.
      return base::Error("json: cannot unmarshal " + std::string(el.type_name()) +
                         " into field UnifiedMessage.parts of type map[string]any");
    }
    // A null part is accepted and keeps its place in the list as null.
    out = el.is_null() ? Json() : el;
    return {};
  });
  d.table("metadata", m.metadata);
  return d.err();
}

base::Error fromJSON(const Json& j, SendResult& r) {
  Decoder d(j, "SendResult");
  d.boolean("success", r.success);
  d.optStr("platform_message_id", r.platformMessageID);
  d.optStr("error", r.error);
  return d.err();
}

base::Error fromJSON(const Json& j, RuntimeEvent& ev) {
  Decoder d(j, "RuntimeEvent");
  d.str("type", ev.type);
  d.table("data", ev.data);
  d.str("source", ev.source);
  d.str("event_id", ev.eventID);
  // Taken as plain text, unlike the time of HookEvent: an odd timestamp does not cost the event.
  d.str("timestamp", ev.timestamp);
  return d.err();
}

base::Error fromJSON(const Json& j, HelloRequest& h) {
  Decoder d(j, "HelloRequest");
  d.str("plugin_id", h.pluginID);
  d.str("name", h.name);
  d.str("version", h.version);
  d.i64("protocol_version", h.protocolVersion);
  d.str("transport", h.transport);
  // One element that is not a string fails the whole request, while a missing list is no error.
  d.strList("caps_want", h.capsWanted);
  d.strList("caps_provides", h.capsProvides);
  return d.err();
}

base::Error fromJSON(const Json& j, HelloResponse& h) {
  Decoder d(j, "HelloResponse");
  // The three numbers also accept whole floats, so 30.0 is read as 30 and 30.5 is an error.
  d.i64("protocol_version", h.protocolVersion);
  d.str("server_version", h.serverVersion);
  d.str("server_time", h.serverTime);
  d.strList("caps_granted", h.capsGranted);
  d.i64("heartbeat_interval", h.heartbeatInterval);
  d.i64("max_frame_bytes", h.maxFrameBytes);
  return d.err();
}

}  // namespace pluginsdk
