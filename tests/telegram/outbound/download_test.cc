/*
 * Exercises media downloads on four levels: the plain name helpers, getFileInfo and
 * downloadByFileID against a fake Bot API, the telegram_download tool through executeTool, and the
 * plugin binary through a BinaryRig. The DownloadTest fixture owns the fake server, HTTP client,
 * temporary directory and configuration, and its helpers build each call from them. A test first
 * registers files or scripted replies with the server, then downloads, then checks the returned
 * path, the bytes on disk and, where they matter, the log lines or the requests seen.
 * DownloadToolTest derives from that fixture and registers one more file for the tool calls.
 */
#include "telegram/outbound/download.h"

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/plugin_rig.h"
#include "support/temp_dir.h"

namespace telegram {
namespace {

using base::Json;
using testing::HasSubstr;
using testing::MatchesRegex;
using testsupport::BotReply;
using testsupport::FakeBotApi;
using testsupport::readFile;
namespace fs = std::filesystem;

constexpr const char* kDownloadToken = "777:download-token";

// Every file below `dir`, as paths relative to it.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  // A missing directory counts as empty, so a test can assert that nothing was stored whether or
  // not the download got as far as creating it.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are left out, so an empty chat directory does not show up in the result.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no defined order; sorting lets a caller compare the list with an exact
  // vector.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtForGuessTest, PathThenMIMEThenBin) {
  struct Case {
    const char* mime;
    const char* path;
    const char* want;
  };
  // The path's extension is tried first and is lower-cased, so "photos/file_1.JPG" gives ".jpg"
  // and "documents/file.txt" beats application/pdf. It counts up to six characters with the dot:
  // ".abcde" passes, ".abcdef" falls through. After that the MIME type is searched for fragments,
  // jpeg ahead of png, which is why "application/x-jpeg-png" gives ".jpg". What matches neither
  // way becomes ".bin".
  const Case cases[] = {
      {"", "photos/file_1.JPG", ".jpg"},
      {"application/pdf", "documents/file.txt", ".txt"},
      {"", "documents/a.tar.gz", ".gz"},
      {"", "documents/readme.markdown", ".bin"},  // 9 characters with the dot
      {"text/markdown", "documents/readme.markdown", ".bin"},
      {"", "x/y.abcde", ".abcde"},
      {"", "x/y.abcdef", ".bin"},
      {"", "dir.d/file", ".bin"},  // the dot must follow the last "/"
      {"audio/ogg", "voice/file_3", ".ogg"},
      {"", "voice/file_3", ".bin"},
      {"image/jpeg", "", ".jpg"},
      {"image/jpg", "", ".jpg"},
      {"image/png", "", ".png"},
      {"image/webp", "", ".webp"},
      {"video/mp4", "", ".mp4"},
      {"application/pdf", "", ".pdf"},
      {"application/zip", "", ".zip"},
      {"IMAGE/PNG", "", ".bin"},  // fragments match case-sensitively
      {"application/x-jpeg-png", "", ".jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(extForGuess(c.mime, c.path), c.want) << c.mime << " " << c.path;
}

// Outer whitespace is trimmed, each slash, backslash or NUL becomes one underscore, and a result
// of "." or ".." turns into the empty string. "../x/y" thus becomes the single component ".._x_y",
// while "..." is an ordinary name and stays. An empty result makes the download generate a name,
// as the ".." step in NamesAndCollisions shows.
TEST(SanitizeNameTest, Names) {
  struct Case {
    // A std::string, not a char pointer, because one input holds a NUL: std::string("a\0/b", 4)
    // keeps four bytes, where a C string would end after "a".
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"  report.pdf \n", "report.pdf"},
      {"../x/y", ".._x_y"},
      {"..\\..\\win.ini", ".._.._win.ini"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", ""},
      {" . ", ""},
      {"   ", ""},
      {"...", "..."},
      {std::string("a\0/b", 4), "a__b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.want) << c.in;
}

// Fixture with a fresh server, client and directory for each test. Members are destroyed in
// reverse order of declaration, so the client goes before the server it talks to.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.botToken = kDownloadToken;
    cfg_.apiBase = api_.baseURL();
    // The path is just named here. CreatesDirectoriesWithMode0755 needs the download itself to
    // create it, and UnusableDirectoryFails puts a regular file in its place.
    cfg_.downloadDir = tmp_.file("downloads");
  }

  // Downloads into downloadDir/chat_-42.
  base::Result<std::string> download(const std::string& fileID, const std::string& wanted,
                                     const std::string& mime = "") {
    // The target directory and the download root are separate arguments; here the target lies one
    // level below the root.
    return downloadByFileID(ctx_, api(), fileID, chatDir(), wanted, mime, cfg_.downloadDir);
  }
  botAPI api() const { return apiFor(cfg_, client_); }
  // Takes the configuration as a parameter so that a test can pass an altered copy, for instance
  // one with an empty token, or a null client, without touching the fixture.
  static botAPI apiFor(const runtimeConfig& cfg, HttpClientPtr client) {
    return {std::move(client), cfg.apiBase, cfg.botToken};
  }
  std::string chatDir() const { return cfg_.downloadDir + "/chat_-42"; }

  // Server and configuration must carry the same token, since SetUp puts kDownloadToken into cfg_
  // as well.
  FakeBotApi api_{FakeBotApi::Options{.token = kDownloadToken}};
  HttpClientPtr client_ = newHTTPClient(HttpClientOptions{});
  base::Ctx ctx_ = base::Context::background();
  testsupport::TempDir tmp_;
  runtimeConfig cfg_;
};

TEST_F(DownloadTest, GetFileInfo) {
  api_.addFile("id-1", "photos/file_1.jpg", "12345", "AgADuniq");
  auto meta = getFileInfo(ctx_, api(), "id-1");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->FileID, "id-1");
  EXPECT_EQ(meta->FileUniqueID, "AgADuniq");
  EXPECT_EQ(meta->FilePath, "photos/file_1.jpg");
  // The size belongs to the registered content "12345".
  EXPECT_EQ(meta->FileSize, 5);
  EXPECT_EQ(api_.last("getFile")->json, (Json{{"file_id", "id-1"}}));

  // This scripted reply answers the next getFile. Its file_path is a number, which has to count as
  // absent instead of being converted to text.
  api_.enqueue("getFile", BotReply::ok({{"file_id", "id-2"}, {"file_path", 12}}));
  auto noPath = getFileInfo(ctx_, api(), "id-2");
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().message(), "getFile returned no file_path for id-2");

  // With the scripted reply used up, the server answers by itself again and rejects the
  // unregistered id; its description must reach the caller after the error code.
  auto unknown = getFileInfo(ctx_, api(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "telegram api error 400: Bad Request: invalid file_id");
}

TEST_F(DownloadTest, NamesAndCollisions) {
  api_.addFile("photo", "photos/file_7.jpg", "JPEG", "AgADphotoUID");
  api_.addFile("doc1", "documents/file_1.pdf", "first", "AgADdoc1");
  api_.addFile("doc2", "documents/file_2.pdf", "second", "AgADdoc2");
  api_.addFile("voice", "voice/file_3", "OGG", "AgADvoice");
  api_.addFile("bare", "misc/file_4", "BIN", "AgADbare");

  auto photo = download("photo", "");
  ASSERT_TRUE(photo) << photo.error().message();
  // Without a wanted name the file is called date, time and unique id, the id without its leading
  // "AgAD", plus the guessed extension. The digits stay open in the pattern because they depend on
  // the clock.
  EXPECT_THAT(fs::path(*photo).filename().string(), MatchesRegex(R"([0-9]{8}-[0-9]{6}_photoUID\.jpg)"));
  EXPECT_EQ(fs::path(*photo).parent_path().string(), chatDir());
  EXPECT_EQ(readFile(*photo), "JPEG");

  struct Step {
    const char* fileID;
    const char* wanted;
    const char* mime;
    const char* wantName;  // regex
    const char* wantContent;
  };
  // The steps share one directory and their order matters: doc2 finds report.pdf already taken by
  // doc1, so it gets its full unique id before the extension. Asking again for doc2 yields the
  // same name and replaces that copy instead of adding a third file. README has no extension, so
  // none is added and the id goes at the end. The voice path has no extension either, and there
  // the MIME type supplies ".ogg".
  const Step steps[] = {
      {"doc1", "report.pdf", "", R"(report\.pdf)", "first"},
      {"doc2", "report.pdf", "", R"(report_AgADdoc2\.pdf)", "second"},
      {"doc2", "report.pdf", "", R"(report_AgADdoc2\.pdf)", "second"},  // replaces its earlier copy
      {"doc1", "../x/y", "", R"(\.\._x_y)", "first"},
      {"doc1", "..", "", R"([0-9]{8}-[0-9]{6}_doc1\.pdf)", "first"},
      {"voice", "", "audio/ogg", R"([0-9]{8}-[0-9]{6}_voice\.ogg)", "OGG"},
      {"bare", "", "", R"([0-9]{8}-[0-9]{6}_bare\.bin)", "BIN"},
      {"doc1", "README", "", R"(README)", "first"},
      {"doc2", "README", "", R"(README_AgADdoc2)", "second"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.fileID) + " as " + s.wanted);
    auto path = download(s.fileID, s.wanted, s.mime);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(fs::path(*path).parent_path().string(), chatDir());
    // MatchesRegex must match the whole name, so the pattern for report.pdf does not accept
    // report_AgADdoc2.pdf.
    EXPECT_THAT(fs::path(*path).filename().string(), MatchesRegex(s.wantName));
    EXPECT_EQ(readFile(*path), s.wantContent);
  }
  // Two downloads of doc2 under the same wanted name must have left doc1's file as it was.
  EXPECT_EQ(readFile(chatDir() + "/report.pdf"), "first");
  // Content is written under a temporary name first; after success none of those names may remain.
  for (const auto& f : tree(cfg_.downloadDir)) EXPECT_FALSE(f.ends_with(".tmp")) << f;
}

TEST_F(DownloadTest, CreatesDirectoriesWithMode0755) {
  api_.addFile("doc1", "documents/file_1.pdf", "x");
  // With the umask at 0 the mode passed to mkdir shows up unchanged. Under a common umask of 022 a
  // directory asked for with 0777 would also end up as 0755 and the test could not tell. The umask
  // belongs to the whole process, so it is put back before the first ASSERT, which might leave the
  // function.
  mode_t old = ::umask(0);
  auto path = download("doc1", "a.pdf");
  ::umask(old);
  ASSERT_TRUE(path) << path.error().message();
  // Both levels are checked, because the root and the chat directory are each created by this
  // download.
  for (const std::string& d : {cfg_.downloadDir, chatDir()}) {
    EXPECT_EQ(fs::status(d).permissions(), fs::perms(0755)) << d;
  }
}

TEST_F(DownloadTest, UnusableDirectoryFails) {
  api_.addFile("doc1", "documents/file_1.pdf", "x");
  // The unnamed stream is closed at the end of the statement, leaving a regular file on the path
  // where the download needs its root directory.
  std::ofstream(cfg_.downloadDir) << "a file where a directory should be";
  auto path = download("doc1", "a.pdf");
  ASSERT_FALSE(path);
  // The chat directory's path begins with the root's path, so this text fits an error about either
  // level.
  EXPECT_THAT(path.error().message(), HasSubstr("mkdir " + cfg_.downloadDir));
}

TEST_F(DownloadTest, ConcurrentDownloadsOfOneTargetStayWhole) {
  constexpr int kRuns = 4;
  // Far longer than the 1000 bytes sent before the stall, so each download still has most of its
  // body to come when it is held up.
  const std::string content(300000, 'c');
  api_.addFile("same", "documents/file_9.pdf", content, "AgADsame");
  // Every download sends a first part of the body and waits until all of
  // them got that far: they then pick the same name and write at once.
  // Shared with the server's threads, which may still be in a stall when
  // the test ends.
  struct Gate {
    // Guards paused, which counts the replies that have reached their stall and does not go down
    // again.
    std::mutex mu;
    std::condition_variable cv;
    int paused = 0;
  };
  auto gate = std::make_shared<Gate>();
  api_.on(testsupport::kFileDownload, [gate, content](const testsupport::BotRequest&) {
    // The handler builds a new reply for each request, but the stall callbacks of all replies
    // share one gate through the captured pointer.
    BotReply r = BotReply::raw(200, content, "application/octet-stream");
    r.stallAfter = 1000;
    r.stall = [gate] {
      std::unique_lock lk(gate->mu);
      ++gate->paused;
      gate->cv.notify_all();
      // The fourth arrival satisfies the predicate and frees the others. The five seconds keep a
      // server thread from hanging for good when a download does not arrive.
      gate->cv.wait_for(lk, std::chrono::seconds(5), [&] { return gate->paused >= kRuns; });
      // Released before the sleep; otherwise the other stalls could not leave their wait and the
      // bodies would go on one after another.
      lk.unlock();
      // Let every client store its first part.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    return r;
  });
  std::vector<std::future<base::Result<std::string>>> runs;
  for (int i = 0; i < kRuns; ++i) {
    // launch::async forces a real thread for each run; deferred runs would start one by one inside
    // get() and not overlap. A future from std::async also waits in its destructor, so an early
    // ASSERT return does not leave a run using a destroyed fixture.
    runs.push_back(std::async(std::launch::async, [&] { return download("same", "same.pdf"); }));
  }
  for (auto& r : runs) {
    auto path = r.get();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, chatDir() + "/same.pdf");
  }
  // One whole body must be left under the target name, whichever run finished last.
  EXPECT_EQ(readFile(chatDir() + "/same.pdf"), content);
  // An exact listing also rules out left-over temporary files and extra names made by collision
  // handling.
  EXPECT_EQ(tree(cfg_.downloadDir), std::vector<std::string>{"chat_-42/same.pdf"});
}

TEST_F(DownloadTest, AutoDownloadFillsTheRecord) {
  api_.addFile("p1", "photos/file_1.jpg", "IMG", "AgADp1");
  api_.addFile("d1", "documents/file_2", "DOC", "AgADd1");
  // The checks below address the parts by index. Parts 1 and 4 should be downloaded; part 3 fails
  // at the server and must not stop part 4; the sticker, the empty id and the numeric id are
  // passed over.
  Json record = {
      {"chat_id", "-42"},
      {"content",
       {{"parts",
         {
             {{"type", "text"}, {"text", "look"}},
             {{"type", "image"}, {"file_id", "p1"}},
             {{"type", "sticker"}, {"file_id", "p1"}},
             {{"type", "file"}, {"file_id", "missing"}},
             {{"type", "file"}, {"file_id", "d1"}, {"file_name", "notes.txt"}, {"mime_type", "text/plain"}},
             {{"type", "video"}, {"file_id", ""}},
             {{"type", "voice"}, {"file_id", 12}},
         }}}},
  };
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The sink is shared by the process, hence the lock around lines.
  base::setLogSink([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  autoDownloadMedia(ctx_, cfg_, api(), base::processLogger(), "-42", record);
  // Taken out before lines and linesMu go out of scope, because the sink holds references to both.
  base::setLogSink(nullptr);

  const Json& parts = record["content"]["parts"];
  ASSERT_TRUE(parts[1].contains("file_path"));
  // The image gets a generated name with a time stamp in it, so its path is read from the record
  // and reused in the checks below.
  std::string imagePath = parts[1]["file_path"];
  EXPECT_EQ(readFile(imagePath), "IMG");
  EXPECT_FALSE(parts[2].contains("file_path"));  // stickers are never downloaded
  EXPECT_FALSE(parts[3].contains("file_path"));
  // The part's file_name decides here, although the server's path for d1 has no extension.
  std::string docPath = chatDir() + "/notes.txt";
  EXPECT_EQ(parts[4]["file_path"], docPath);
  EXPECT_EQ(readFile(docPath), "DOC");
  EXPECT_FALSE(parts[5].contains("file_path"));
  EXPECT_FALSE(parts[6].contains("file_path"));

  // Just the finished downloads are listed, in the order of their parts.
  EXPECT_EQ(record["media_files"],
            (Json{{{"type", "image"}, {"file_id", "p1"}, {"path", imagePath}},
                  {{"type", "file"}, {"file_id", "d1"}, {"path", docPath}}}));
  // Added because an image was downloaded; the next test shows that a plain file does not bring it
  // in.
  EXPECT_EQ(record["media_context"], (Json{{"include_images", true}, {"image_detail", "auto"}}));

  // Two downloads and one failure make three lines, so the parts passed over log nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("INFO telegram.media_downloaded chat_id=-42 type=image path=" + imagePath));
  EXPECT_THAT(lines[1], HasSubstr("WARN telegram.media_download_failed chat_id=-42 file_id=missing err="));
  EXPECT_THAT(lines[2], HasSubstr("INFO telegram.media_downloaded chat_id=-42 type=file"));
}

TEST_F(DownloadTest, AutoDownloadAddsNothingWithoutDownloads) {
  api_.addFile("d1", "documents/file_2.pdf", "DOC");
  struct Case {
    const char* name;
    Json record;
    bool withClient;
    std::string token;
    std::vector<std::string> wantKeys;
  };
  // The last case is the control: the record that stays unchanged without a token or a client does
  // gain media_files when both are present. The earlier cases therefore fail to download for the
  // reason they name, and not because the file is unknown.
  const Case cases[] = {
      {"plain text content", {{"content", "hello"}}, true, kDownloadToken, {"content"}},
      {"no token", {{"content", {{"parts", {{{"type", "file"}, {"file_id", "d1"}}}}}}}, true, "", {"content"}},
      {"no client", {{"content", {{"parts", {{{"type", "file"}, {"file_id", "d1"}}}}}}}, false, kDownloadToken, {"content"}},
      {"file only: no media_context",
       {{"content", {{"parts", {{{"type", "file"}, {"file_id", "d1"}}}}}}}, true, kDownloadToken, {"content", "media_files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // autoDownloadMedia changes the record in place, and the cases are const.
    Json record = c.record;
    runtimeConfig cfg = cfg_;
    // Both the configuration and the botAPI built from it below carry the case's token.
    cfg.botToken = c.token;
    autoDownloadMedia(ctx_, cfg, apiFor(cfg, c.withClient ? client_ : nullptr), base::processLogger(), "-42", record);
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.wantKeys);
  }
}

class DownloadToolTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // Seven bytes long, the figure expected in the tool's output and in its data.
    api_.addFile("doc", "documents/file_5.pdf", "TOOLDOC", "AgADtool");
  }
  pluginsdk::ToolResult run(const Json& args) { return executeTool(ctx_, cfg_, api(), "telegram_download", args); }
};

TEST_F(DownloadToolTest, Arguments) {
  const std::string dl = cfg_.downloadDir;
  struct Case {
    const char* name;
    Json args;
    std::string wantError;  // empty: success
    std::string wantPath;
  };
  // A non-blank target_dir is used exactly as given, even with a trailing space, and wins over
  // chat_id. A blank one counts as absent, so chat_id "7" leads to chat_7. Just a text chat_id
  // counts: the number -42 is ignored and the file lands directly in the root. The file_id is
  // trimmed, and one that is blank or not text is reported as missing.
  const Case cases[] = {
      {"missing file_id", Json::object(), "file_id is required", ""},
      {"blank file_id", {{"file_id", "  "}}, "file_id is required", ""},
      {"numeric file_id", {{"file_id", 12}}, "file_id is required", ""},
      {"file_id trimmed", {{"file_id", " doc "}, {"file_name", "a.pdf"}}, "", dl + "/a.pdf"},
      {"chat_id as text", {{"file_id", "doc"}, {"chat_id", "-42"}, {"file_name", "b.pdf"}}, "",
       dl + "/chat_-42/b.pdf"},
      {"chat_id as number", {{"file_id", "doc"}, {"chat_id", -42}, {"file_name", "c.pdf"}}, "", dl + "/c.pdf"},
      {"blank target_dir", {{"file_id", "doc"}, {"target_dir", "   "}, {"chat_id", "7"}, {"file_name", "d.pdf"}},
       "", dl + "/chat_7/d.pdf"},
      {"target_dir kept untrimmed", {{"file_id", "doc"}, {"target_dir", dl + "/sub "}, {"file_name", "e.pdf"}}, "",
       dl + "/sub /e.pdf"},
      {"target_dir wins over chat_id", {{"file_id", "doc"}, {"target_dir", dl + "/t"}, {"chat_id", "7"}, {"file_name", "f.pdf"}},
       "", dl + "/t/f.pdf"},
      {"unknown file", {{"file_id", "nope"}}, "telegram api error 400: Bad Request: invalid file_id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pluginsdk::ToolResult r = run(c.args);
    if (!c.wantError.empty()) {
      EXPECT_FALSE(r.success);
      // Compared whole, so nothing may be added around the API's own text.
      EXPECT_EQ(r.error, c.wantError);
      continue;
    }
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, "已下载到 " + c.wantPath + " (7 bytes)");
    EXPECT_EQ(r.data, (Json{{"file_path", c.wantPath}, {"size", 7}}));
    EXPECT_EQ(readFile(c.wantPath), "TOOLDOC");
  }
}

TEST_F(DownloadToolTest, PathsStayInsideTheDownloadDirectory) {
  struct Case {
    const char* name;
    Json args;
    bool ok;
  };
  // The refused cases name a directory in target_dir. Separators in chat_id or file_name are no
  // error: they are replaced, so "../../evil" becomes one component inside the root. A relative
  // target_dir is refused too, as it is not taken to start at the download directory.
  const Case cases[] = {
      {"target_dir above", {{"file_id", "doc"}, {"target_dir", cfg_.downloadDir + "/../elsewhere"}}, false},
      {"absolute target_dir elsewhere", {{"file_id", "doc"}, {"target_dir", tmp_.file("other")}}, false},
      {"relative target_dir", {{"file_id", "doc"}, {"target_dir", "escape"}}, false},
      {"chat_id with separators", {{"file_id", "doc"}, {"chat_id", "../../evil"}, {"file_name", "a"}}, true},
      {"file_name with separators", {{"file_id", "doc"}, {"file_name", "../../evil"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pluginsdk::ToolResult r = run(c.args);
    EXPECT_EQ(r.success, c.ok) << r.error;
    if (!c.ok) {
      EXPECT_THAT(r.error, HasSubstr("outside the download directory"));
    }
  }
  // Nothing was written beside the download directory.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().filename(), "downloads");
  }
}

TEST_F(DownloadToolTest, NotInitialized) {
  runtimeConfig noToken = cfg_;
  noToken.botToken = "";
  // Two pairs, each lacking one half: a client without a token, then a token without a client.
  // Either gap must give the same answer.
  for (auto [cfg, client] : {std::pair{noToken, client_}, std::pair{cfg_, HttpClientPtr()}}) {
    pluginsdk::ToolResult r = executeTool(ctx_, cfg, apiFor(cfg, client), "telegram_download", {{"file_id", "doc"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "telegram bot not initialized");
  }
}

TEST_F(DownloadToolTest, UnknownTool) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Names are compared case-sensitively and echoed in quotes with quotes, backslashes and newlines
  // escaped, so an odd name stays on one line of the message.
  const Case cases[] = {
      {"foo", R"(unknown tool "foo")"},
      {"", R"(unknown tool "")"},
      {"a\"b\\c\n", R"(unknown tool "a\"b\\c\n")"},
      {"Telegram_Download", R"(unknown tool "Telegram_Download")"},
  };
  for (const auto& c : cases) {
    pluginsdk::ToolResult r = executeTool(ctx_, cfg_, api(), c.name, {{"file_id", "doc"}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.want);
  }
  // The file_id is valid, so an empty request list shows that the name is checked before the
  // network is used.
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(DownloadToolTest, InterruptedDownloadLeavesNoFile) {
  BotReply cut = BotReply::raw(200, std::string(80000, 'd'), "application/octet-stream");
  // The server stops after 30000 of 80000 bytes. The download has to notice the short body and
  // fail instead of keeping the part it got.
  cut.cutAfter = 30000;
  api_.enqueue(testsupport::kFileDownload, cut);
  pluginsdk::ToolResult r = run({{"file_id", "doc"}, {"chat_id", "5"}, {"file_name", "cut.pdf"}});
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.error.empty());
  // Neither the target nor a temporary file may remain; a directory created on the way is not
  // counted by tree().
  EXPECT_TRUE(tree(cfg_.downloadDir).empty());
}

TEST_F(DownloadToolTest, Definition) {
  pluginsdk::ToolDef d = telegramDownloadToolDef();
  EXPECT_EQ(d.name, "telegram_download");
  EXPECT_THAT(d.description, testing::StartsWith("通过 Telegram Bot API 下载文件到本地目录。"));
  std::vector<std::tuple<std::string, std::string, bool>> params;
  for (const auto& p : d.parameters) params.emplace_back(p.name, p.type, p.required);
  // Comparing vectors fixes the order of the parameters as well as their types, and file_id as the
  // one required.
  EXPECT_EQ(params, (std::vector<std::tuple<std::string, std::string, bool>>{
                        {"file_id", "string", true},
                        {"target_dir", "string", false},
                        {"file_name", "string", false},
                        {"chat_id", "string", false}}));
}

// Through the binary: paths that would lead a download out of the download
// directory (a NUL byte cutting the path, symbolic links planted inside it)
// are refused before anything is written, and a long legal file name works.
TEST(DownloadEndToEndTest, PathsStayInsideTheDownloadDirectory) {
  testsupport::BinaryRig rig;
  const std::string dl = rig.dir.file("dl");
  const std::string outside = rig.dir.file("outside");
  fs::create_directories(dl);
  fs::create_directories(outside);
  // chat_9 is the directory name that chat id 9 maps to, so this link catches both the tool call
  // with chat_id "9" and the automatic download for chat 9 further down.
  fs::create_symlink(outside, dl + "/chat_9");
  fs::create_symlink(outside, dl + "/link");
  rig.api.addFile("doc", "documents/file_5.pdf", "TOOLDOC");
  rig.api.addFile("photo-9", "photos/p.jpg", "JPEG");
  rig.start({}, {{"download_dir", dl}});

  auto tool = [&](const Json& args) {
    auto reply = rig.host->call("tool.execute", Json{{"name", "telegram_download"}, {"args", args}});
    EXPECT_FALSE(reply.err) << reply.err.message();
    // A missing result becomes a null Json, which then fails the checks on the success flag or on
    // the error text.
    return reply.envelope && reply.envelope->result ? *reply.envelope->result : Json();
  };
  // A temporary name made by adding a suffix to this one would pass the 255-byte limit of common
  // file systems, so the case also covers how the temporary file is named.
  const std::string longName = std::string(251, 'n') + ".pdf";  // 255 bytes, the longest legal name
  struct Case {
    const char* name;
    Json args;
    std::string wantError;  // empty: success
  };
  // In the NUL case the full string resolves through "/../.." back to the download directory and
  // would pass a check on the path's text, while a system call stops at the NUL and would create
  // made_by_nul under outside.
  const Case cases[] = {
      {"NUL byte in target_dir",
       {{"file_id", "doc"}, {"target_dir", outside + "/made_by_nul" + std::string(1, '\0') + "/../../dl"}},
       "holds a NUL byte"},
      {"chat directory is a link out", {{"file_id", "doc"}, {"chat_id", "9"}}, "outside the download directory"},
      {"target_dir is a link out", {{"file_id", "doc"}, {"target_dir", dl + "/link"}}, "outside the download directory"},
      {"target_dir below a link out", {{"file_id", "doc"}, {"target_dir", dl + "/link/sub"}},
       "outside the download directory"},
      {"255-byte file name", {{"file_id", "doc"}, {"file_name", longName}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = tool(c.args);
    if (c.wantError.empty()) {
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(base::toString(base::member(r["data"], "file_path")), dl + "/" + longName) << r.dump();
      EXPECT_EQ(readFile(dl + "/" + longName), "TOOLDOC");
    } else {
      EXPECT_NE(r["success"], true) << r.dump();
      EXPECT_THAT(r.dump(), HasSubstr(c.wantError));
    }
  }

  // An automatic download into the linked chat directory is refused too; the
  // record is emitted without the file.
  rig.api.pushUpdate(Json::parse(R"({"message": {"message_id": 5, "chat": {"id": 9, "type": "private"},
      "from": {"id": 9}, "caption": "cat", "photo": [{"file_id": "photo-9"}]}})"));
  // The record must still arrive: a refused download does not hold back the message.
  ASSERT_TRUE(rig.host->waitForRequest("perception.emit", 1));
  EXPECT_FALSE(rig.emitted().at(0).contains("media_files"));
  EXPECT_TRUE(rig.host->waitForStderr("telegram.media_download_failed"));
  EXPECT_THAT(rig.host->stderrText(), HasSubstr("outside the download directory"));

  // The links point here, so a write that followed one would show up in this directory.
  EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside the download directory";
}

}  // namespace
}  // namespace telegram
