// Raw frames for the SDK tests that write to the plugin's input themselves.
#pragma once

#include <cstdint>
#include <string>

#include "pluginbus/envelope.h"

namespace sdktest {

// `env` as one frame on the wire: a 4-byte big-endian length, then the body.
inline std::string frameOf(const pluginbus::Envelope& env) {
  std::string body = pluginbus::encodeEnvelope(env);
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return frame + body;
}

}  // namespace sdktest
