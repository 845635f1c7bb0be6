// FakeBotApi: a scriptable Telegram Bot API server on loopback for tests.
//
// It listens on 127.0.0.1 at a free port, over HTTP or over HTTPS with a
// self-signed certificate made at test time (trust it through caFile()). It
// records every request and answers, per Bot API method, in this order:
//   0. 401 for a wrong token (Options::token), then a scripted 429
//      (tooManyRequests, tooManyRequestsInChat), then flood control when
//      set (setFlood),
//   1. the next reply queued for the method with enqueue(),
//   2. with Options::strict (the default), Telegram's refusal of what is sent
//      (below),
//   3. the handler installed for the method with on(),
//   4. the default behaviour:
//      - "getMe": a bot named "fake_bot";
//      - "getUpdates": long polling over the updates given to pushUpdate(),
//        with Telegram's offset rule (updates below "offset" are confirmed
//        and dropped); without pending updates the request blocks until one
//        is pushed, its "timeout" (seconds, capped by maxLongPoll) passes or
//        the server stops;
//      - "getFile": the file registered with addFile(), else 400 "Bad
//        Request: invalid file_id";
//      - other "send..." methods except "sendChatAction": a message with the
//        next message_id (1, 2, 3, ... per server), "chat" and the sent
//        "text"/"caption";
//      - "editMessageText": the edited message;
//      - any other method: {"ok":true,"result":true}.
// File downloads (GET /file/bot<token>/<path>) count as the method
// kFileDownload: queued replies and handlers apply to them as well, and by
// default they serve the content registered with addFile() or 404.
//
// With Options::token set, requests carrying another token get 401
// "Unauthorized".
//
// Scripted rate limits answer 429 "Too Many Requests: retry after N" with
// "parameters":{"retry_after":N} for the next K calls of a method or into a
// chat. Strict mode checks what is sent as Telegram does: a "text" or
// "caption" with parse_mode "HTML" must parse as Telegram parses it
// (parseTelegramHTML; else 400 "Bad Request: can't parse entities: ..."); a
// text may hold at most 4096 and a caption 1024 UTF-16 code units of visible
// text (400 "Bad Request: message is too long" / "Bad Request: message
// caption is too long"); a text may not be empty (400 "Bad Request: message
// text is empty"); an edit that changes neither the text nor the keyboard of
// a message this server sent gets 400 "Bad Request: message is not
// modified: ...".
// Strict mode also applies the forum topic rules of topics() (FakeTopics):
// a thread named in a request must be a known topic of a forum chat.
//
// Thread-safety: every method may be called from any thread while the
// server runs. The destructor releases blocked requests and stops the server;
// destroy HTTP clients first so that their idle keep-alive connections do not
// delay the shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/fake_topics.h"

namespace httplib {
class Server;
}

namespace testsupport {

class FakeFlood;

// The pseudo method name of file downloads.
inline constexpr const char* kFileDownload = "@file";

// One request as the server received it.
struct BotRequest {
  struct File {
    std::string field;
    std::string fileName;
    std::string contentType;
    std::string content;
  };

  std::string httpMethod;  // "GET", "POST"
  std::string target;      // the request target as sent, still percent-encoded
  std::string path;        // decoded path
  std::string token;       // the token part of the path
  std::string method;      // Bot API method name, or kFileDownload
  std::string filePath;    // file downloads: the decoded path after the token
  int remotePort = 0;      // the client's port: equal ports mean a reused connection
  std::multimap<std::string, std::string> headers;
  std::string body;
  base::Json json;                            // the body parsed as JSON, else null
  std::map<std::string, std::string> fields;  // multipart text fields
  std::vector<File> files;                    // multipart file parts

  // The value of a header (case-insensitive name), empty when absent.
  std::string header(std::string_view name) const;
  // The parameters: the JSON body's members, or the multipart text fields.
  base::Json params() const;
};

// One scripted answer.
struct BotReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (cut short by stop)
  // Announce the whole body but close the connection after this many bytes.
  std::optional<size_t> cutAfter;
  // Announce the whole body, send this many bytes, then run `stall` and send
  // the rest once it returns. Without `stall` the connection is held until
  // the server stops and then closed.
  std::optional<size_t> stallAfter;
  std::function<void()> stall;

  // {"ok":true,"result":<result>}
  static BotReply ok(base::Json result);
  // {"ok":true} without a result.
  static BotReply okWithoutResult();
  // {"ok":false,"error_code":code,"description":...} with HTTP status `code`.
  static BotReply apiError(int code, std::string description);
  // Any status and body, such as a proxy's HTML error page.
  static BotReply raw(int status, std::string body, std::string contentType = "text/html");
  // 502 with an HTML page, as a reverse proxy answers when Telegram is down.
  static BotReply badGateway();
  // Headers, then the connection closes before the body.
  static BotReply dropped();
  // 429 "Too Many Requests: retry after N" with "parameters":{"retry_after":N}.
  static BotReply tooManyRequests(int retryAfter);

  BotReply after(std::chrono::milliseconds d) &&;
};

class FakeBotApi {
 public:
  struct Options {
    bool tls = false;
    std::string token;  // when set, other tokens get 401
    std::chrono::milliseconds maxLongPoll{std::chrono::seconds(30)};
    bool strict = true;  // Telegram's checks of HTML, lengths and edits
  };
  using Handler = std::function<BotReply(const BotRequest&)>;

  FakeBotApi();
  explicit FakeBotApi(Options options);
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  // False when the server could not start (reason in error()).
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string baseURL() const;
  // The certificate to trust (PEM) for TLS servers; empty otherwise.
  const std::string& caFile() const { return caFile_; }

  void on(const std::string& method, Handler handler);
  void enqueue(const std::string& method, BotReply reply);

  // Registers a file for "getFile" and its download. The unique id defaults
  // to "AgAD" followed by the file id.
  void addFile(const std::string& fileID, const std::string& filePath, std::string content,
               std::string uniqueID = "");

  // Adds an update for getUpdates, wakes waiting long polls and returns its
  // update_id (assigned in order unless the update carries one).
  int64_t pushUpdate(base::Json update);
  // Pushes a "callback_query" update: a press of a button with `data` on
  // message `messageID` in `chatID` by user `fromID`; its id is "cbq-<n>".
  int64_t pushCallbackQuery(int64_t chatID, int64_t messageID, const std::string& data, int64_t fromID = 42,
                            const std::string& fromName = "Alice");

  void setStrict(bool strict);
  // The forums and their topics (strict mode refuses threads they lack).
  FakeTopics& topics() { return topics_; }
  // The next `times` calls of `method`, or into chat `chatID`, get 429
  // with retry_after `retryAfter`.
  void tooManyRequests(const std::string& method, int times, int retryAfter);
  void tooManyRequestsInChat(const std::string& chatID, int times, int retryAfter);

  // Telegram's flood control (fake_flood.h) on every later call; null
  // turns it off. The same object gives the figures.
  void setFlood(std::shared_ptr<class FakeFlood> flood);

  std::vector<BotRequest> requests() const;
  std::vector<BotRequest> requests(std::string_view method) const;
  std::optional<BotRequest> last(std::string_view method) const;
  // Waits until `count` requests of `method` (any method when empty) arrived.
  bool waitForRequests(std::string_view method, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();

 private:
  struct FileEntry {
    std::string fileID, filePath, content, uniqueID;
  };

  void serve(const void* req, void* res);
  BotReply answer(const BotRequest& r);
  BotReply defaultAnswer(const BotRequest& r);
  BotReply longPoll(const BotRequest& r);
  BotReply sentMessage(const BotRequest& r);
  std::optional<BotReply> limited(const BotRequest& r);        // under mu_
  std::optional<BotReply> refusedContent(const BotRequest& r);  // under mu_
  bool sleepUnlessStopped(std::chrono::milliseconds d);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string error_;
  std::string caFile_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // requests, updates, stop
  bool stopping_ = false;
  std::vector<BotRequest> requests_;
  std::map<std::string, std::deque<BotReply>> queued_;
  std::map<std::string, Handler> handlers_;
  std::vector<FileEntry> files_;
  std::vector<base::Json> updates_;
  int64_t nextUpdateID_ = 1;
  int64_t nextMessageID_ = 1;
  int64_t nextCallbackID_ = 1;
  struct Limit {
    std::string method, chatID;  // one of them set
    int times = 0;
    int retryAfter = 0;
  };
  std::vector<Limit> limits_;
  std::shared_ptr<FakeFlood> flood_;
  // "chat:message" -> the text and keyboard it shows, for messages sent here.
  std::map<std::string, std::string> shown_;
  FakeTopics topics_;
};

}  // namespace testsupport
