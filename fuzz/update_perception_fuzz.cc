// Building the perception record of an incoming message must never crash,
// and the record must stay within a small multiple of the message's size
// whatever its entities claim (overlapping, out of range, full-length
// "mention" entities repeated many times).
//
// The same input, read as a message_reaction update and as an edit's
// version, must not crash either.
//
// The input is read leniently as JSON (as the poll reads Bot API answers):
// an object is the message; a list [message, count] repeats the message's
// first entity `count` times (at most 4096), so that short inputs reach
// many entities.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "telegram/inbound/message_guards.h"
#include "telegram/inbound/perception.h"
#include "telegram/inbound/reaction_perception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = base::parseJSONLenient(std::string_view(reinterpret_cast<const char*>(data), size), 64);
  if (!parsed) return 0;
  base::Json message = *parsed;
  if (message.is_array() && message.size() == 2 && message[0].is_object() && message[1].is_number()) {
    base::Json m = message[0];
    int64_t count = std::clamp<int64_t>(base::toInt64(message[1]), 0, 4096);
    base::Json& entities = m["entities"];
    if (entities.is_array() && !entities.empty()) {
      base::Json first = entities[0];
      for (int64_t i = 0; i < count; ++i) entities.push_back(first);
    }
    message = std::move(m);
  }
  if (!message.is_object()) return 0;

  const size_t messageBytes = base::dumpJSON(message).size();
  // The same object read as an edit's version and as a reaction update.
  (void)telegram::messageVersion(message);
  if (auto reaction = telegram::buildReactionPerception(message, 1)) {
    if (base::dumpJSON(*reaction).size() > 4 * messageBytes + 4096) std::abort();
  }
  for (const std::string& bot : {std::string(), std::string("fuzz_bot")}) {
    std::string mentions = telegram::detectMentions(message, bot);
    auto record = telegram::buildMessagePerception(message, 1, false, bot);
    if (!record) continue;
    size_t recordBytes = base::dumpJSON(*record).size();
    // Text, content part and raw copy each hold the message once; the rest
    // is fixed-size members and the mention list.
    if (recordBytes > 8 * messageBytes + 4096 || mentions.size() > 4 * messageBytes + 64) {
      std::fprintf(stderr, "record of %zu bytes (mentions %zu) for a message of %zu bytes\n", recordBytes,
                   mentions.size(), messageBytes);
      std::abort();
    }
  }
  return 0;
}
