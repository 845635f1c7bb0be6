/*
 * Sends messages, edits, callback answers, deletes and an upload to a fake Bot API and compares
 * the recorded requests with the parameters Telegram should get. A reply queued with enqueue
 * answers the next call of that method; with none queued the call succeeds. Later tests cover what
 * happens on the way out: deletes wait while their chat is held, long texts are cut by UTF-16
 * length, and registered secrets are replaced by a marker.
 */
#include "telegram/outbound/messages.h"

#include <fstream>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/plugin_rig.h"
#include "base/secrets.h"
#include "telegram/outbound/api.h"
#include "telegram/outbound/outbox.h"
#include "telegram/text/utf8.h"
#include "support/test_helpers.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::LogLines;
using testsupport::BotReply;
using testsupport::FakeBotApi;

constexpr const char* kToken = "123456:TEST-token";

class MessagesTest : public ::testing::Test {
 protected:
  FakeBotApi api_;
  // Built from the address of api_, so api_ must stay declared above it: members are initialized
  // in the order of their declaration.
  botAPI bot_{newHTTPClient(HttpClientOptions{}), api_.baseURL(), kToken};
  base::Ctx ctx_ = base::Context::background();
  // Command responses and panels: Markdown, whatever the outbound mode says.
  textFormat markdown_{"markdown", "text"};
};

TEST(InlineKeyboardTest, WireForm) {
  EXPECT_EQ(buildInlineKeyboard({{{"主链", "switch:abc"}}}).dump(),
            R"({"inline_keyboard":[[{"callback_data":"switch:abc","text":"主链"}]]})");
  EXPECT_EQ(buildInlineKeyboard({{{"a", "1"}, {"b", ""}}, {}}).dump(),
            R"({"inline_keyboard":[[{"callback_data":"1","text":"a"},{"callback_data":"","text":"b"}],[]]})");
}

TEST_F(MessagesTest, SendTextMessage) {
  auto kb = buildInlineKeyboard({{{"ok", "x:1"}}});
  auto id = sendTextMessage(ctx_, bot_, "-42", "**hi**", markdown_, kb);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_GT(*id, 0);
  EXPECT_EQ(api_.last("sendMessage")->params(),
            (Json{{"chat_id", "-42"}, {"text", "<b>hi</b>"}, {"parse_mode", "HTML"}, {"reply_markup", kb}}));

  // No keyboard: no reply markup. Plain text: no parse mode.
  ASSERT_TRUE(sendTextMessage(ctx_, bot_, "-42", "a < b", {"text", "text"}, Json()));
  // The "<" stays unescaped: without a parse mode Telegram shows the text as it comes.
  EXPECT_EQ(api_.last("sendMessage")->params(), (Json{{"chat_id", "-42"}, {"text", "a < b"}}));

  api_.enqueue("sendMessage", BotReply::apiError(403, "Forbidden: bot was blocked by the user"));
  auto refused = sendTextMessage(ctx_, bot_, "-42", "x", markdown_, Json());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "telegram api error 403: Forbidden: bot was blocked by the user");

  auto noClient = sendTextMessage(ctx_, botAPI{nullptr, api_.baseURL(), kToken}, "-42", "x", markdown_, Json());
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().message(), "bot not initialized");
}

TEST_F(MessagesTest, EditAndAnswerPayloads) {
  auto kb = buildInlineKeyboard({{{"b", "c"}}});
  (void)editMessageText(ctx_, bot_, "-42", 9, "**x**", markdown_, kb);
  EXPECT_EQ(api_.last("editMessageText")->params(),
            (Json{{"chat_id", "-42"}, {"message_id", 9}, {"text", "<b>x</b>"}, {"parse_mode", "HTML"},
                  {"reply_markup", kb}}));

  EXPECT_FALSE(answerCallbackQuery(ctx_, bot_, "cb1", ""));
  // An empty text drops both text and show_alert; with a text, as below, both are sent.
  EXPECT_EQ(api_.last("answerCallbackQuery")->params(), (Json{{"callback_query_id", "cb1"}}));
  EXPECT_FALSE(answerCallbackQuery(ctx_, bot_, "cb2", "已切换"));
  EXPECT_EQ(api_.last("answerCallbackQuery")->params(),
            (Json{{"callback_query_id", "cb2"}, {"text", "已切换"}, {"show_alert", false}}));
  api_.enqueue("answerCallbackQuery", BotReply::apiError(400, "Bad Request: query is too old"));
  EXPECT_TRUE(answerCallbackQuery(ctx_, bot_, "cb3", ""));
}

TEST_F(MessagesTest, DeleteMessageOutcomes) {
  struct Case {
    const char* name;
    int64_t id;
    std::optional<BotReply> reply;
    bool wantErr;
    bool wantLog;
  };
  const Case cases[] = {
      {"deleted", 5, BotReply::ok(true), false, false},
      {"already gone", 5, BotReply::apiError(400, "Bad Request: message to delete not found"), false, false},
      {"refused", 5, BotReply::apiError(400, "Bad Request: message can't be deleted"), true, true},
      {"no id", 0, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    // api_ keeps its requests from case to case, so each case counts only those added from here
    // on.
    size_t before = api_.requests("deleteMessage").size();
    if (c.reply) api_.enqueue("deleteMessage", *c.reply);
    base::Error err = deleteMessage(ctx_, bot_, "-42", c.id);
    // A message that is already gone counts as deleted: the 400 for it gives neither an error nor
    // a log line, while the other 400 gives both.
    EXPECT_EQ(static_cast<bool>(err), c.wantErr);
    EXPECT_EQ(api_.requests("deleteMessage").size() - before, c.id > 0 ? 1u : 0u);
    auto lines = logs.of("telegram.delete_failed");
    ASSERT_EQ(lines.size(), c.wantLog ? 1u : 0u);
    if (c.wantLog) {
      EXPECT_NE(lines[0].find("WARN telegram.delete_failed component=plugin.telegram-bot mode=external "
                              "chat_id=-42 message_id=5 err="),
                std::string::npos)
          << lines[0];
      // Bot API URLs carry the token in their path, so an error text quoting the URL would put it
      // in the log.
      EXPECT_EQ(lines[0].find(kToken), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace telegram

namespace telegram {
namespace {

using testsupport::repeat;

// Deletes made while their chat is held after a 429 wait for the hold's
// end and are made then: posted ones without holding a thread, direct ones
// in the outbox's queue; a posted delete that meets a 429 itself goes again.
TEST_F(MessagesTest, DeletesWaitOutTheirChatsHold) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  enum class How { kPosted, kPostedMeetsTheHold, kDirect };
  for (How how : {How::kPosted, How::kPostedMeetsTheHold, How::kDirect}) {
    SCOPED_TRACE(static_cast<int>(how));
    api_.clearRequests();
    // A new outbox for each round, so a hold from the round before cannot delay this one.
    auto outbox = std::make_shared<Outbox>();
    botAPI paced = bot_;
    paced.outbox = outbox;
    Clock::time_point held = Clock::now();
    if (how == How::kPostedMeetsTheHold) {
      // Only the first delete gets the 429; the second try finds no queued reply and succeeds,
      // which makes two requests.
      api_.enqueue("deleteMessage", BotReply::tooManyRequests(1));
    } else {
      // Another call into the chat met a 429: the chat is held for 1 s.
      ASSERT_TRUE(outbox->post(Lane::kLive, "100", "", [] {
        // No request is made here: the error this function returns is what starts the hold, so the
        // fake sees only the delete itself.
        return base::Error("telegram api error 429: Too Many Requests: retry after 1");
      }));
      // post may return before its function has run, so this waits for the hold; a delete sent
      // earlier could go out at once and prove nothing.
      ASSERT_TRUE(testsupport::eventually([&] { return outbox->holdRemaining("100") > 0s; }));
    }
    std::promise<base::Error> outcome;
    // deleteMessage blocks until the delete is made, so its result can be stored at once;
    // postDelete reports through the callback, and the future below serves both.
    if (how == How::kDirect) {
      outcome.set_value(deleteMessage(ctx_, paced, "100", 7));
    } else {
      postDelete(deleteContext(ctx_), paced, "100", 7, [&](const base::Error& err) { outcome.set_value(err); });
    }
    auto got = outcome.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(got.get());
    auto reqs = api_.requests("deleteMessage");
    ASSERT_EQ(reqs.size(), how == How::kPostedMeetsTheHold ? 2u : 1u);
    EXPECT_EQ(reqs.back().params(), (Json{{"chat_id", "100"}, {"message_id", 7}}));
    // The hold lasts 1 s; the bound is 100 ms lower to leave room for timing.
    EXPECT_GE(Clock::now() - held, 900ms) << "the delete went during the hold";
    outbox->stop();
  }
}

TEST(ShortTextLimitTest, CutsCountUTF16Units) {
  const std::string emoji = "😀";  // two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    size_t units;
    std::string want;
  };
  // The "…" takes one unit of the limit. In the wide case 90 + 60 * 2 = 210 units exceed 200,
  // which leaves 199 for text: 90 + 54 * 2 = 198 fit, and a 55th emoji would need 200. With a
  // limit of 3, two units are left; "a" takes one and an emoji needs two, so only "a" stays. The
  // lone byte 0xFF becomes U+FFFD, three bytes but one unit.
  const Case cases[] = {
      {"fits", std::string(200, 'a'), 200, std::string(200, 'a')},
      {"one over", std::string(201, 'a'), 200, std::string(199, 'a') + "…"},
      {"wide characters", std::string(90, 'a') + repeat(emoji, 60), 200, std::string(90, 'a') + repeat(emoji, 54) + "…"},
      {"never splits a pair", "a" + emoji + emoji, 3, "a…"},
      {"CJK counts one each", "切换到此链切换到此链", 5, "切换到此…"},
      {"invalid bytes repaired", std::string("ab\xff"), 10, "ab\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = cutToUnits(c.text, c.units);
    EXPECT_LE(utf16Length(got), c.units);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(MessagesTest, ToastsAndButtonLabelsKeepTelegramsLimits) {
  ASSERT_FALSE(answerCallbackQuery(ctx_, bot_, "cb", std::string(200'011, 'x')));
  std::string toast = base::toString(api_.last("answerCallbackQuery")->params()["text"]);
  EXPECT_EQ(utf16Length(toast), kCallbackAnswerLimit);
  EXPECT_TRUE(toast.ends_with("…"));

  Json kb = buildInlineKeyboard({{{std::string(100, 'b'), "x:1"}, {"", "x:2"}}});
  std::string label = kb["inline_keyboard"][0][0]["text"];
  EXPECT_EQ(utf16Length(label), kButtonTextLimit);
  EXPECT_TRUE(label.ends_with("…"));
  // Telegram refuses a button with an empty text, so the "…" alone stands in for it.
  EXPECT_EQ(kb["inline_keyboard"][0][1]["text"], "…");
}

TEST_F(MessagesTest, RegisteredSecretsNeverReachAChat) {
  const std::string secret = "987654:registered-secret-value";
  // Must come before the calls below: a value is replaced only once it is registered.
  base::registerSecret(secret);
  ASSERT_FALSE(answerCallbackQuery(ctx_, bot_, "cb", "failed: " + secret));
  EXPECT_EQ(api_.last("answerCallbackQuery")->params()["text"], "failed: <redacted>");
  Json kb = buildInlineKeyboard({{{"label " + secret, "x:1"}}});
  ASSERT_TRUE(sendTextMessage(ctx_, bot_, "-42", "error " + secret, markdown_, kb));
  std::string body = api_.last("sendMessage")->json.dump();
  EXPECT_EQ(body.find("registered-secret-value"), std::string::npos) << body;
  EXPECT_NE(body.find("error &lt;redacted&gt;"), std::string::npos) << body;  // HTML: the marker as text
  EXPECT_NE(body.find("label <redacted>"), std::string::npos) << body;
  // Multipart fields too.
  testsupport::TempDir dir;
  std::string path = dir.file("a.txt");
  std::ofstream(path) << "x";
  auto sent = callSendMultipart(ctx_, bot_, "sendDocument", {{"chat_id", "-42"}, {"caption", secret}}, "document", path);
  ASSERT_TRUE(sent) << sent.error().message();
  // No parse mode is set for this caption, so the marker's angle brackets stay unescaped.
  EXPECT_EQ(api_.last("sendDocument")->fields["caption"], "<redacted>");
}

}  // namespace
}  // namespace telegram
