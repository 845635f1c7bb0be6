#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pluginbus/envelope.h"

namespace pluginbus {
namespace {

// `levels` nested empty arrays.
std::string arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An envelope whose params are `levels` nested arrays (or objects) around
// `inner`; with the envelope object, the text nests levels + 1 deep.
std::string nested(size_t levels, bool objects, const std::string& inner = "") {
  std::string open = objects ? R"({"a":)" : "[", close = objects ? "}" : "]";
  std::string text = R"({"kind":"EVENT","method":"m","params":)";
  for (size_t i = 0; i < levels; ++i) text += open;
  text += inner.empty() ? (objects ? "1" : "") : inner;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text + "}";
}

TEST(EnvelopeDepth, DeepNestingIsRefusedWhereStringsAreNot) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const size_t limit = kMaxNestingDepth;
  const std::string brackets(3 * limit, '[');
  std::vector<Case> cases = {
      {"arrays at the limit", nested(limit - 1, false), true},
      {"arrays one past the limit", nested(limit, false), false},
      {"objects at the limit", nested(limit - 1, true), true},
      {"objects one past the limit", nested(limit, true), false},
      {"a million levels", nested(1000000, false), false},
      {"brackets inside a string", nested(1, false, "\"" + brackets + "\""), true},
      {"brackets after an escaped quote", nested(1, false, R"("\")" + brackets + "\""), true},
      {"an escaped backslash ends no string early", nested(limit, false, R"("\\")"), false},
      {"two members each at the limit",
       R"({"kind":"EVENT","result":)" + arrays(limit - 1) + R"(,"params":)" + arrays(limit - 1) + "}", true},
  };
  for (const auto& c : cases) {
    auto env = decodeEnvelope(c.text);
    ASSERT_EQ(env.has_value(), c.ok) << c.name;
    if (!env) {
      EXPECT_EQ(env.error().message(), "decode envelope: json: nesting deeper than 10000") << c.name;
      continue;
    }
    // What decodes can be encoded and decoded again.
    auto again = decodeEnvelope(encodeEnvelope(*env));
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().message();
    EXPECT_EQ(encodeEnvelope(*again), encodeEnvelope(*env)) << c.name;
  }
}

// The read loop routes by the peeked header; where the frame decodes, the
// peek must name the same kind and id as the decoded envelope.
TEST(EnvelopeHeaderPeek, AgreesWithTheDecoder) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"kind":"REQUEST","id":"a","method":"m"})"},
      {"escapes", R"({"kind":"RE\u0051UEST","id":"a\"b"})"},
      {"bad UTF-8", "{\"kind\":\"RE\xff\xfe" "EST\",\"id\":\"7f\xb2\"}"},
      {"text after the object", std::string("{\"id\":\"x\"}\0\0{\"kind\":\"ERROR\",\"id\":\"y\"}", 37)},
      {"nested kind", R"({"params":{"kind":"EVENT","id":"z"},"kind":"REQUEST","id":"q"})"},
  };
  for (const auto& c : cases) {
    auto env = decodeEnvelope(c.text);
    ASSERT_TRUE(env.has_value()) << c.name << ": " << env.error().message();
    EnvelopeHeader h = peekEnvelopeHeader(c.text);
    EXPECT_EQ(h.kind, env->kind) << c.name;
    EXPECT_EQ(h.id, env->id) << c.name;
  }
}

}  // namespace
}  // namespace pluginbus
