// Bot API answers must decode without crashing whatever the server sends:
// any status, any body (deep nesting, invalid UTF-8, lone surrogates, huge
// numbers, wrong member types). A decoded result must dump again as JSON,
// and the error texts must be valid to print.
//
// The input's first byte picks the HTTP status (200, 400, 401, 409, 429,
// 502); the rest is the body. A result that is a list is also handed to the
// per-update decoding of the poll (the message kinds and their records).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "telegram/outbound/api.h"
#include "telegram/inbound/perception.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const long kStatuses[] = {200, 400, 401, 409, 429, 502};
  if (size == 0) return 0;
  telegram::HttpResponse resp;
  resp.status = kStatuses[data[0] % std::size(kStatuses)];
  resp.statusText = std::to_string(resp.status);
  resp.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  base::Json result;
  base::Error err = telegram::decodeTelegramResponse(resp, &result);
  if (err) {
    if (err.message().empty()) fail("empty error text", resp.body);
    (void)base::dumpJSON(base::Json(err.message()));
    return 0;
  }
  if (resp.status >= 400) fail("a failed status decoded as success", resp.body);
  (void)base::dumpJSON(result);
  (void)telegram::decodeSentMessage(result);
  if (!result.is_array()) return 0;
  for (const auto& update : result) {
    for (const char* kind : {"message", "edited_message", "channel_post", "edited_channel_post"}) {
      const base::Json& m = base::member(update, kind);
      if (!m.is_object()) continue;
      if (auto record = telegram::buildMessagePerception(m, base::toInt64(base::member(update, "update_id")),
                                                         false, "fuzz_bot")) {
        (void)base::dumpJSON(*record);
      }
      break;
    }
  }
  return 0;
}
