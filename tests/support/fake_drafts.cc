/*
 * Registers a handler for "sendMessageDraft" that checks the request's parameters in a fixed
 * order, answers with the first rule broken, and otherwise records the draft and answers true. The
 * records and their mutex sit in a State shared by the object and the handler, so appending a
 * draft and reading the list through drafts() use the same lock.
 */
#include "support/fake_drafts.h"

#include <optional>

#include "support/telegram_html.h"

namespace testsupport {

using base::Json;

namespace {

// Telegram's refusal of a draft, if any.
std::optional<BotReply> refusal(const Json& p) {
  const Json& chat = base::member(p, "chat_id");
  std::string chatText = base::idToString(chat);
  if (chatText.empty() || base::toInt64(chat) <= 0) {
    return BotReply::apiError(400, "Bad Request: TEXTDRAFT_PEER_INVALID");
  }
  const Json& id = base::member(p, "draft_id");
  if (!id.is_number_integer() || id.get<int64_t>() == 0) {
    return BotReply::apiError(400, "Bad Request: draft_id must be non-zero");
  }
  std::string text = base::toString(base::member(p, "text"));
  if (base::toLower(base::toString(base::member(p, "parse_mode"))) == "html") {
    ParsedHTML parsed = parseTelegramHTML(text);
    if (!parsed.error.empty()) return BotReply::apiError(400, "Bad Request: can't parse entities: " + parsed.error);
    // From here on the text is measured without its markup: "<b> </b>" is not blank as sent, but
    // is once parsed. The recorded draft still keeps the text as sent.
    text = parsed.text;
  }
  if (base::trimSpace(text).empty()) return BotReply::apiError(400, "Bad Request: text must be non-empty");
  if (utf16Length(text) > 4096) return BotReply::apiError(400, "Bad Request: text is too long");
  return std::nullopt;
}

}  // namespace

FakeDrafts::FakeDrafts(FakeBotApi& bot) {
  std::shared_ptr<State> st = state_;
  bot.on("sendMessageDraft", [st](const BotRequest& r) {
    Json p = r.params();
    std::lock_guard lk(st->mu);
    if (auto refused = refusal(p)) return std::move(*refused);
    st->drafts.push_back({base::idToString(base::member(p, "chat_id")), base::member(p, "draft_id").get<int64_t>(),
                          base::toString(base::member(p, "text"))});
    return BotReply::ok(true);
  });
}

std::vector<FakeDrafts::Draft> FakeDrafts::drafts() const {
  std::lock_guard lk(state_->mu);
  return state_->drafts;
}

}  // namespace testsupport
