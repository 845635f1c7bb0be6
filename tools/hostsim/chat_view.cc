/*
 * Both sides of a chat work on one model guarded by mu_. The user methods store and print a
 * message under the lock, then release it and push the update that the bot picks up through
 * getUpdates. The bot's calls come back through the handlers registered by install(), which look
 * up or change the same records, print the result and return a Bot API reply. A chat exists for
 * the bot only once nextID or addForum has created its id counter, so the user has to write first
 * in a private chat. The wait methods poll the recorded requests or the time set by touch(), which
 * lets a script go on when the bot has settled.
 */
#include "chat_view.h"

#include <thread>

#include "support/fake_topics.h"

namespace hostsim {
namespace {

using base::Json;
using base::member;
using base::toInt64;
using base::toString;
using testsupport::BotReply;
using testsupport::BotRequest;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBotID = 1000;

// A 1×1 red PNG: the content of every photo the demo user sends.
const std::string& photoBytes() {
  // The literal is split in two places because a hex escape takes in as many hex digits as follow:
  // without the break, the letter c or B after it would become part of the escape.
  static constexpr char kPNG[] =
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
      "\0\0\0\rIDATx\x9c""c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae""B`\x82";
  // The bytes contain NULs, so the length has to be given; the 1 taken off is the literal's own
  // terminator.
  static const std::string png(kPNG, sizeof kPNG - 1);
  return png;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sending methods: the field that holds what the user sees, and how the
// transcript names media.
struct SendKind {
  const char* method;
  const char* label;  // "" for plain text messages
  const char* textField;
};

// install() registers onSend for each row and onSend finds its row again by method name, so a new
// row is enough to support another sending method. An empty textField means the transcript shows
// the label alone.
constexpr SendKind kSendKinds[] = {
    {"sendMessage", "", "text"},          {"sendPhoto", "[photo]", "caption"},
    {"sendDocument", "[file]", "caption"}, {"sendVideo", "[video]", "caption"},
    {"sendAudio", "[audio]", "caption"},   {"sendVoice", "[voice]", "caption"},
    {"sendAnimation", "[animation]", "caption"}, {"sendSticker", "[sticker]", ""},
    {"sendDice", "[dice]", "emoji"},       {"sendLocation", "[location]", ""},
    {"sendContact", "[contact]", "first_name"},
};

const SendKind* sendKind(std::string_view method) {
  for (const auto& k : kSendKinds) {
    if (method == k.method) return &k;
  }
  // onSend uses the result without a null test, which holds because it is registered only for
  // methods of the table. Registering it for another method needs a row there as well.
  return nullptr;
}

// reply_markup arrives as an object in JSON bodies and as text in
// multipart uploads.
Json markupOf(const Json& params) {
  const Json& m = member(params, "reply_markup");
  if (m.is_string()) {
    if (auto parsed = base::parseJSON(m.get<std::string>()); parsed) return *parsed;
    // Text that does not parse counts as no keyboard: the send still succeeds, but no buttons are
    // shown and userPress finds none.
    return Json();
  }
  return m;
}

std::string snippet(const std::string& text) { return oneLine(text, 40); }

}  // namespace

ChatView::ChatView(Transcript& out, std::string token, bool verbose)
    : out_(out), verbose_(verbose), api_(testsupport::FakeBotApi::Options{false, std::move(token), std::chrono::seconds(30)}),
      lastChange_(Clock::now()) {
  install();
}

void ChatView::install() {
  for (const auto& k : kSendKinds) api_.on(k.method, [this](const BotRequest& r) { return onSend(r); });
  for (const char* m : {"editMessageText", "editMessageCaption", "editMessageReplyMarkup"}) {
    api_.on(m, [this](const BotRequest& r) { return onEdit(r); });
  }
  api_.on("deleteMessage", [this](const BotRequest& r) { return onDelete(r); });
  api_.on("sendChatAction", [this](const BotRequest& r) { return onChatAction(r); });
  api_.on("sendMessageDraft", [this](const BotRequest& r) { return onDraft(r); });
  api_.on("setMyCommands", [this](const BotRequest& r) { return onMenu(r); });
  api_.on("answerCallbackQuery", [this](const BotRequest& r) { return onCallbackAnswer(r); });
}

// Ids start at 1 and go up by one per chat, whoever writes: a user's first message is #1 and the
// bot's answer #2. The entry made here is also what onSend and onDraft test to decide whether the
// chat exists.
int64_t ChatView::nextID(int64_t chatID) {
  auto [it, _] = nextMessageID_.try_emplace(chatID, 1);
  return it->second++;
}

void ChatView::touch() { lastChange_ = Clock::now(); }

void ChatView::addForum(int64_t chatID, const std::string& title, const std::map<int64_t, std::string>& topics) {
  std::set<int64_t> ids;
  for (const auto& [id, _] : topics) ids.insert(id);
  api_.topics().makeForum(std::to_string(chatID), ids);
  std::lock_guard lk(mu_);
  forums_[chatID] = {title, topics};
  // The counter lets the bot write into the forum before any user has. A counter that already
  // exists is kept, so ids are not handed out twice.
  nextMessageID_.try_emplace(chatID, 1);
}

std::string ChatView::placeOf(int64_t chatID, int64_t topic) const {
  auto forum = forums_.find(chatID);
  if (forum == forums_.end()) return "";
  // General arrives as 0 from a script and may also be numbered 1, so both get the same name.
  // placeIn draws the same line and leaves such messages without thread fields.
  if (topic <= 1) return " in “General”";
  auto name = forum->second.topics.find(topic);
  return name == forum->second.topics.end() ? " in topic " + std::to_string(topic) : " in “" + name->second + "”";
}

Json ChatView::chatOf(const DemoUser& user, int64_t chatID) const {
  if (auto forum = forums_.find(chatID); forum != forums_.end()) {
    return {{"id", chatID}, {"title", forum->second.title}, {"type", "supergroup"}, {"is_forum", true}};
  }
  return {{"id", user.id}, {"first_name", user.firstName}, {"username", user.username}, {"type", "private"}};
}

void ChatView::placeIn(Json& message, int64_t topic) {
  if (topic <= 1) return;
  message["message_thread_id"] = topic;
  message["is_topic_message"] = true;
}

// Needs mu_ held, since it takes an id and reads the forums. Chat 0 stands for the private chat,
// whose id is the user's own: for user 4242 the message goes to chat 4242.
Json ChatView::userMessage(const DemoUser& user, const Where& where) {
  Json from = {{"id", user.id}, {"is_bot", false}, {"first_name", user.firstName}, {"username", user.username},
               {"language_code", "en"}};
  int64_t chatID = where.chat != 0 ? where.chat : user.id;
  Json msg = {{"message_id", nextID(chatID)}, {"from", from}, {"chat", chatOf(user, chatID)}, {"date", unixNow()}};
  placeIn(msg, where.topic);
  return msg;
}

int64_t ChatView::userText(const DemoUser& user, const std::string& text, const Where& where) {
  Json msg;
  {
    std::lock_guard lk(mu_);
    msg = userMessage(user, where);
    msg["text"] = text;
    if (text.starts_with("/")) {
      size_t end = text.find(' ');
      // The entity covers the command without its arguments: "/help" gives length 5, and "/chains
      // x" gives 7, the position of the space.
      msg["entities"] = Json::array({{{"type", "bot_command"}, {"offset", 0},
                                      {"length", end == std::string::npos ? text.size() : end}}});
    }
    int64_t id = toInt64(msg["message_id"]), chat = toInt64(msg["chat"]["id"]);
    // The null markup keeps the user's own messages out of userPress's search.
    messages_[{chat, id}] = {text, "", Json(), where.topic};
    out_.blank();
    out_.chat("👤 " + user.firstName + " #" + std::to_string(id) + placeOf(chat, where.topic) + ":", text);
    touch();
  }
  // The update goes out only after the message is stored and printed; pushed earlier, it could
  // bring the bot's answer into the transcript ahead of the text it answers. The lock is released
  // by then, so handlers need not wait for this call.
  return api_.pushUpdate({{"message", msg}});
}

int64_t ChatView::userPhoto(const DemoUser& user, const std::string& caption) {
  Json msg;
  {
    std::lock_guard lk(mu_);
    msg = userMessage(user, {});
    int64_t id = toInt64(msg["message_id"]);
    std::string small = "hostsim-photo-" + std::to_string(id) + "-s", large = "hostsim-photo-" + std::to_string(id) + "-l";
    // The file is registered before the update is pushed, so it is there when the bot asks for it.
    // Only the large size has content behind its id.
    api_.addFile(large, "photos/file_" + std::to_string(id) + ".png", photoBytes());
    msg["photo"] = Json::array({
        {{"file_id", small}, {"file_unique_id", "AQAD" + small}, {"file_size", 1024}, {"width", 90}, {"height", 68}},
        {{"file_id", large}, {"file_unique_id", "AQAD" + large}, {"file_size", photoBytes().size()},
         {"width", 1280}, {"height", 960}},
    });
    msg["caption"] = caption;
    messages_[{user.id, id}] = {caption};
    out_.blank();
    out_.chat("👤 " + user.firstName + " #" + std::to_string(id) + ":", "[photo 1280×960] " + caption);
    touch();
  }
  return api_.pushUpdate({{"message", msg}});
}

int64_t ChatView::userPress(const DemoUser& user, const std::string& button, const Where& where) {
  Json query;
  int64_t chatID = where.chat != 0 ? where.chat : user.id;
  {
    std::lock_guard lk(mu_);
    // The map is ordered by (chat, id), so walking it backwards meets a chat's newest message
    // first: if #3 and #5 both show the button, #5 is pressed. The search stops at the first
    // message with a match.
    for (auto it = messages_.rbegin(); it != messages_.rend() && query.is_null(); ++it) {
      if (it->first.first != chatID || !it->second.markup.is_object()) continue;
      for (const auto& row : member(it->second.markup, "inline_keyboard")) {
        for (const auto& b : row) {
          std::string text = toString(member(b, "text"));
          // Once a button has matched, the rest of the keyboard is still walked but skipped, so
          // the first match in row order wins.
          if (!text.starts_with(button) || !query.is_null()) continue;
          Json from = {{"id", user.id}, {"is_bot", false}, {"first_name", user.firstName}, {"username", user.username}};
          Json msg = {{"message_id", it->first.second}, {"chat", chatOf(user, chatID)}, {"date", unixNow()},
                      {"text", it->second.raw}};
          placeIn(msg, it->second.topic);
          query = {{"id", "cbq-" + std::to_string(it->first.second) + "-" + std::to_string(unixNow())},
                   {"from", from}, {"chat_instance", "hostsim"}, {"message", msg},
                   {"data", member(b, "callback_data")}};
          out_.blank();
          out_.chat("👆 " + user.firstName + " presses [ " + text + " ] on #" + std::to_string(it->first.second) +
                        placeOf(chatID, it->second.topic), "");
          if (verbose_) out_.host("callback data " + base::quoteQ(toString(member(b, "callback_data"))));
          touch();
        }
      }
    }
  }
  // No update is pushed here, so the caller can simply try again; runDemo does so while the
  // message with the button may still be on its way.
  if (query.is_null()) return -1;
  return api_.pushUpdate({{"callback_query", query}});
}

std::string ChatView::shownText(const Json& params, const char* field) const {
  std::string raw = toString(member(params, field));
  std::string mode = base::toLower(toString(member(params, "parse_mode")));
  // The mode is compared without regard to case. Text in other modes is shown as sent, with its
  // markup characters.
  return mode == "html" ? telegramHTMLToText(raw, out_.ansi()) : raw;
}

void ChatView::showButtons(const Json& params) {
  Json markup = markupOf(params);
  if (!markup.is_null()) out_.buttons(markup, verbose_);
}

BotReply ChatView::onSend(const BotRequest& r) {
  Json p = r.params();
  const SendKind* kind = sendKind(r.method);
  int64_t chat = toInt64(member(p, "chat_id"));
  std::string raw = kind->textField[0] ? toString(member(p, kind->textField)) : "";
  // Refused before nextID runs, so a failed send leaves no gap in the ids.
  if (r.method == "sendMessage" && base::trimSpace(raw).empty()) {
    return BotReply::apiError(400, "Bad Request: message text is empty");
  }
  int64_t topic = testsupport::threadOf(r);
  std::lock_guard lk(mu_);
  if (!nextMessageID_.contains(chat)) return BotReply::apiError(400, "Bad Request: chat not found");
  int64_t id = nextID(chat);
  std::string shown = kind->textField[0] ? shownText(p, kind->textField) : "";
  // A photo with the caption "cat" reads "[photo] cat", and one without a caption just "[photo]".
  if (kind->label[0]) shown = std::string(kind->label) + (shown.empty() ? "" : " " + shown);
  messages_[{chat, id}] = {shown, shown, markupOf(p), topic};
  // A message ends the typing indicator for its topic, so the next chat action there is printed
  // again.
  typing_.erase({chat, topic});
  ++counts_.sent;
  out_.chat("🤖 Bot #" + std::to_string(id) + placeOf(chat, topic) + ":", shown);
  showButtons(p);
  if (verbose_ && !raw.empty()) out_.host("raw " + base::quoteQ(raw));
  touch();

  Json msg = {{"message_id", id}, {"date", unixNow()}, {"chat", {{"id", chat}, {"type", "private"}}},
              {"from", {{"id", kBotID}, {"is_bot", true}, {"first_name", "Fake Bot"}, {"username", "fake_bot"}}}};
  // The reply carries the text as the bot sent it, not the converted form printed above.
  if (kind->textField[0] && !raw.empty()) msg[kind->textField] = raw;
  // An empty user will do, because for a forum chatOf reads only the stored title.
  if (forums_.contains(chat)) msg["chat"] = chatOf({}, chat);
  placeIn(msg, topic);
  return BotReply::ok(std::move(msg));
}

BotReply ChatView::onEdit(const BotRequest& r) {
  Json p = r.params();
  int64_t chat = toInt64(member(p, "chat_id")), id = toInt64(member(p, "message_id"));
  std::lock_guard lk(mu_);
  auto it = messages_.find({chat, id});
  if (it == messages_.end()) return BotReply::apiError(400, "Bad Request: message to edit not found");
  ++counts_.edited;
  std::string head = "✏️  Bot edited #" + std::to_string(id) + placeOf(chat, it->second.topic) + ":";
  if (r.method == "editMessageReplyMarkup") {
    out_.chat(head, "(new buttons)");
  } else {
    std::string shown = shownText(p, r.method == "editMessageText" ? "text" : "caption");
    it->second.text = shown;
    it->second.raw = shown;
    // The keyboard is replaced even when the edit brings none, so an edit without reply_markup
    // takes the buttons away and userPress no longer finds them.
    it->second.markup = markupOf(p);
    out_.chat(head, shown);
  }
  showButtons(p);
  touch();
  return BotReply::ok({{"message_id", id}, {"date", unixNow()}, {"chat", {{"id", chat}, {"type", "private"}}}});
}

BotReply ChatView::onDelete(const BotRequest& r) {
  Json p = r.params();
  int64_t chat = toInt64(member(p, "chat_id")), id = toInt64(member(p, "message_id"));
  std::lock_guard lk(mu_);
  auto it = messages_.find({chat, id});
  if (it == messages_.end()) return BotReply::apiError(400, "Bad Request: message to delete not found");
  ++counts_.deleted;
  out_.chat("🗑  Bot deleted #" + std::to_string(id) + placeOf(chat, it->second.topic), "(" + snippet(it->second.text) + ")");
  // Erased last, because the line above still reads the entry. A second delete of the same id then
  // gets the not-found error.
  messages_.erase(it);
  touch();
  return BotReply::ok(true);
}

BotReply ChatView::onChatAction(const BotRequest& r) {
  Json p = r.params();
  int64_t chat = toInt64(member(p, "chat_id"));
  std::string action = toString(member(p, "action"));
  int64_t topic = testsupport::threadOf(r);
  std::lock_guard lk(mu_);
  // Bots repeat this call while they work; only the first one since the last message in the topic
  // prints a line. It does not call touch(), so typing alone does not hold up waitQuiet.
  if (typing_.insert({chat, topic}).second) {
    out_.chat("     …", "Bot is " + action + (action == "typing" ? "…" : "") + placeOf(chat, topic));
  }
  return BotReply::ok(true);
}

// Drafts animate a message being written in a private chat; nothing is
// created. Each new text of a draft is shown once.
BotReply ChatView::onDraft(const BotRequest& r) {
  Json p = r.params();
  int64_t chat = toInt64(member(p, "chat_id")), draft = toInt64(member(p, "draft_id"));
  if (draft == 0) return BotReply::apiError(400, "Bad Request: TEXTDRAFT_ID_INVALID");
  if (base::trimSpace(toString(member(p, "text"))).empty()) {
    return BotReply::apiError(400, "Bad Request: message text is empty");
  }
  std::string shown = shownText(p, "text");
  std::lock_guard lk(mu_);
  // Forum ids are negative, so the sign test is what refuses drafts in groups.
  if (chat <= 0 || !nextMessageID_.contains(chat)) return BotReply::apiError(400, "Bad Request: TEXTDRAFT_PEER_INVALID");
  // A new draft starts out as an empty string, so its first visible text counts as a change. The
  // texts "Hel", "Hel", "Hello" print two lines, and only those two restart the quiet period.
  std::string& last = drafts_[{chat, draft}];
  if (last != shown) {
    last = shown;
    out_.chat("✍️  Bot drafting…", shown);
    touch();
  }
  return BotReply::ok(true);
}

BotReply ChatView::onMenu(const BotRequest& r) {
  std::string menu;
  Json p = r.params();
  const Json& commands = member(p, "commands");
  if (commands.is_array()) {
    for (const auto& c : commands) menu += (menu.empty() ? "/" : " /") + toString(member(c, "command"));
  }
  std::lock_guard lk(mu_);
  out_.chat("☰  Bot menu:", menu);
  return BotReply::ok(true);
}

BotReply ChatView::onCallbackAnswer(const BotRequest& r) {
  std::string text = toString(member(r.params(), "text"));
  std::lock_guard lk(mu_);
  // Bots may answer a press without text just to acknowledge it, and that shows the user nothing.
  if (!text.empty()) out_.chat("💬 Bot notice:", text);
  return BotReply::ok(true);
}

bool ChatView::waitCalled(const std::string& method, std::chrono::milliseconds timeout) const {
  return api_.waitForRequests(method, 1, timeout);
}

bool ChatView::waitHandled(int64_t updateID, std::chrono::milliseconds timeout) const {
  auto until = Clock::now() + timeout;
  for (;;) {
    for (const auto& r : api_.requests("getUpdates")) {
      // A getUpdates offset confirms the updates below it, so update 7 counts as handled once a
      // request with offset 8 or more arrives. The requests are scanned before the clock is
      // checked, so a zero timeout still gets one look.
      if (toInt64(member(r.params(), "offset")) > updateID) return true;
    }
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns at once if the last change is already old enough. With quiet at 500 ms and limit at 10
// s, a bot that edits every 300 ms keeps this waiting for the full 10 s; the caller is not told
// which of the two ended the wait.
void ChatView::waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
  auto until = Clock::now() + limit;
  for (;;) {
    Clock::time_point last;
    {
      // Held only for the copy: the handlers need mu_ to record further changes during the sleep.
      std::lock_guard lk(mu_);
      last = lastChange_;
    }
    auto now = Clock::now();
    if (now - last >= quiet || now >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChatView::Counts ChatView::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

}  // namespace hostsim
