// The fake Bot API's strict mode and scripted rate limits, over real HTTP.
#include "support/fake_bot_api.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include "support/test_helpers.h"

namespace testsupport {
namespace {

using base::Json;

// Status 0 means that no HTTP response came; the body is null when it is not JSON.
struct Answer {
  int status = 0;
  Json body;
};

// Each call uses its own client, closed on return, so no idle connection is left to delay the
// server's shutdown. The token in the path is arbitrary because these tests set no Options::token.
Answer post(FakeBotApi& api, const std::string& method, const Json& params) {
  httplib::Client cli("127.0.0.1", api.port());
  auto res = cli.Post("/bot1:t/" + method, base::dumpJSON(params), "application/json");
  if (!res) return {};
  return {res->status, base::parseJSON(res->body).value_or(Json())};
}

using testsupport::repeat;

// All cases go to one server in table order, so the recorded requests can be matched to the cases
// by index.
TEST(FakeBotApiTest, StrictChecksWhatTelegramRefuses) {
  struct Case {
    const char* name;
    std::string method;
    Json params;
    std::string error;  // empty: accepted
  };
  const Json html = "HTML";
  // The length cases come in pairs around the limit. The emoji takes two UTF-16 units, so 2048 of
  // them make exactly 4096 and are accepted, and one more letter makes 4097. Byte offsets in the
  // errors count from 0: in "a<br>b" the tag starts at 1.
  std::vector<Case> cases = {
      {"valid HTML", "sendMessage", {{"chat_id", 1}, {"text", "<b>x</b> &amp;"}, {"parse_mode", html}}, ""},
      {"br refused", "sendMessage", {{"chat_id", 1}, {"text", "a<br>b"}, {"parse_mode", html}},
       "Bad Request: can't parse entities: Unsupported start tag \"br\" at byte offset 1"},
      {"br is text without parse_mode", "sendMessage", {{"chat_id", 1}, {"text", "a<br>b"}}, ""},
      {"lower-case parse mode is HTML too", "sendMessage", {{"chat_id", 1}, {"text", "<i>x"}, {"parse_mode", "html"}},
       "Bad Request: can't parse entities: Can't find end tag corresponding to start tag \"i\""},
      {"caption checked", "sendPhoto", {{"chat_id", 1}, {"photo", "f"}, {"caption", "<span>x</span>"}, {"parse_mode", html}},
       "Bad Request: can't parse entities: Tag \"span\" must have class \"tg-spoiler\" at byte offset 0"},
      {"4096 units of text", "sendMessage", {{"chat_id", 1}, {"text", repeat("😀", 2048)}}, ""},
      {"4097 units of text", "sendMessage", {{"chat_id", 1}, {"text", repeat("😀", 2048) + "a"}},
       "Bad Request: message is too long"},
      {"tags do not count", "sendMessage",
       {{"chat_id", 1}, {"text", "<b>" + std::string(4096, 'a') + "</b>"}, {"parse_mode", html}}, ""},
      {"entities count once", "sendMessage",
       {{"chat_id", 1}, {"text", repeat("&amp;", 4097)}, {"parse_mode", html}}, "Bad Request: message is too long"},
      {"1024 units of caption", "sendDocument", {{"chat_id", 1}, {"document", "f"}, {"caption", std::string(1024, 'c')}}, ""},
      {"1025 units of caption", "sendDocument", {{"chat_id", 1}, {"document", "f"}, {"caption", std::string(1025, 'c')}},
       "Bad Request: message caption is too long"},
      {"empty text", "sendMessage", {{"chat_id", 1}, {"text", "<b> </b>"}, {"parse_mode", html}},
       "Bad Request: message text is empty"},
      {"missing text", "sendMessage", {{"chat_id", 1}}, "Bad Request: message text is empty"},
      {"edit checked", "editMessageText", {{"chat_id", 1}, {"message_id", 99}, {"text", "<b>"}, {"parse_mode", html}},
       "Bad Request: can't parse entities: Can't find end tag corresponding to start tag \"b\""},
  };
  FakeBotApi api;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = post(api, c.method, c.params);
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 200) << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 400);
    // The whole body is compared, so an extra member or a different byte offset fails the case
    // too.
    EXPECT_EQ(a.body, (Json{{"ok", false}, {"error_code", 400}, {"description", c.error}}));
  }
  // Every call is recorded with its params, refused or not.
  ASSERT_EQ(api.requests().size(), cases.size());
  // Index 1 is the second case, whose text must be recorded as sent although it was refused.
  EXPECT_EQ(api.requests()[1].params()["text"], "a<br>b");

  // A scripted reply is what Telegram answers, whatever was sent.
  api.enqueue("sendMessage", BotReply::ok(true));
  // The same content was refused above, so 200 shows that the queued reply is taken before the
  // strict checks.
  EXPECT_EQ(post(api, "sendMessage", {{"chat_id", 1}, {"text", "a<br>b"}, {"parse_mode", "HTML"}}).status, 200);

  // The queued reply is used up by now, so the next 200 can come only from switching the checks
  // off.
  api.setStrict(false);
  EXPECT_EQ(post(api, "sendMessage", {{"chat_id", 1}, {"text", "a<br>b"}, {"parse_mode", "HTML"}}).status, 200);
}

// Each edit is compared with what the last accepted call left behind, so the order of the calls
// below matters.
TEST(FakeBotApiTest, EditThatChangesNothingIsRefused) {
  FakeBotApi api;
  Json kb = {{"inline_keyboard", {{{{"text", "k"}, {"callback_data", "d"}}}}}};
  Answer sent = post(api, "sendMessage", {{"chat_id", -42}, {"text", "one"}, {"reply_markup", kb}});
  ASSERT_EQ(sent.status, 200);
  // Taken from the reply, so that the test does not depend on how ids are numbered.
  Json id = sent.body["result"]["message_id"];
  auto edit = [&](const std::string& text, const Json& markup) {
    Json p = {{"chat_id", -42}, {"message_id", id}, {"text", text}};
    // A null markup leaves the member out of the request instead of sending null.
    if (!markup.is_null()) p["reply_markup"] = markup;
    return post(api, "editMessageText", p).status;
  };
  // Same text and keyboard as the message that was sent, so nothing would change.
  EXPECT_EQ(edit("one", kb), 400);
  EXPECT_EQ(edit("one", Json()), 200);  // the keyboard goes
  // Repeats the edit just accepted, which shows that an edit updates the remembered content.
  EXPECT_EQ(edit("one", Json()), 400);
  EXPECT_EQ(edit("two", Json()), 200);
  EXPECT_EQ(api.last("editMessageText")->params()["text"], "two");
}

// Both limits are active at once, with different waits (7 and 3), so the reply tells which of them
// was hit.
TEST(FakeBotApiTest, ScriptedRateLimits) {
  FakeBotApi api;
  api.tooManyRequests("sendMessage", 2, 7);
  api.tooManyRequestsInChat("-42", 1, 3);
  Json limited = {{"ok", false},
                  {"error_code", 429},
                  {"description", "Too Many Requests: retry after 7"},
                  {"parameters", {{"retry_after", 7}}}};
  // Chat 5 is not the limited chat, so these calls use up only the method's limit: two get 429 and
  // the third passes.
  Json toChat = {{"chat_id", 5}, {"text", "x"}};
  for (int i = 0; i < 2; ++i) {
    Answer a = post(api, "sendMessage", toChat);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body, limited);
  }
  EXPECT_EQ(post(api, "sendMessage", toChat).status, 200);
  // The chat's limit hits any method into that chat, once.
  EXPECT_EQ(post(api, "sendChatAction", {{"chat_id", 7}, {"action", "typing"}}).status, 200);
  // The id is sent as a number while the limit was given as the string "-42"; they must still
  // match.
  Answer a = post(api, "sendChatAction", {{"chat_id", -42}, {"action", "typing"}});
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body["parameters"]["retry_after"], 3);
  EXPECT_EQ(post(api, "sendChatAction", {{"chat_id", -42}, {"action", "typing"}}).status, 200);
}

// Covers the path from a pushed button press to getUpdates, then the methods whose default result
// is a plain true.
TEST(FakeBotApiTest, CallbackQueriesAndPlainMethods) {
  FakeBotApi api;
  int64_t id = api.pushCallbackQuery(-42, 17, "switch:c1", 9, "Bob");
  // The update is already there, so a zero timeout is enough and the test does not wait.
  Answer got = post(api, "getUpdates", {{"timeout", 0}});
  ASSERT_EQ(got.status, 200);
  ASSERT_EQ(got.body["result"].size(), 1u);
  const Json& u = got.body["result"][0];
  EXPECT_EQ(u["update_id"], id);
  EXPECT_EQ(u["callback_query"]["data"], "switch:c1");
  EXPECT_EQ(u["callback_query"]["message"]["message_id"], 17);
  EXPECT_EQ(u["callback_query"]["message"]["chat"]["id"], -42);
  EXPECT_EQ(u["callback_query"]["from"]["id"], 9);
  // Checks only that there is an id, leaving its format free.
  EXPECT_FALSE(base::toString(u["callback_query"]["id"]).empty());
  // None of these has a default branch of its own. sendChatAction is in the list because its name
  // starts with "send" yet must not produce a message.
  for (const char* m : {"answerCallbackQuery", "deleteMessage", "sendChatAction", "setMyCommands", "deleteWebhook"}) {
    Answer a = post(api, m, {{"chat_id", -42}});
    EXPECT_EQ(a.status, 200) << m;
    EXPECT_EQ(a.body["result"], true) << m;
  }
}

}  // namespace
}  // namespace testsupport
