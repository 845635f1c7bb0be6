// Records exchanged with the host on requests and events, with their JSON
// forms (declared member order; "left out when empty" where marked).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pluginsdk/codec.h"

namespace pluginsdk {

struct ToolParam {
  std::string name, type, description;
  bool required = false;
  std::vector<std::string> enumValues;  // "enum", left out when empty
  Json defaultValue;                    // "default", left out when null
  Json items;                           // left out when empty
  Json properties;                      // left out when empty
};

struct ToolDef {
  std::string name, description;
  std::vector<ToolParam> parameters;
  std::optional<std::string> parallelGroup;
  bool interruptible = false, internal = false, cleanupSupported = false;
};

// A fresh record already reads as a failure: SDK::handleToolExecute only fills `error` when the
// plugin gives no result, and `success` stays false.
struct ToolResult {
  bool success = false;
  std::string output;
  Json data;  // table
  std::string error;
  // Unset is kept apart from 0, so a tool that gives no hint can be told from one that hints zero.
  std::optional<int64_t> tokenHint;
  int64_t contextVisibleChars = 0;
};

struct HookDefinition {
  std::string id, type, toolName;
  bool async = false;
  int64_t priority = 0;
  double timeoutSeconds = 0;
  std::string onTimeout, onError;
};

struct HookEvent {
  std::string name, phase;
  Json payload;
  std::string chainID, traceID;
  std::string time;  // RFC 3339
};

// `decision` may be left empty by the plugin: SDK::handleHookExecute turns that into "allow"
// before the record is encoded.
struct HookDecision {
  std::string decision, reason;
  Json modify, metadata;
};

struct TransmissionTarget {
  std::string platform;
  std::optional<std::string> platformUserID, platformChatID;
};

struct UnifiedMessage {
  std::vector<Json> parts;  // tables
  Json metadata;            // table
};

// `error` is optional here, unlike the plain string in ToolResult, so "no error given" and "an
// empty error text" are two states; SDK::handleTransmissionSend fills it only in the first.
struct SendResult {
  bool success = false;
  std::optional<std::string> platformMessageID, error;
};

struct RuntimeEvent {
  std::string type;
  Json data;  // table
  std::string source, eventID, timestamp;
};

struct HelloRequest {
  std::string pluginID, name, version;
  int64_t protocolVersion = 0;
  std::string transport;
  std::vector<std::string> capsWanted, capsProvides;
};

// decodePayload leaves this record untouched on a null payload, so these defaults are then what
// the hello sees: version 0 and no granted capabilities.
struct HelloResponse {
  int64_t protocolVersion = 0;
  std::string serverVersion, serverTime;
  std::vector<std::string> capsGranted;
  int64_t heartbeatInterval = 0, maxFrameBytes = 0;
};

OJson toJSON(const ToolParam& p);
OJson toJSON(const ToolDef& d);
OJson toJSON(const ToolResult& r);
OJson toJSON(const HookDefinition& h);
OJson toJSON(const HookEvent& e);
OJson toJSON(const HookDecision& d);
OJson toJSON(const TransmissionTarget& t);
OJson toJSON(const UnifiedMessage& m);
OJson toJSON(const SendResult& r);
OJson toJSON(const RuntimeEvent& e);
OJson toJSON(const HelloRequest& h);
OJson toJSON(const HelloResponse& h);

// The overloads differ in the target type, which lets decodePayload and the Decoder::record
// callbacks pick the right one. The target is passed in by reference, and the returned error tells
// whether it can be used.
base::Error fromJSON(const Json& j, ToolResult& r);
base::Error fromJSON(const Json& j, HookEvent& e);
base::Error fromJSON(const Json& j, TransmissionTarget& t);
base::Error fromJSON(const Json& j, UnifiedMessage& m);
base::Error fromJSON(const Json& j, SendResult& r);
base::Error fromJSON(const Json& j, RuntimeEvent& e);
base::Error fromJSON(const Json& j, HelloRequest& h);
base::Error fromJSON(const Json& j, HelloResponse& h);

template <class T>
OJson toJSONList(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector encode as [] and not as null; elements
  // keep the order of the vector.
  OJson a = OJson::array();
  for (const auto& it : items) a.push_back(toJSON(it));
  return a;
}

}  // namespace pluginsdk
