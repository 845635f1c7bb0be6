// FakeDrafts: Telegram's rules for "sendMessageDraft" on a FakeBotApi.
//
// Installed as the method's handler: a draft must go to a private chat (a
// positive chat id; else 400 "Bad Request: TEXTDRAFT_PEER_INVALID"), carry a
// non-zero integer "draft_id" (else 400 "Bad Request: draft_id must be
// non-zero"), and a text that parses as Telegram HTML when parse_mode is
// HTML (else 400 "Bad Request: can't parse entities: ..."), is not empty
// (400 "Bad Request: text must be non-empty") and holds at most 4096 UTF-16
// code units of visible text (400 "Bad Request: text is too long"). Accepted
// drafts are recorded in order. A refusal (an API without drafts) is
// scripted with the server's enqueue("sendMessageDraft", ...), which answers
// before this handler.
//
// Thread-safety: every method may be called from any thread; the handler
// keeps its state alive on its own, so the object may go before the server.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_bot_api.h"

namespace testsupport {

class FakeDrafts {
 public:
  struct Draft {
    std::string chatID;
    int64_t draftID = 0;
    std::string text;  // as sent (HTML)
  };

  explicit FakeDrafts(FakeBotApi& bot);

  std::vector<Draft> drafts() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Draft> drafts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testsupport
