// ChatView plays Telegram for the demo: it runs the fake Bot API server, lets
// a user write into a private chat (text, photos with the photo's file
// served for getFile and download), and prints every change the bot makes
// to the chat as the user would see it: messages sent, edited and deleted,
// inline buttons, the command menu and the typing indicator.
//
// Besides the users' private chats it can play forum groups (addForum):
// Telegram's topic rules apply (a thread the forum does not know, or 1 for
// General, is refused with "message thread not found"), and every line of a
// forum names the topic it appears in. Message drafts (sendMessageDraft) are
// shown in private chats and refused elsewhere, as Telegram does.
//
// Message ids are shared by the user's and the bot's messages, as in a
// private chat; deleting a message that is not there fails as on Telegram.
//
// Thread-safe: the server's handlers run on its threads; `mu_` guards the
// chat model and the activity clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/json.h"
#include "support/fake_bot_api.h"
#include "transcript.h"

namespace hostsim {

struct DemoUser {
  int64_t id;
  std::string firstName;
  std::string username;
};

// Where a user writes: their private chat (chat 0), or a forum group's topic
// (0: General).
struct Where {
  int64_t chat = 0;
  int64_t topic = 0;
};

class ChatView {
 public:
  // `token` is the only token the server accepts. `verbose` shows callback
  // data of buttons and the raw HTML of each message.
  ChatView(Transcript& out, std::string token, bool verbose);

  bool ok() const { return api_.ok(); }
  std::string error() const { return api_.error(); }
  std::string baseURL() const { return api_.baseURL(); }

  // The user writes into their private chat with the bot. Each returns the
  // update id.
  int64_t userText(const DemoUser& user, const std::string& text, const Where& where = {});
  int64_t userPhoto(const DemoUser& user, const std::string& caption);
  // The user presses the button whose text starts with `button` on the
  // latest message of the chat that shows one; the update id, or -1 when
  // no message shows such a button.
  int64_t userPress(const DemoUser& user, const std::string& button, const Where& where = {});

  // Makes `chatID` (negative) a forum group with these topics (id -> name).
  void addForum(int64_t chatID, const std::string& title, const std::map<int64_t, std::string>& topics);

  // True once the plugin called the Bot API method `method`.
  bool waitCalled(const std::string& method, std::chrono::milliseconds timeout) const;
  // True once the plugin asked for updates after `updateID`, which it does
  // only when it has handled that update.
  bool waitHandled(int64_t updateID, std::chrono::milliseconds timeout) const;
  // Waits until the bot has changed nothing in the chat for `quiet`, at most
  // `limit`.
  void waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const;

  struct Counts {
    int sent = 0, edited = 0, deleted = 0;
  };
  Counts counts() const;

 private:
  struct Message {
    std::string text;  // as the user sees it
    std::string raw;   // as Telegram delivers it in a callback query (plain text)
    base::Json markup; // its inline keyboard, null when none
    int64_t topic = 0; // its forum topic, 0 for General or none
  };
  struct Forum {
    std::string title;
    std::map<int64_t, std::string> topics;
  };

  void install();
  base::Json userMessage(const DemoUser& user, const Where& where);
  // Under mu_: the "chat" of a message in `chatID` (the user's private chat
  // unless it is a forum).
  base::Json chatOf(const DemoUser& user, int64_t chatID) const;
  // Marks a message as written in a forum topic (not General).
  static void placeIn(base::Json& message, int64_t topic);
  // Under mu_: " in “topic”" for a forum chat's lines, "" elsewhere.
  std::string placeOf(int64_t chatID, int64_t topic) const;
  testsupport::BotReply onSend(const testsupport::BotRequest& r);
  testsupport::BotReply onEdit(const testsupport::BotRequest& r);
  testsupport::BotReply onDelete(const testsupport::BotRequest& r);
  testsupport::BotReply onChatAction(const testsupport::BotRequest& r);
  testsupport::BotReply onDraft(const testsupport::BotRequest& r);
  testsupport::BotReply onMenu(const testsupport::BotRequest& r);
  testsupport::BotReply onCallbackAnswer(const testsupport::BotRequest& r);
  // Under mu_: the next message id of a chat and the activity clock.
  int64_t nextID(int64_t chatID);
  void touch();
  // The text of a sent or edited message as shown, and its markup.
  std::string shownText(const base::Json& params, const char* field) const;
  void showButtons(const base::Json& params);

  Transcript& out_;
  const bool verbose_;
  testsupport::FakeBotApi api_;

  mutable std::mutex mu_;
  std::map<int64_t, int64_t> nextMessageID_;                    // chat -> next id
  std::map<std::pair<int64_t, int64_t>, Message> messages_;     // (chat, id) -> message
  std::set<std::pair<int64_t, int64_t>> typing_;                // (chat, topic) showing "typing…"
  std::map<int64_t, Forum> forums_;                             // forum chats
  std::map<std::pair<int64_t, int64_t>, std::string> drafts_;   // (chat, draft id) -> text shown
  std::chrono::steady_clock::time_point lastChange_;
  Counts counts_;
};

}  // namespace hostsim
