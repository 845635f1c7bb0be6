/*
 * Makes one draft call for the stream relay and sorts the answer into outcomes that tell a wait
 * from a failure. A hold is checked before the request and a flood answer before a refusal, so
 * neither costs the stream its draft.
 */
#include "telegram/broadcast/stream_draft.h"

#include <atomic>
#include <chrono>

#include "base/json.h"
#include "telegram/outbound/api.h"
#include "telegram/broadcast/broadcast_send.h"

namespace telegram {

bool isDraftRefusal(const base::Error& err) {
  if (!err) return false;
  std::string msg = base::toLower(err.message());
  if (msg.find("telegram api error 404") != std::string::npos) return true;
  if (msg.find("telegram api error 400") == std::string::npos) return false;
  // A 400 with none of these words counts as failed, which ends drafts for one stream; a refusal
  // ends them for later streams too.
  for (const char* word : {"method", "peer", "draft"}) {
    if (msg.find(word) != std::string::npos) return true;
  }
  return false;
}

draftOutcome sendStreamDraft(Plugin& p, const base::Ctx& ctx, const botAPI& api,
                             const std::string& chatID, int64_t draftID, const std::string& text,
                             base::Error* errOut) {
  if (p.floods.held(chatID)) return draftOutcome::held;
  base::Json payload = {{"chat_id", chatID}, {"draft_id", draftID}, {"text", text}, {"parse_mode", "HTML"}};
  base::Error err = callTelegramJSON(ctx, api, "sendMessageDraft", payload, nullptr);
  if (!err) return draftOutcome::shown;
  if (errOut) *errOut = err;
  if (noteFloodAnswer(p, chatID, err)) return draftOutcome::held;
  return isDraftRefusal(err) ? draftOutcome::refused : draftOutcome::failed;
}

int64_t nextDraftID() {
  // Within 1 .. 2^31-1 so that any client reading it as a 32-bit number
  // agrees; the seed moves every millisecond.
  constexpr int64_t kSpan = (int64_t{1} << 31) - 1;
  static std::atomic<int64_t> next{
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() % kSpan};
  // Remainder 0 gives 1 and kSpan - 1 gives kSpan, so the id is never 0, which the relay reads as
  // no draft.
  return next.fetch_add(1) % kSpan + 1;
}

}  // namespace telegram
