/*
 * Checks the layer that talks to the Telegram Bot API, from building URLs to saving downloaded
 * files. The first tests call pure functions with tables of input and expected output. The later
 * ones share a fixture that sends real HTTP requests to a fake server. There a test scripts a
 * reply for a method with enqueue(), makes the call, and then reads back the request the server
 * recorded. Replies have to be scripted before the call that is to meet them, and a method without
 * a script gets the fake's default answer.
 */
#include "telegram/outbound/api.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/temp_dir.h"

namespace telegram {
namespace {

using base::Json;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::BotReply;
using testsupport::FakeBotApi;
using testsupport::readFile;
namespace fs = std::filesystem;

// The colon is part of the token and stays unescaped in the URLs expected below.
constexpr const char* kApiToken = "123456:TEST-token";

// Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of the
// statement, so the content is on disk before the caller uses the path.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sorted because a directory iterator gives no fixed order. Bare names let a test compare the
// result with a literal list, which also shows up leftover temporary files.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TelegramURLTest, MethodAndFileURLs) {
  struct Case {
    const char* base;
    const char* arg;
    bool file;
    const char* want;
  };
  // Trailing slashes of the base and leading slashes of the file path are dropped, while a path
  // prefix in the base stays. In a file path "/" and "~" are kept, and "?", "#" and "%" become
  // %3F, %23 and %25, as they would otherwise end the path or read as an escape. Non-ASCII letters
  // are escaped byte by byte in UTF-8.
  const Case cases[] = {
      {"https://api.telegram.org", "getMe", false, "https://api.telegram.org/bot123456:TEST-token/getMe"},
      {"https://api.telegram.org///", "getMe", false, "https://api.telegram.org/bot123456:TEST-token/getMe"},
      {"http://h:8081/prefix/", "sendMessage", false, "http://h:8081/prefix/bot123456:TEST-token/sendMessage"},
      {"https://api.telegram.org", "photos/file_1.jpg", true,
       "https://api.telegram.org/file/bot123456:TEST-token/photos/file_1.jpg"},
      {"https://api.telegram.org/", "//documents/my report.pdf", true,
       "https://api.telegram.org/file/bot123456:TEST-token/documents/my%20report.pdf"},
      {"https://x", "a/b?c#d/%e~f", true, "https://x/file/bot123456:TEST-token/a/b%3Fc%23d/%25e~f"},
      {"https://x", "docs/отчёт.txt", true, "https://x/file/bot123456:TEST-token/docs/%D0%BE%D1%82%D1%87%D1%91%D1%82.txt"},
  };
  for (const auto& c : cases) {
    std::string got = c.file ? telegramFileURL(c.base, kApiToken, c.arg) : telegramMethodURL(c.base, kApiToken, c.arg);
    EXPECT_EQ(got, c.want) << c.base << " " << c.arg;
  }
}

TEST(DecodeTelegramResponseTest, Envelopes) {
  struct Case {
    long status;
    std::string body;
    std::string wantErr;  // empty: success; "prefix*": starts with prefix
    Json wantResult;      // the target after decoding (starts as "unset")
  };
  // A marker that none of the bodies decodes to, so a target left alone can be told from one that
  // was overwritten. A missing result and an explicit null both leave it in place, while an empty
  // array replaces it.
  const Json unset = "unset";
  // Success needs both a good status and "ok":true: a 500 with "ok":true is still an error.
  // Without a description the error quotes the body, trimmed of surrounding blanks.
  const Case cases[] = {
      {200, R"({"ok":true,"result":{"message_id":5}})", "", {{"message_id", 5}}},
      {200, R"({"ok":true})", "", unset},
      {200, R"({"ok":true,"result":null})", "", unset},
      {200, R"({"ok":true,"result":[]})", "", Json::array()},
      {200, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})",
       "telegram api error 400: Bad Request: chat not found", unset},
      {404, R"({"ok":false})", R"(telegram api error: {"ok":false})", unset},
      {404, "  {\"ok\":false}\n", R"(telegram api error: {"ok":false})", unset},
      {500, R"({"ok":true,"result":1})", R"(telegram api error: {"ok":true,"result":1})", unset},
      {429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3"})",
       "telegram api error 429: Too Many Requests: retry after 3", unset},
      {200, "null", "telegram api error: null", unset},
      {502, "<html><body>502 Bad Gateway</body></html>", "telegram response 502: answer is not JSON*", unset},
      {200, "", "telegram response 200: answer is not JSON*", unset},
      {200, R"({"ok":"yes"})", "telegram response 200: json: cannot unmarshal string into field \"ok\" of type bool", unset},
      {400, R"({"ok":false,"error_code":"x"})", "telegram response 400: *", unset},
      {200, R"([1])", "telegram response 200: json: cannot unmarshal array into a response envelope", unset},
  };
  for (const auto& c : cases) {
    Json result = unset;
    // The status line is the bare number, with no reason phrase. That is why the 502 HTML page
    // gives "answer is not JSON" here, while the next test, which passes "502 Bad Gateway", gets
    // the phrase in the error.
    HttpResponse resp{c.status, std::to_string(c.status), c.body};
    base::Error err = decodeTelegramResponse(resp, &result);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.message();
    } else if (c.wantErr.back() == '*') {
      // The star is cut off before comparing. It marks errors that wrap a decoder's error, so
      // these cases also check for a cause.
      EXPECT_THAT(err.message(), StartsWith(c.wantErr.substr(0, c.wantErr.size() - 1))) << c.body;
      EXPECT_TRUE(err.cause()) << "the decoder's error stays reachable: " << c.body;
    } else {
      EXPECT_EQ(err.message(), c.wantErr) << c.body;
    }
    // Compared after failures too: an error must leave the caller's target as it was.
    EXPECT_EQ(result, c.wantResult) << c.body;
  }
  // Without a target a result is simply dropped.
  EXPECT_FALSE(decodeTelegramResponse({200, "200 OK", R"({"ok":true,"result":1})"}, nullptr));
}

TEST(DecodeTelegramResponseTest, AnAnswerThatIsNotJSONNamesItsStatusNotTheParser) {
  struct Case {
    HttpResponse resp;
    std::string want;
    bool serverFault;
  };
  // With a reason phrase in the status line, a non-JSON 5xx answer is reported by that phrase.
  // Without one, or with status 200, the text says that the answer is not JSON. A 200 with an HTML
  // page still counts as a server fault, since something other than the Bot API answered.
  const Case cases[] = {
      {{502, "502 Bad Gateway", BotReply::badGateway().body}, "telegram api error 502: Bad Gateway", true},
      {{504, "504 Gateway Timeout", ""}, "telegram api error 504: Gateway Timeout", true},
      {{200, "200 OK", "<html>captive portal</html>"}, "telegram response 200: answer is not JSON", true},
      {{502, "502", "oops"}, "telegram response 502: answer is not JSON", true},
      // Telegram's own 5xx envelope keeps its description and is a server fault.
      {{500, "500 Internal Server Error", R"({"ok":false,"error_code":500,"description":"Internal Server Error"})"},
       "telegram api error 500: Internal Server Error", true},
      {{400, "400 Bad Request", R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"},
       "telegram api error 400: Bad Request: chat not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resp.body);
    base::Error err = decodeTelegramResponse(c.resp, nullptr);
    EXPECT_EQ(err.message(), c.want);
    // The kind of error is checked apart from its text, because the texts look alike: "telegram
    // api error 500: ..." is a server fault and "telegram api error 400: ..." is not.
    EXPECT_EQ(base::is(err, ErrServerFault()), c.serverFault);
  }
}

TEST(DecodeSentMessageTest, MessageIDs) {
  struct Case {
    Json result;
    bool ok;
    int64_t id;
  };
  // A null result or an object without an id decodes to 0 and is no error. A float passes when it
  // is whole (42.0) and fails otherwise (4.5). 9007199254740993 is 2^53 + 1, which a double can't
  // hold, so a detour through floating point would return ...992 and fail the case.
  const Case cases[] = {
      {nullptr, true, 0},
      {Json::object(), true, 0},
      {{{"message_id", 42}}, true, 42},
      {{{"message_id", 42.0}}, true, 42},
      {{{"message_id", 9007199254740993LL}}, true, 9007199254740993LL},
      {{{"message_id", "42"}}, false, 0},
      {{{"message_id", 4.5}}, false, 0},
      {true, false, 0},
      {Json::array({1}), false, 0},
  };
  for (const auto& c : cases) {
    auto got = decodeSentMessage(c.result);
    ASSERT_EQ(got.has_value(), c.ok) << c.result.dump();
    if (c.ok) {
      EXPECT_EQ(got->MessageID, c.id) << c.result.dump();
    }
  }
}

TEST(MediaSourceTest, Empty) {
  struct Case {
    mediaSource src;
    bool empty;
  };
  // The values are Field, FileID, URL and FilePath. The source is chosen by the first raw
  // non-empty string and trimmed afterwards: with a FileID of two blanks the FileID is chosen,
  // trims to nothing, and the valid path behind it is not used.
  const Case cases[] = {
      {{"photo", "", "", ""}, true},
      {{"photo", "  ", "", "/tmp/x"}, true},  // the first non-empty decides, after trimming
      {{"photo", "", "\t", ""}, true},
      {{"photo", "", "", "/tmp/x"}, false},
      {{"photo", "AgAD", "", ""}, false},
      {{"photo", "", "https://x/y.jpg", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.src.empty(), c.empty) << c.src.FileID << "|" << c.src.URL << "|" << c.src.FilePath;
  }
}

// A fake Bot API over plain HTTP with a client that ignores the environment.
class ApiTest : public ::testing::Test {
 protected:
  // Declared before client_ and so destroyed after it. Idle keep-alive connections still held by a
  // client would delay the fake server's shutdown.
  FakeBotApi api_;
  HttpClientPtr client_ = newHTTPClient(HttpClientOptions{});
  base::Ctx ctx_ = base::Context::background();
  testsupport::TempDir tmp_;

  std::string base() const { return api_.baseURL(); }
  // Each call builds a new botAPI around the same client_, so separate calls share its
  // connections. ConnectionsAreReused depends on this.
  botAPI api() const { return {client_, base(), kApiToken}; }
};

TEST_F(ApiTest, JSONCallSendsPayloadAndReturnsResult) {
  auto got = telegramCall(ctx_, api(), "getMe", Json::object());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["username"], "fake_bot");

  auto req = api_.last("getMe");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->httpMethod, "POST");
  EXPECT_EQ(req->token, kApiToken);
  EXPECT_EQ(req->header("Content-Type"), "application/json");
  EXPECT_EQ(req->json, Json::object());
}

TEST_F(ApiTest, InvalidUTF8IsReplacedInPayload) {
  // The byte 0xFF can't occur in UTF-8. It is replaced by U+FFFD, which is EF BF BD in UTF-8, and
  // the text around it is kept. The blank after the escape matters in the literal: a "b" directly
  // behind it would be read as another hex digit.
  auto id = callSend(ctx_, api(), "sendMessage",
                     {{"chat_id", "-42"}, {"text", std::string("bad \xff byte")}});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "1");
  auto req = api_.last("sendMessage");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->json["text"], "bad \xEF\xBF\xBD byte");
}

// JSON has no way to write NaN, so encoding fails before a connection is needed. The empty request
// list shows that no altered payload went out in its place.
TEST_F(ApiTest, UnencodablePayloadFailsBeforeAnyTraffic) {
  base::Error err = callTelegramJSON(ctx_, api(), "sendMessage",
                                     {{"x", std::nan("")}}, nullptr);
  EXPECT_EQ(err.message(), "marshal payload: json: unsupported value: NaN");
  EXPECT_TRUE(err.cause());
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(ApiTest, TypedResults) {
  // One reply is queued for each method, so the calls below could run in another order and still
  // meet the right one.
  api_.enqueue("sendMessage", BotReply::okWithoutResult());
  api_.enqueue("getUpdates", BotReply::okWithoutResult());
  api_.enqueue("getFile", BotReply::okWithoutResult());
  api_.enqueue("getChat", BotReply::ok(Json::array({1, 2})));
  api_.enqueue("sendDice", BotReply::ok(true));

  auto sent = callSend(ctx_, api(), "sendMessage", {{"chat_id", 1}});
  ASSERT_TRUE(sent) << sent.error().message();
  // A missing result decodes to message id 0, which callSend returns as an empty string and not as
  // "0". Callers can thus tell "sent, id unknown" from a real id.
  EXPECT_EQ(*sent, "");
  auto updates = telegramCall(ctx_, api(), "getUpdates", Json::object());
  ASSERT_TRUE(updates);
  EXPECT_TRUE(updates->is_null());
  auto file = telegramCallMap(ctx_, api(), "getFile", Json::object());
  ASSERT_TRUE(file);
  // The same answer without a result gives null from telegramCall but an empty object from
  // telegramCallMap, so map callers can look up keys without a null check. An array is refused, as
  // the getChat call shows.
  EXPECT_EQ(*file, Json::object());
  auto chat = telegramCallMap(ctx_, api(), "getChat", Json::object());
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message(), "json: cannot unmarshal array into a map");
  auto dice = callSend(ctx_, api(), "sendDice", {{"chat_id", 1}});
  ASSERT_FALSE(dice);
  EXPECT_EQ(dice.error().message(), "json: cannot unmarshal bool into a sent message");
}

TEST_F(ApiTest, APIErrorsCarryTheDescription) {
  // The three replies take three ways to an error text: the envelope's description, the HTTP
  // reason phrase for an HTML page, and the quoted body for an envelope without a description.
  api_.enqueue("deleteMessage", BotReply::apiError(400, "Bad Request: message to delete not found"));
  api_.enqueue("getMe", BotReply::badGateway());
  api_.enqueue("getChat", BotReply::raw(404, R"({"ok":false})", "application/json"));

  auto del = telegramCall(ctx_, api(), "deleteMessage", Json::object());
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "telegram api error 400: Bad Request: message to delete not found");
  auto me = telegramCall(ctx_, api(), "getMe", Json::object());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message(), "telegram api error 502: Bad Gateway");
  auto chat = telegramCall(ctx_, api(), "getChat", Json::object());
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message(), R"(telegram api error: {"ok":false})");
}

TEST_F(ApiTest, MultipartCallSendsFieldsAndFile) {
  std::string path = tmp_.file("photo one.jpg");
  // The length is given because the content holds a NUL byte: 1 + 3 + 1 + 1 + 7 = 13. Without it
  // the string would end after the first four bytes, and the test would no longer show that binary
  // data survives the upload.
  std::string content("\x89PNG\0\x01 binary", 13);
  writeFile(path, content);

  // The path is cleaned before use; the part's file name is its last element.
  auto id = callSendMultipart(ctx_, api(), "sendPhoto",
                              {{"chat_id", "-42"}, {"caption", "hi"}}, "photo",
                              tmp_.path() + "/./sub/../photo one.jpg");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "1");
  auto req = api_.last("sendPhoto");
  ASSERT_TRUE(req);
  EXPECT_THAT(req->header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  // With "Expect: 100-continue" a client may hold the body back until the server sends an interim
  // answer, which would slow down uploads.
  EXPECT_EQ(req->header("Expect"), "");
  // The whole map is compared, so the file must travel as a part of its own and not show up among
  // the plain fields.
  EXPECT_EQ(req->fields, (std::map<std::string, std::string>{{"chat_id", "-42"}, {"caption", "hi"}}));
  ASSERT_EQ(req->files.size(), 1u);
  EXPECT_EQ(req->files[0].field, "photo");
  EXPECT_EQ(req->files[0].fileName, "photo one.jpg");
  EXPECT_EQ(req->files[0].contentType, "application/octet-stream");
  EXPECT_EQ(req->files[0].content, content);
}

TEST_F(ApiTest, MultipartFileErrorsComeBeforeAnyTraffic) {
  // A missing file, an empty path and a directory. The directory needs care because on Linux it
  // can be opened for reading and fails only when it is read, which must not happen halfway
  // through a request.
  for (std::string path : {tmp_.file("missing.jpg"), std::string(), tmp_.path()}) {
    auto id = callSendMultipart(ctx_, api(), "sendDocument", {{"chat_id", "1"}},
                                "document", path);
    ASSERT_FALSE(id) << path;
    EXPECT_FALSE(id.error().message().empty());
  }
  auto missing = callSendMultipart(ctx_, api(), "sendDocument", {}, "document",
                                   tmp_.file("missing.jpg"));
  EXPECT_EQ(missing.error().message(), "local file " + tmp_.file("missing.jpg") + ": No such file or directory");
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(ApiTest, SendMediaByReferenceOrUpload) {
  std::string upload = tmp_.file("clip.mp4");
  writeFile(upload, "video-bytes");
  struct Case {
    const char* name;
    mediaSource src;
    std::string caption;
    std::string mode;
    Json metadata;
    Json wantParams;
    bool wantUpload;
  };
  // The source order is file id, URL, then upload; the first case sets all three. The caption is
  // converted to HTML in markdown mode unless the metadata's format says otherwise, and parse_mode
  // is sent only with a converted caption. An empty caption is left out together with its
  // parse_mode.
  const Case cases[] = {
      // Converted exactly once: a second pass would escape the tags.
      {"file id wins over URL", {"photo", "AgADfile", "https://x/y.jpg", upload}, "**hi** <x>", "markdown", nullptr,
       {{"chat_id", "-42"}, {"photo", "AgADfile"}, {"caption", "<b>hi</b> &lt;x&gt;"}, {"parse_mode", "HTML"}},
       false},
      {"URL, plain text", {"document", "", "https://x/y.pdf", ""}, "**hi**", "text", nullptr,
       {{"chat_id", "-42"}, {"document", "https://x/y.pdf"}, {"caption", "**hi**"}}, false},
      {"metadata format wins over the mode", {"audio", "AgADa", "", ""}, "**hi**", "markdown",
       {{"format", "plain"}}, {{"chat_id", "-42"}, {"audio", "AgADa"}, {"caption", "**hi**"}}, false},
      {"no caption", {"photo", "AgADfile", "", ""}, "", "markdown", nullptr,
       {{"chat_id", "-42"}, {"photo", "AgADfile"}}, false},
      {"upload", {"video", "", "", upload}, "**cap**", "markdown", nullptr,
       {{"chat_id", "-42"}, {"caption", "<b>cap</b>"}, {"parse_mode", "HTML"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the method name from the field: "photo" starts with 'p' (112), minus 32 is 'P' (80),
    // which gives "sendPhoto". This holds for lower-case ASCII letters, which all the fields here
    // start with.
    std::string method = "send" + std::string(1, static_cast<char>(c.src.Field[0] - 32)) + c.src.Field.substr(1);
    auto id = sendMedia(ctx_, api(), method, "-42", c.mode, c.src, c.caption, c.metadata);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_FALSE(id->empty());
    auto req = api_.last(method);
    ASSERT_TRUE(req);
    // For the upload the expected parameters have no "video" key, because the file is sent as a
    // separate part, checked below.
    EXPECT_EQ(req->params(), c.wantParams);
    if (c.wantUpload) {
      ASSERT_EQ(req->files.size(), 1u);
      EXPECT_EQ(req->files[0].field, c.src.Field);
      EXPECT_EQ(req->files[0].content, "video-bytes");
    } else {
      EXPECT_TRUE(req->files.empty());
    }
  }
}

TEST_F(ApiTest, ConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) {
    auto r = telegramCall(ctx_, api(), "getMe", Json::object());
    ASSERT_TRUE(r) << r.error().message();
  }
  auto reqs = api_.requests("getMe");
  ASSERT_EQ(reqs.size(), 3u);
  // The port is the client's end of the connection. The calls run one after another, so the same
  // port on the first and third request means that the connection was kept open between them.
  EXPECT_EQ(reqs[0].remotePort, reqs[2].remotePort);
}

TEST_F(ApiTest, ConcurrentCallsShareOneClient) {
  constexpr int kThreads = 8;
  std::vector<std::future<base::Result<std::string>>> results;
  for (int i = 0; i < kThreads; ++i) {
    // The explicit launch policy gives each call its own thread. The default policy may put a call
    // off until get(), and the calls would then run one by one.
    results.push_back(std::async(std::launch::async, [&, i] {
      return callSend(ctx_, api(), "sendMessage", {{"chat_id", i}, {"text", "x"}});
    }));
  }
  std::set<std::string> ids;
  for (auto& f : results) {
    auto id = f.get();
    ASSERT_TRUE(id) << id.error().message();
    ids.insert(*id);
  }
  // The set drops duplicates, so eight distinct ids mean that no two threads were handed the same
  // answer.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));
}

TEST_F(ApiTest, CancelEndsABlockedLongPoll) {
  auto ctx = base::Context::withCancel(base::Context::background());
  auto poll = std::async(std::launch::async, [&] {
    return telegramCall(ctx, api(), "getUpdates", {{"timeout", 30}});
  });
  // Cancelling before the request has reached the server could end the call before its transfer
  // starts, and the blocked poll would go untested.
  ASSERT_TRUE(api_.waitForRequests("getUpdates", 1));
  ctx->cancel();
  // Five seconds is well below the poll's own 30, so the future becomes ready in time because of
  // the cancel and not because the poll ran out.
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto got = poll.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled()));
  EXPECT_THAT(got.error().message(), HasSubstr("context canceled"));

  // The client stays usable after an aborted transfer.
  api_.pushUpdate({{"message", {{"text", "hi"}}}});
  auto next = telegramCall(ctx_, api(), "getUpdates", {{"timeout", 1}});
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0]["message"]["text"], "hi");
}

TEST_F(ApiTest, LongPollReturnsWhenAnUpdateArrives) {
  auto poll = std::async(std::launch::async, [&] {
    return telegramCall(ctx_, api(), "getUpdates", {{"offset", 0}, {"timeout", 30}});
  });
  ASSERT_TRUE(api_.waitForRequests("getUpdates", 1));
  int64_t id = api_.pushUpdate({{"message", {{"text", "wake"}}}});
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = poll.get();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]["update_id"], id);

  // A higher offset confirms the update.
  auto after = telegramCall(ctx_, api(), "getUpdates", {{"offset", id + 1}, {"timeout", 0}});
  // The offset is one past the update just received and the timeout is 0, so the server answers at
  // once with an empty list and not with the same update again.
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(ApiTest, ExpiredDeadlineAndTimeLimit) {
  // The 20 s delay far exceeds both limits below, so the limit is what ends each call.
  api_.enqueue("getMe", BotReply::ok(true).after(std::chrono::seconds(20)));
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(100));
  auto r = telegramCall(ctx, api(), "getMe", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), base::ErrDeadlineExceeded()));

  HttpClientOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  auto quick = newHTTPClient(opts);
  // A second delayed reply is needed because the first call used up the one before. ctx_ has no
  // deadline, so here the client's own 200 ms limit ends the call, and it is reported as "timed
  // out".
  api_.enqueue("getMe", BotReply::ok(true).after(std::chrono::seconds(20)));
  auto t = telegramCall(ctx_, botAPI{quick, base(), kApiToken}, "getMe", Json::object());
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), HasSubstr("timed out"));
}

TEST_F(ApiTest, ReplacedClientFinishesItsRequests) {
  // A request in flight on a client whose idle connections are closed.
  api_.enqueue("getMe", BotReply::ok("slow").after(std::chrono::milliseconds(300)));
  auto slow = std::async(std::launch::async,
                         [&] { return telegramCall(ctx_, api(), "getMe", Json::object()); });
  // The request must be in flight before the idle connections are closed; otherwise the test would
  // not show that a busy connection is spared.
  ASSERT_TRUE(api_.waitForRequests("getMe", 1));
  client_->closeIdleConnections();
  auto got = slow.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "slow");
  // Holders of the old client can still use it.
  auto again = telegramCall(ctx_, api(), "getMe", Json::object());
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(ApiTest, DownloadWritesTheTarget) {
  api_.addFile("f1", "documents/my file.pdf", "PDF-CONTENT");
  std::string target = tmp_.file("out.pdf");
  writeFile(target, "old");
  ASSERT_FALSE(downloadTelegramFile(ctx_, api(), "/documents/my file.pdf", target));
  EXPECT_EQ(readFile(target), "PDF-CONTENT");
  // The target is the one file left, so the download's temporary file is gone and the old content
  // was replaced in place.
  EXPECT_EQ(dirEntries(tmp_.path()), std::vector<std::string>{"out.pdf"});
  auto req = api_.last(testsupport::kFileDownload);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->httpMethod, "GET");
  // The raw target carries the escaped blank, while filePath below is the decoded form that the
  // fake looks up.
  EXPECT_EQ(req->target, std::string("/file/bot") + kApiToken + "/documents/my%20file.pdf");
  EXPECT_EQ(req->filePath, "documents/my file.pdf");
}

TEST_F(ApiTest, DownloadOfAnEmptyFileCreatesIt) {
  api_.addFile("f0", "empty.txt", "");
  std::string target = tmp_.file("empty.txt");
  // An empty body delivers no bytes, so the target has to be created even when nothing is ever
  // written to it.
  ASSERT_FALSE(downloadTelegramFile(ctx_, api(), "empty.txt", target));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(ApiTest, FailedDownloadsLeaveNothing) {
  struct Case {
    const char* name;
    BotReply reply;
    std::string wantErr;  // prefix
  };
  BotReply cut = BotReply::raw(200, std::string(100000, 'x'), "application/octet-stream");
  // The connection ends after 50,000 of the 100,000 bytes. The status 200 has arrived by then, so
  // a good status alone must not count as a finished download.
  cut.cutAfter = 50000;
  // The long error page expects 1022 letters: the first 1024 bytes of the body, less the two
  // leading blanks that are trimmed. The cut connections compare just the start of the message,
  // because the rest depends on the transport.
  const Case cases[] = {
      {"not found", BotReply::apiError(404, "Not Found"),
       R"(telegram file download 404: {"description":"Not Found","error_code":404,"ok":false})"},
      {"long error page", BotReply::raw(500, "  " + std::string(5000, 'e') + "  "),
       "telegram file download 500: " + std::string(1022, 'e')},
      // A redirect is never followed, and its body is not the file.
      {"redirect", BotReply::raw(302, "<a href=\"/elsewhere\">Found</a>"),
       "telegram file download 302: <a href=\"/elsewhere\">Found</a>"},
      {"redirect without a body", BotReply::raw(301, ""), "telegram file download 301: "},
      {"not modified", BotReply::raw(304, ""), "telegram file download 304: "},
      {"connection cut mid-body", cut, "Get \""},
      {"connection cut before the body", BotReply::dropped(), "Get \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.enqueue(testsupport::kFileDownload, c.reply);
    base::Error err = downloadTelegramFile(ctx_, api(), "docs/a.bin", tmp_.file("a.bin"));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith(c.wantErr));
    // Neither the target nor a temporary file may remain. The cases share one directory, so a
    // leftover would fail the later ones too.
    EXPECT_TRUE(dirEntries(tmp_.path()).empty());
  }
}

TEST_F(ApiTest, CancelledDownloadLeavesNothing) {
  BotReply stalled = BotReply::raw(200, std::string(100000, 'z'), "application/octet-stream");
  // The server stops sending after 1000 bytes but keeps the connection open, so the download hangs
  // in the middle of the body until it is cancelled.
  stalled.stallAfter = 1000;
  api_.enqueue(testsupport::kFileDownload, stalled);
  auto ctx = base::Context::withCancel(base::Context::background());
  auto download = std::async(std::launch::async, [&] {
    return downloadTelegramFile(ctx, api(), "big.bin", tmp_.file("big.bin"));
  });
  // Cancel once the first bytes are in the temporary file.
  auto partialOnDisk = [&] {
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      if (e.path().extension() == ".tmp" && fs::file_size(e.path()) > 0) return true;
    }
    return false;
  };
  // Polls for up to 10 s (1000 times 10 ms). The assertion after the loop tells a partial file
  // from a wait that ran out.
  for (int i = 0; i < 1000 && !partialOnDisk(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(partialOnDisk());
  ctx->cancel();
  ASSERT_EQ(download.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  base::Error err = download.get();
  EXPECT_TRUE(base::is(err, base::ErrCanceled())) << err.message();
  EXPECT_TRUE(dirEntries(tmp_.path()).empty());
}

}  // namespace
}  // namespace telegram
