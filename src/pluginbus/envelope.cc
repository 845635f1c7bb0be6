/*
 * Turns envelopes into JSON text and back. Encoding appends the members by hand to the caller's
 * string, so a large value goes straight into the frame and stops growing it once the limit is
 * passed. Decoding parses the text into a tree and moves the members out of it, checking the types
 * of those it reads; the first wrong type fails the whole envelope. For text that does not decode,
 * peekEnvelopeHeader scans for the kind and id without parsing, and oddErrorText recovers an error
 * member of an unexpected shape.
 */
#include "pluginbus/envelope.h"

#include <algorithm>

#include "base/timefmt.h"
#include "base/utf8.h"

namespace pluginbus {
namespace {

using base::Error;

// The key is written unescaped, so it must hold nothing that JSON would need escaped.
void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Leaves a trailing comma, so another member must always follow before the object is closed.
void appendStringMember(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  appendJSONString(out, value);
  out += ',';
}

void appendFlags(std::string& out, const Flags& f) {
  out += '{';
  // Any growth past this mark means a flag was already written and a comma is due. With needsAck
  // and urgent set the result is {"needs_ack":true,"urgent":true}; with none set it is {}.
  size_t start = out.size();
  auto flag = [&](std::string_view key, bool on) {
    if (!on) return;
    if (out.size() > start) out += ',';
    appendKey(out, key);
    out += "true";
  };
  flag("one_way", f.oneWay);
  flag("needs_ack", f.needsAck);
  flag("compress", f.compress);
  flag("urgent", f.urgent);
  out += '}';
}

// Empty strings, a zero seq and an empty caps list are left out, so the reader cannot tell them
// from absent members.
void appendMeta(std::string& out, const Meta& m) {
  out += '{';
  size_t start = out.size();
  auto sep = [&] {
    if (out.size() > start) out += ',';
  };
  auto str = [&](std::string_view key, std::string_view v) {
    if (v.empty()) return;
    sep();
    appendKey(out, key);
    appendJSONString(out, v);
  };
  str("plugin_id", m.pluginID);
  str("trace_id", m.traceID);
  if (m.seq != 0) {
    sep();
    appendKey(out, "seq");
    out += std::to_string(m.seq);
  }
  if (m.deadline) str("deadline", *m.deadline);
  if (!m.caps.empty()) {
    sep();
    appendKey(out, "caps");
    out += '[';
    for (size_t i = 0; i < m.caps.size(); ++i) {
      if (i) out += ',';
      appendJSONString(out, m.caps[i]);
    }
    out += ']';
  }
  str("idem_key", m.idemKey);
  out += '}';
}

// Writes a value's JSON text straight into the frame, and nothing more once
// the frame is past its limit.
class BoundedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  BoundedOutput(std::string& out, size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    // This check must come first: it keeps the subtraction below from wrapping around when the
    // string is already longer than the limit.
    if (out_.size() > limit_) return;
    // Lets the text run one byte past the limit, so that a size above the limit shows the value
    // was cut. With limit 10, size 8 and 5 bytes to write, 3 are appended and the size ends at 11.
    n = std::min(n, limit_ + 1 - out_.size());
    // Grown by doubling, but never past the limit: a string doubled past
    // it would cost twice the frame.
    if (out_.size() + n > out_.capacity()) {
      // With capacity 100, limit 150, size 90 and 20 bytes to add, doubling would give 200 and the
      // cap makes it 151. The cap is still enough room, because n was already cut to fit it.
      out_.reserve(std::min(std::max(out_.capacity() * 2, out_.size() + n), limit_ + 1));
    }
    out_.append(s, n);
  }

 private:
  std::string& out_;
  size_t limit_;
};

void appendValue(std::string& out, const Json& v, size_t limit) {
  if (out.size() > limit) return;
  // Output is compact, keeps non-ASCII characters as they are, and replaces invalid UTF-8 instead
  // of throwing.
  nlohmann::detail::serializer<Json> s(std::make_shared<BoundedOutput>(out, limit), ' ',
                                       Json::error_handler_t::replace);
  s.dump(v, false, false, 0);
}

// Typed member readers: a null member leaves the target untouched; a member
// of another type is an error.
std::optional<Error> typeError(std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal member \"" + std::string(key) + "\": want " + std::string(want));
}

// Moves the string out of the tree, so a member can be read only once. An absent key counts as
// null.
std::optional<Error> readString(Json& obj, std::string_view key, std::string& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return typeError(key, "string");
  dst = std::move(it->get_ref<std::string&>());
  return std::nullopt;
}

std::optional<Error> readBool(Json& obj, std::string_view key, bool& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return typeError(key, "bool");
  dst = it->get<bool>();
  return std::nullopt;
}

std::optional<Error> readFlags(Json& j, Flags& f) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return typeError("flags", "object");
  for (auto [key, dst] : {std::pair{"one_way", &f.oneWay}, {"needs_ack", &f.needsAck},
                          {"compress", &f.compress}, {"urgent", &f.urgent}}) {
    if (auto e = readBool(j, key, *dst)) return e;
  }
  return std::nullopt;
}

std::optional<Error> readMeta(Json& j, Meta& m) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return typeError("meta", "object");
  for (auto [key, dst] : {std::pair{"plugin_id", &m.pluginID}, {"trace_id", &m.traceID},
                          {"idem_key", &m.idemKey}}) {
    if (auto e = readString(j, key, *dst)) return e;
  }
  if (auto it = j.find("seq"); it != j.end() && !it->is_null()) {
    // A number stored as signed is accepted when it is not negative; -1, 1.5 and "3" are all
    // errors.
    if (!it->is_number_unsigned()) {
      if (it->is_number_integer() && it->get<int64_t>() >= 0) {
        m.seq = static_cast<uint64_t>(it->get<int64_t>());
      } else {
        return typeError("seq", "uint64");
      }
    } else {
      m.seq = it->get<uint64_t>();
    }
  }
  if (auto it = j.find("deadline"); it != j.end() && !it->is_null()) {
    // The time is only checked here; the envelope keeps the original text, so encoding it again
    // writes the same characters.
    if (!it->is_string() || !base::parseRFC3339(it->get_ref<const std::string&>(), nullptr)) {
      return Error("parsing time as RFC 3339 failed (deadline)");
    }
    m.deadline = it->get<std::string>();
  }
  if (auto it = j.find("caps"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return typeError("caps", "[]string");
    for (auto& c : *it) {
      // Unlike a null member, a null element inside the list is an error.
      if (!c.is_string()) return typeError("caps", "string");
      m.caps.push_back(std::move(c.get_ref<std::string&>()));
    }
  }
  return std::nullopt;
}

// Fills a local payload and assigns dst only at the end, so a failure leaves dst as it was. A null
// error counts as none.
std::optional<Error> readErrorPayload(Json& j, std::optional<EnvelopeErrorPayload>& dst) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return typeError("error", "object");
  EnvelopeErrorPayload p;
  if (auto e = readString(j, "code", p.code)) return e;
  if (auto e = readString(j, "message", p.message)) return e;
  if (auto e = readBool(j, "retryable", p.retryable)) return e;
  if (auto it = j.find("details"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return typeError("details", "object");
    p.details = std::move(*it);
  }
  dst = std::move(p);
  return std::nullopt;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t run = i;
    // Fast path: copy plain ASCII in one go.
    while (run < n) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    // The plain run may have reached the end, where there is no byte left to examine.
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, or U+FFFD for a byte that starts none.
    size_t len = base::decodeRune(s, i).len;
    // A length of zero marks a bad byte. Skipping just that one keeps the loop moving and loses no
    // valid text after it: the bytes a, 0xFF, b give a, U+FFFD, b.
    if (len != 0) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  out += '"';
}

// Appends to out without clearing it, and the returned span counts from the start of out. Each
// optional member ends with a comma, which is valid only because flags and meta are always written
// last. The limit cuts only values serialized from a tree; strings and ready-made text are
// appended whole, so out can end up well past it.
TextSpan encodeEnvelope(const Envelope& env, std::string& out, size_t limit) {
  TextSpan verbatim;
  out += '{';
  appendStringMember(out, "jsonrpc", env.jsonrpc);
  if (!env.id.empty()) appendStringMember(out, "id", env.id);
  if (!env.replyTo.empty()) appendStringMember(out, "reply_to", env.replyTo);
  appendStringMember(out, "kind", env.kind);
  if (!env.method.empty()) appendStringMember(out, "method", env.method);
  bool hasResult = !env.resultText.empty() || (env.result && !env.result->is_null());
  if (hasResult) {
    appendKey(out, "result");
    size_t begin = out.size();
    // Ready-made text wins over the tree and is copied unchecked, so it must already be one valid
    // JSON value. The same holds for params below.
    if (!env.resultText.empty()) {
      out += env.resultText;
    } else {
      appendValue(out, *env.result, limit);
    }
    // The span covers the value without its key or comma. Offsets are used because later appends
    // may move the string's buffer.
    if (env.verbatimResult && env.kind == kResponse) verbatim = {begin, out.size()};
    out += ',';
  }
  if (env.error) {
    appendKey(out, "error");
    out += '{';
    appendStringMember(out, "code", env.error->code);
    appendStringMember(out, "message", env.error->message);
    appendKey(out, "retryable");
    out += env.error->retryable ? "true" : "false";
    if (env.error->details.is_object() && !env.error->details.empty()) {
      out += ',';
      appendKey(out, "details");
      appendValue(out, env.error->details, limit);
    }
    out += "},";
  }
  if (!env.paramsText.empty()) {
    appendKey(out, "params");
    out += env.paramsText;
    out += ',';
  } else if (env.params && !env.params->is_null()) {
    appendKey(out, "params");
    appendValue(out, *env.params, limit);
    out += ',';
  }
  appendKey(out, "flags");
  appendFlags(out, env.flags);
  out += ',';
  appendKey(out, "meta");
  appendMeta(out, env.meta);
  out += '}';
  return verbatim;
}

std::string encodeEnvelope(const Envelope& env) {
  std::string out;
  encodeEnvelope(env, out);
  return out;
}

base::Result<Envelope> decodeEnvelope(std::string_view text) {
  // Deeper trees would overflow the stack of whoever copies or prints them
  // recursively later (this encoder included), so the parser refuses them.
  // One bad string or number does not cost the whole envelope.
  auto parsed = base::parseJSONLenient(text, kMaxNestingDepth);
  if (!parsed) return base::fail(Error::wrap("decode envelope", parsed.error()));
  Json& j = *parsed;
  if (!j.is_object()) {
    return base::fail(Error::wrap("decode envelope", Error("json: cannot unmarshal " +
                                                            std::string(j.type_name()) +
                                                            " into an envelope object")));
  }
  Envelope env;
  // Wrapped in a lambda so that every member's error leaves through one place and gets the same
  // prefix.
  auto err = [&]() -> std::optional<Error> {
    for (auto [key, dst] : {std::pair{"jsonrpc", &env.jsonrpc}, {"id", &env.id}, {"reply_to", &env.replyTo},
                            {"kind", &env.kind}, {"method", &env.method}}) {
      if (auto e = readString(j, key, *dst)) return e;
    }
    // A null result or params is treated as absent, matching the encoder, which never writes one.
    if (auto it = j.find("result"); it != j.end() && !it->is_null()) env.result = std::move(*it);
    if (auto it = j.find("params"); it != j.end() && !it->is_null()) env.params = std::move(*it);
    if (auto it = j.find("error"); it != j.end()) {
      if (auto e = readErrorPayload(*it, env.error)) return e;
    }
    if (auto it = j.find("flags"); it != j.end()) {
      if (auto e = readFlags(*it, env.flags)) return e;
    }
    if (auto it = j.find("meta"); it != j.end()) {
      if (auto e = readMeta(*it, env.meta)) return e;
    }
    return std::nullopt;
  }();
  if (err) return base::fail(Error::wrap("decode envelope", *err));
  return env;
}

namespace {

// The text of a JSON string literal (quotes included); empty when it does
// not decode. Decoded as the envelope decoder does, leniently, so that a
// string with bad UTF-8 or a lone surrogate peeks as the text it decodes to.
std::string unquote(std::string_view literal) {
  // The literal must include both quotes; anything shorter than two characters would make the
  // length wrap around.
  std::string_view inner = literal.substr(1, literal.size() - 2);
  bool plain = std::all_of(inner.begin(), inner.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '\\';
  });
  if (plain) return std::string(inner);
  auto j = base::parseJSONLenient(literal);
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

}  // namespace

// Returns nothing when the text is not an object, or when its error is absent, null or well
// formed, since the decoding failure then lies elsewhere. An error of "boom" gives boom, 42 gives
// 42, and {"code":5} gives that same object as text.
std::optional<std::string> oddErrorText(std::string_view text) {
  auto parsed = base::parseJSONLenient(text, kMaxNestingDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("error");
  if (it == parsed->end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return std::move(it->get_ref<std::string&>());
  // For {"code":"a","message":5}, the code would already be moved out when the message fails, and
  // the text would lack it.
  Json value = *it;  // readErrorPayload takes members out of what it reads
  std::optional<EnvelopeErrorPayload> payload;
  if (!readErrorPayload(*it, payload)) return std::nullopt;
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Returns whatever was found before the text ended or broke off, so either field may be empty. If
// a key repeats, the later string wins.
EnvelopeHeader peekEnvelopeHeader(std::string_view t) {
  EnvelopeHeader out;
  size_t i = t.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || t[i] != '{') return out;
  // One pass over the text: depth counts brackets outside strings; at depth 1
  // a string after '{' or ',' is a key, a string right after ':' a value.
  size_t depth = 0;
  bool wantKey = false, wantValue = false;
  std::string key;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      size_t j = i + 1;
      // A backslash escapes only the next character, so in a string ending with two backslashes
      // the second is itself escaped and the quote after it closes the string.
      for (bool esc = false; j < t.size() && (esc || t[j] != '"'); ++j) esc = !esc && t[j] == '\\';
      if (j >= t.size()) break;  // cut short inside a string
      if (depth == 1 && wantKey) {
        key = unquote(t.substr(i, j - i + 1));
        wantKey = false;
      } else if (depth == 1 && wantValue) {
        if (key == "kind") out.kind = unquote(t.substr(i, j - i + 1));
        if (key == "id") out.id = unquote(t.substr(i, j - i + 1));
        wantValue = false;
      }
      i = j;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // Only the outermost brace makes a key expected. In {"meta":{"id":"x"},"id":"7"} the inner
        // id sits at depth 2 and is ignored, so the id found is 7.
        wantKey = ++depth == 1;
        wantValue = false;
        break;
      case '}':
      case ']':
        // The top-level object ends here; whatever follows is not its.
        if (--depth == 0) return out;
        break;
      case ',':
        if (depth == 1) wantKey = true;
        break;
      case ':':
        if (depth == 1) wantValue = true;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        // Without this, in malformed text such as {"id":5 "x"} the stray string would be taken as
        // the id.
        if (depth == 1) wantValue = false;  // a number, true, false or null
    }
  }
  return out;
}

}  // namespace pluginbus
