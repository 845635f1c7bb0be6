// Envelope records of the bus and their JSON codec.
//
// An envelope is one JSON object per frame. Members are written in a fixed
// order; "flags" and "meta" are always written (as {} when empty), "result"
// and "params" only when present. Decoding rejects members of the wrong type
// and a meta "deadline" that is not an RFC 3339 timestamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace pluginbus {

using base::Json;

// Envelope kinds, compared byte for byte.
inline constexpr std::string_view kRequest = "REQUEST";
inline constexpr std::string_view kResponse = "RESPONSE";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kEvent = "EVENT";
inline constexpr std::string_view kCancel = "CANCEL";
inline constexpr std::string_view kAck = "ACK";

struct Flags {
  bool oneWay = false;
  bool needsAck = false;
  bool compress = false;
  bool urgent = false;
};

struct Meta {
  std::string pluginID;
  std::string traceID;
  uint64_t seq = 0;
  std::optional<std::string> deadline;  // RFC 3339 text, validated on decode
  std::vector<std::string> caps;
  std::string idemKey;
};

struct EnvelopeErrorPayload {
  std::string code;
  std::string message;
  bool retryable = false;
  Json details;  // object or null; left out when empty
};

struct Envelope {
  std::string jsonrpc;
  std::string id;
  std::string replyTo;
  std::string kind;
  std::string method;
  std::optional<Json> result;  // a JSON null counts as absent
  // Encoded JSON written in place of `result` when not empty (records with a
  // fixed member order are encoded straight to text). Never set by decoding.
  std::string resultText;
  // The result is the host's own data handed back as it came (its
  // configuration, token included): the frame writer leaves this one value
  // out of the redaction of registered secrets that the rest of the frame
  // gets. Honoured on a RESPONSE only; never set by decoding.
  bool verbatimResult = false;
  std::optional<EnvelopeErrorPayload> error;
  std::optional<Json> params;  // a JSON null counts as absent
  std::string paramsText;      // as resultText, for "params"
  Flags flags;
  Meta meta;
};

// Where in an encoding a value lies: offsets [begin, end) into the output;
// empty when there is no such value.
struct TextSpan {
  size_t begin = 0, end = 0;
  bool empty() const { return begin == end; }
};

// Appends the JSON text of `env` to `out`. Where `out` would grow past
// `limit` bytes, the JSON values stop being written: the text is then cut
// short (and longer than `limit`), so that a record too large for any frame
// costs no more memory than a frame. Returns the span of the result value
// when `env` is a RESPONSE with verbatimResult set (else an empty span).
TextSpan encodeEnvelope(const Envelope& env, std::string& out, size_t limit = std::string::npos);
std::string encodeEnvelope(const Envelope& env);

// Deepest nesting of arrays and objects, the envelope object included, that
// decodeEnvelope accepts.
inline constexpr size_t kMaxNestingDepth = base::kMaxJSONDepth;

// Decodes one envelope from JSON text; the error carries the reason. Text
// nested deeper than kMaxNestingDepth is refused; invalid UTF-8, lone
// surrogate escapes and numbers out of range are repaired (see
// base::parseJSONLenient), so only text that is not JSON fails to parse.
base::Result<Envelope> decodeEnvelope(std::string_view text);

// The top-level "kind" and "id" of an envelope text that may not decode (too
// deep, cut short, wrong member types): read without building a tree, so a
// request among such frames can still be answered. Members that are not
// found, or are not strings, stay empty.
struct EnvelopeHeader {
  std::string kind;
  std::string id;
};
EnvelopeHeader peekEnvelopeHeader(std::string_view text);

// For an answer text that does not decode: the text of its top-level
// "error" member when that member is present and is not an error object of
// the expected shape (a string as it is, any other value as compact JSON);
// nullopt when the text does not parse, or the member is absent, null or a
// well-formed error object.
std::optional<std::string> oddErrorText(std::string_view text);

// Appends `s` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace pluginbus
