// PressRig: the telegram-bot binary under a fake host (HostModel) and the
// strict fake Bot API, with helpers to send commands and press buttons the
// way Telegram delivers them ("message" and "callback_query" updates) and to
// read back what the plugin did: the panel it sent, the edits of a message
// and the answer of each press.
//
// Every update is handled to its end before the next, and a press is
// answered after its action: once the answer arrived, the edit is there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/plugin_rig.h"
#include "telegram/chat/keyboard_rows.h"
#include "telegram/text/markdown.h"

namespace telegram {

using base::Json;
using testsupport::HostModel;

// A Markdown panel text as Telegram receives it.
inline std::string rendered(const std::string& markdown) {
  return outboundText(markdown, "markdown", nullptr, "markdown").text;
}

inline buttonPairs keyboardPairs(const Json& markup) {
  buttonPairs out;
  if (!markup.is_object()) return out;
  for (const auto& row : markup["inline_keyboard"]) {
    out.emplace_back();
    for (const auto& b : row) out.back().emplace_back(b["text"], b["callback_data"]);
  }
  return out;
}

// One press's answer.
struct pressAnswer {
  std::string callbackID;
  std::optional<std::string> text;  // none: answered without a notice
  Json params;
};

// A message as the plugin last wrote it: text and keyboard (null: none).
struct shownMessage {
  std::string text;
  Json keyboard;
};

struct PressRig : testsupport::BinaryRig {
  int64_t nextMessage = 9000;

  // Starts the binary (auto-delete `autoDelete` s) and waits until it polls.
  void begin(const Json& extra = Json::object(), std::map<std::string, testsupport::HostHandler> handlers = {}) {
    Json cfg = extra;
    if (!cfg.contains("auto_delete_delay_seconds")) cfg["auto_delete_delay_seconds"] = 0;
    start(std::move(handlers), cfg);
    ASSERT_TRUE(api.waitForRequests("getUpdates", 1));
  }

  // Sends "/command" from `chat`; returns the id of the panel it sent.
  int64_t command(int64_t chat, const std::string& text) {
    size_t before = api.requests("sendMessage").size();
    size_t deleted = deletesOfCommands();
    api.pushUpdate({{"message", {{"message_id", nextMessage++}, {"date", 1700000000}, {"text", text},
                                 {"chat", {{"id", chat}, {"type", "group"}}}, {"from", {{"id", 7}}}}}});
    // The user's command message goes once the command was handled.
    EXPECT_TRUE(testsupport::eventually([&] { return deletesOfCommands() > deleted; })) << text;
    auto sent = api.requests("sendMessage");
    if (sent.size() <= before) return 0;
    return findSentID(sent.size());
  }

  // Presses a button with `data` on message `messageID` of `chat` whose text
  // (as Telegram shows it) is `text`; waits for the answer.
  pressAnswer press(int64_t chat, int64_t messageID, const std::string& data, const std::string& text = "") {
    Json message = {{"message_id", messageID}, {"date", 0}, {"chat", {{"id", chat}, {"type", "group"}}}};
    if (!text.empty()) message["text"] = text;
    return pressRaw({{"id", "cbq-" + std::to_string(++presses)}, {"from", {{"id", 42}}}, {"data", data},
                     {"message", message}});
  }
  // Pushes any callback query and waits for the next answer.
  pressAnswer pressRaw(const Json& query) {
    size_t before = api.requests("answerCallbackQuery").size();
    api.pushUpdate({{"callback_query", query}});
    EXPECT_TRUE(api.waitForRequests("answerCallbackQuery", before + 1)) << query.dump();
    auto answers = api.requests("answerCallbackQuery");
    if (answers.size() <= before) return {};
    Json p = answers[before].params();
    pressAnswer a{base::toString(p["callback_query_id"]), std::nullopt, p};
    if (p.contains("text")) a.text = base::toString(p["text"]);
    return a;
  }

  // Params of the plugin's calls of a host method, in order.
  std::vector<Json> paramsOf(const std::string& method) const { return model->paramsOf(method); }

  // Edits of `messageID`, in order.
  std::vector<shownMessage> edits(int64_t messageID) const {
    std::vector<shownMessage> out;
    for (const auto& r : api.requests("editMessageText")) {
      Json p = r.params();
      if (p["message_id"] == messageID) {
        out.push_back({base::toString(p["text"]), p.contains("reply_markup") ? p["reply_markup"] : Json()});
      }
    }
    return out;
  }
  std::optional<shownMessage> lastEdit(int64_t messageID) const {
    auto all = edits(messageID);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  shownMessage lastSent() const {
    auto r = api.last("sendMessage");
    if (!r) return {};
    Json p = r->params();
    return {base::toString(p["text"]), p.contains("reply_markup") ? p["reply_markup"] : Json()};
  }

 private:
  int presses = 0;

  size_t deletesOfCommands() const {
    size_t n = 0;
    for (const auto& r : api.requests("deleteMessage")) {
      if (base::toInt64(r.params()["message_id"]) >= 9000) ++n;
    }
    return n;
  }
  // The fake numbers the messages it sends 1, 2, 3, ...; panels are the
  // only messages these tests send.
  int64_t findSentID(size_t count) const { return static_cast<int64_t>(count); }
};

}  // namespace telegram
