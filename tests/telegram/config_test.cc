/*
 * Checks how a JSON table turns into a runtimeConfig, and which local files may then be uploaded.
 * Table rows go through base::parseJSON and parseRuntimeConfig, and view() turns the result back
 * into JSON so that one named field can be compared. The upload tests carry the parsed folder list
 * on to setLocalFileRoots and checkLocalFile. That list is shared by the whole process, and so are
 * the start directory and TMPDIR, so a test that changes them either restores the old value or
 * runs in a child process.
 */
#include "telegram/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/plugin_rig.h"
#include "support/temp_dir.h"
#include "telegram/outbound/local_file.h"

namespace telegram {
namespace {

using base::Json;

// The configuration as one JSON value, so that a table can name a field.
Json view(const runtimeConfig& c) {
  // The keys are the C++ field names, not the configuration's own keys: a row gives "bot_token" as
  // input and looks up "botToken" here. A new field must be added here before a row can name it.
  return Json{{"botToken", c.botToken},
              {"apiBase", c.apiBase},
              {"proxyURL", c.proxyURL},
              {"downloadDir", c.downloadDir},
              {"outboundMode", c.outboundMode},
              {"autoDeleteDelay", c.autoDeleteDelay},
              {"streamEnabled", c.streamEnabled},
              {"allowedChats", c.allowedChats},
              {"ignoredUsers", c.ignoredUsers},
              {"localFileRoots", c.localFileRoots},
              {"ignoredLocalFileRoots", c.ignoredLocalFileRoots},
              {"statusReactions", c.statusReactions},
              {"reactionFeedback", c.reactionFeedback},
              {"mergeAlbums", c.mergeAlbums},
              {"acceptBotMessages", c.acceptBotMessages}};
}

// Each row parses one small configuration and compares a single field, so rows don't affect each
// other and a key may appear in many of them. For example, the text "[-42, 456]" is read as a JSON
// list and gives "-42" and "456", while "[broken" doesn't parse as one and stays a single entry.
TEST(ConfigTest, CoercesEveryKey) {
  // Relative folders are expected below this directory: " rel/x " is trimmed and becomes cwd +
  // "/rel/x".
  const std::string cwd = std::filesystem::current_path().string();
  const char* tmpEnv = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp, the temp folder expected among the
  // default roots.
  const std::string tmp = tmpEnv && *tmpEnv ? tmpEnv : "/tmp";
  struct Case {
    const char* config;
    const char* field;
    Json want;
  };
  // Similar keys differ on purpose-built rows. "no" turns merge_albums off but leaves
  // stream_enabled on, which goes off for false or the text "false" in any case. An empty
  // allowed_chats list still hides allowed_chat_ids, while null lets it through; an empty
  // outbound_mode gives way to outbound_parse_mode, but one of blanks is kept as it stands. Chat
  // lists come out sorted, with fractions cut: ["a", 12, 3.5] gives "12", "3", "a".
  const Case cases[] = {
      {R"({})", "botToken", ""},
      {R"({"bot_token": "  123:abc \n"})", "botToken", "123:abc"},
      {R"({"bot_token": 123456})", "botToken", "123456"},

      {R"({})", "apiBase", "https://api.telegram.org"},
      {R"({"api_base": "   "})", "apiBase", "https://api.telegram.org"},
      {R"({"api_base": " http://h:8081/// "})", "apiBase", "http://h:8081"},
      {R"({"api_base": "http://h/x/"})", "apiBase", "http://h/x"},

      {R"({"proxy_url": " socks5://u:p@h:1 "})", "proxyURL", "socks5://u:p@h:1"},

      // The working directory is a root only when named; "/" never is one.
      {R"({})", "localFileRoots", {cwd + "/data/telegram-downloads", tmp}},
      {R"({"download_dir": "/dl", "local_file_roots": []})", "localFileRoots", {"/dl", tmp}},
      {R"({"download_dir": "/", "local_file_roots": []})", "localFileRoots", {tmp}},
      {R"({"local_file_roots": ["/srv/work/", " rel/x ", ""]})", "localFileRoots", {"/srv/work", cwd + "/rel/x"}},
      {R"({"local_file_roots": "/a, /b/../c"})", "localFileRoots", {"/a", "/c"}},
      {R"({"local_file_roots": ["."]})", "localFileRoots", {cwd}},
      {R"({"local_file_roots": ["/", "/srv/a", "///", "/srv/.."]})", "localFileRoots", {"/srv/a"}},
      {R"({"local_file_roots": ["/", "/srv/a", "///", "/srv/.."]})", "ignoredLocalFileRoots", {"/", "///", "/srv/.."}},
      {R"({"download_dir": "/dl", "local_file_roots": "/"})", "localFileRoots", {"/dl", tmp}},
      {R"({"local_file_roots": ["/srv/a"]})", "ignoredLocalFileRoots", Json::array()},

      {R"({})", "downloadDir", cwd + "/data/telegram-downloads"},
      {R"({"download_dir": "  "})", "downloadDir", cwd + "/data/telegram-downloads"},
      {R"({"download_dir": "/var/x/../dl/"})", "downloadDir", "/var/dl"},
      {R"({"download_dir": "rel/./d"})", "downloadDir", cwd + "/rel/d"},

      {R"({})", "outboundMode", "markdown"},
      {R"({"outbound_mode": "   ", "outbound_parse_mode": "html"})", "outboundMode", "   "},
      {R"({"outbound_parse_mode": "html"})", "outboundMode", "html"},
      {R"({"outbound_mode": "", "outbound_parse_mode": "html"})", "outboundMode", "html"},

      // Switches: booleans, or texts and numbers that say yes or no.
      {R"({})", "statusReactions", false},
      {R"({"status_reactions": true})", "statusReactions", true},
      {R"({"status_reactions": " On "})", "statusReactions", true},
      {R"({"status_reactions": "maybe"})", "statusReactions", false},
      {R"({})", "reactionFeedback", false},
      {R"({"reaction_feedback": 1})", "reactionFeedback", true},
      {R"({})", "mergeAlbums", true},
      {R"({"merge_albums": false})", "mergeAlbums", false},
      {R"({"merge_albums": "no"})", "mergeAlbums", false},
      {R"({"merge_albums": "x"})", "mergeAlbums", true},
      {R"({})", "acceptBotMessages", false},
      {R"({"accept_bot_messages": "TRUE"})", "acceptBotMessages", true},

      {R"({})", "autoDeleteDelay", 30},
      {R"({"auto_delete_delay_seconds": "45s"})", "autoDeleteDelay", 45},
      {R"({"auto_delete_delay_seconds": "abc"})", "autoDeleteDelay", 30},
      {R"({"auto_delete_delay_seconds": 12.9})", "autoDeleteDelay", 12},
      {R"({"auto_delete_delay_seconds": 0})", "autoDeleteDelay", 0},
      {R"({"auto_delete_delay_seconds": -5})", "autoDeleteDelay", -5},
      {R"({"auto_delete_delay_seconds": true})", "autoDeleteDelay", 30},

      {R"({})", "streamEnabled", true},
      {R"({"stream_enabled": false})", "streamEnabled", false},
      {R"({"stream_enabled": " FALSE "})", "streamEnabled", false},
      {R"({"stream_enabled": "no"})", "streamEnabled", true},
      {R"({"stream_enabled": "0"})", "streamEnabled", true},
      {R"({"stream_enabled": 0})", "streamEnabled", true},

      {R"({"allowed_chats": "[-42, 456]"})", "allowedChats", {"-42", "456"}},
      {R"({"allowed_chats": "-42, 456"})", "allowedChats", {"-42", "456"}},
      {R"({"allowed_chats": "[broken"})", "allowedChats", {"[broken"}},
      {R"({"allowed_chats": ["a", 12, 3.5]})", "allowedChats", {"12", "3", "a"}},
      {R"({"allowed_chats": 42})", "allowedChats", Json::array()},
      {R"({"allowed_chats": [], "allowed_chat_ids": "7"})", "allowedChats", Json::array()},
      {R"({"allowed_chats": null, "allowed_chat_ids": "7"})", "allowedChats", {"7"}},
      {R"({"allowed_chat_ids": ["8"]})", "allowedChats", {"8"}},
      {R"({"allowed_chats": "Ab"})", "allowedChats", {"Ab"}},

      {R"({"ignored_users": "Alice, @Bob"})", "ignoredUsers", {"@bob", "alice"}},
      {R"({"ignore_usernames": ["CAROL"]})", "ignoredUsers", {"carol"}},
      {R"({"ignored_users": "", "ignore_usernames": "x"})", "ignoredUsers", Json::array()},

      // Values pasted from chats and documents carry non-ASCII blanks
      // (U+00A0, U+2003, U+3000): they are trimmed like ASCII ones.
      {R"({"bot_token": "\u00a0123:abc\u3000"})", "botToken", "123:abc"},
      {R"({"api_base": "\u2003http://h:8081/\u00a0"})", "apiBase", "http://h:8081"},
      {R"({"api_base": "\u3000"})", "apiBase", "https://api.telegram.org"},
      {R"({"proxy_url": "\u3000socks5://h:1\u00a0"})", "proxyURL", "socks5://h:1"},
      {R"({"download_dir": "\u00a0/var/dl\u00a0"})", "downloadDir", "/var/dl"},
      {R"({"stream_enabled": "\u00a0false\u3000"})", "streamEnabled", false},
      {R"({"allowed_chats": "\u00a0-42,\u3000456\u00a0"})", "allowedChats", {"-42", "456"}},
      {R"({"allowed_chats": "\u00a0[-42, 456]\u00a0"})", "allowedChats", {"-42", "456"}},
      {R"({"allowed_chats": ["\u00a0-42", "\u3000", " 7\u2003"]})", "allowedChats", {"-42", "7"}},
      {R"({"ignored_users": "\u00a0Alice,\u3000@Bob"})", "ignoredUsers", {"@bob", "alice"}},
      {R"({"bot_token": "1\u00a02"})", "botToken", "1\u00a02"},
  };
  for (const auto& c : cases) {
    auto table = base::parseJSON(c.config);
    // A row whose text is not valid JSON stops the test here, before the empty result is
    // dereferenced.
    ASSERT_TRUE(table) << c.config;
    EXPECT_EQ(view(parseRuntimeConfig(*table))[c.field], c.want) << c.config << " -> " << c.field;
  }
}

// What a process started in "/" may upload, checked by that process itself;
// a text naming each check that failed, empty when all held.
std::string uploadsWhenStartedInTheRoot() {
  // Failures are collected as text instead of with EXPECT, because this runs in the child of a
  // death test, whose own gtest failures don't reach the parent.
  std::string problems;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  // Must come before the first startDirectory() call, which fixes the directory for the rest of
  // the process.
  if (::chdir("/") != 0) return "chdir failed";
  expect(startDirectory() == "/", "start directory " + startDirectory());
  testsupport::TempDir base;
  // Each folder gets a real x.txt, so a refused path in "other" is refused for its folder and not
  // for a missing file.
  for (const char* sub : {"tmp", "dl", "other", "conf"}) {
    std::filesystem::create_directory(base.file(sub));
    std::ofstream(base.file(sub) + "/x.txt") << sub;
  }
  ::setenv("TMPDIR", base.file("tmp").c_str(), 1);
  const std::string dl = base.file("dl");
  // Parses afresh at each call. TMPDIR already points into the test's own folder by now, so the
  // default temp root is base's "tmp".
  auto rootsOf = [](const Json& table) { return parseRuntimeConfig(table).localFileRoots; };
  // checkLocalFile returns something that tests true when it refuses a file, hence the negation.
  auto allowed = [](const std::string& path, const std::vector<std::string>& roots) {
    return !checkLocalFile(path, roots, kFileUploadLimit);
  };

  // With "/" as the start directory the default download folder must come out as
  // "/data/telegram-downloads", with a single leading slash.
  expect(rootsOf(Json::object()) == std::vector<std::string>{"/data/telegram-downloads", base.file("tmp")},
         "default roots");
  // The roots in force after a load with no configured roots.
  setLocalFileRoots(rootsOf({{"download_dir", dl}}));
  // Read back from the process-wide setting rather than taken from the parser, so the checks below
  // use the roots really in force.
  const std::vector<std::string> roots = localFileRoots();
  expect(roots == std::vector<std::string>{dl, base.file("tmp")}, "roots with a download directory");
  expect(!allowed("/etc/passwd", roots), "/etc/passwd allowed");
  // The working directory is "/", so this relative path names the same file as /etc/passwd and has
  // to be refused like it.
  expect(!allowed("etc/passwd", roots), "etc/passwd (relative) allowed");
  expect(!allowed(base.file("other/x.txt"), roots), "a folder that is no root allowed");
  expect(allowed(dl + "/x.txt", roots), "the download directory refused");
  expect(allowed(base.file("tmp/x.txt"), roots), "the temp folder refused");

  // "/" named in any spelling (the working directory "." included) is no
  // root; with nothing else named, the defaults stay.
  auto rooted = parseRuntimeConfig({{"download_dir", dl}, {"local_file_roots", {"/", ".", "//", "/etc/.."}}});
  expect(rooted.localFileRoots == roots, "a configured / changed the roots");
  // One entry for each spelling given: "/", ".", "//" and "/etc/..". The "." counts because it
  // resolves to the start directory, here "/".
  expect(rooted.ignoredLocalFileRoots.size() == 4, "ignored roots not reported");
  expect(!allowed("/etc/passwd", rooted.localFileRoots), "/etc/passwd allowed under a configured /");
  // Passes "/" straight to the check, bypassing the parser: checkLocalFile must refuse it on its
  // own and not rely on the parser having dropped it.
  expect(!allowed("/etc/passwd", {"/"}), "/etc/passwd allowed with / given as a root");

  // A configured folder works, and replaces the defaults.
  auto conf = rootsOf({{"download_dir", dl}, {"local_file_roots", {"/", base.file("conf")}}});
  // The "/" in the same list is dropped without spoiling its neighbour: one usable folder is
  // enough to replace the defaults.
  expect(allowed(base.file("conf/x.txt"), conf), "a configured folder refused");
  expect(!allowed(base.file("tmp/x.txt"), conf), "the defaults stayed beside a configured folder");
  return problems;
}

// Run in a child process of its own: its working directory, and the start
// directory it fixes at the first call, are "/" without touching this one's.
TEST(ConfigTest, StartedInTheRootDirectoryUploadsOnlyFromItsFolders) {
  // The "threadsafe" style starts the test binary again for the child and runs just this test in
  // it, so no earlier test can have fixed the start directory there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block has to end the process itself. Exit status 0 stands for an empty problem text;
  // otherwise the text goes to stderr, which is unbuffered and so isn't lost when _Exit skips the
  // usual cleanup.
  EXPECT_EXIT(
      {
        std::string problems = uploadsWhenStartedInTheRoot();
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A load tells which configured roots it left out.
TEST(ConfigTest, ALoadLogsTheRootsItIgnores) {
  // OnLoad replaces the process-wide roots, so the present ones are kept to be put back for the
  // tests that follow.
  const std::vector<std::string> saved = localFileRoots();
  // Set up before the load, since the lines to be checked are written during it.
  testsupport::LogLines logs;
  auto plugin = std::make_shared<Plugin>();
  EXPECT_FALSE(plugin->OnLoad(base::Context::background(), {{"local_file_roots", {"/", "/srv/a", "/srv/.."}}}));
  EXPECT_EQ(localFileRoots(), std::vector<std::string>{"/srv/a"});
  // Restored before the ASSERT below, which would leave the function early on failure and skip it.
  setLocalFileRoots(saved);
  auto lines = logs.of("telegram.local_file_root_ignored");
  // Guards the two index accesses that follow; "/srv/a" is a usable root and must not add a third
  // line.
  ASSERT_EQ(lines.size(), 2u);
  // The blank after "root=/" matters: without it the text would also match a longer path such as
  // "/srv/..".
  EXPECT_NE(lines[0].find("WARN telegram.local_file_root_ignored component=plugin.telegram-bot mode=external root=/ "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" root=/srv/.. "), std::string::npos) << lines[1];
}

// A table that isn't an object is treated like an empty one: no error, just the defaults.
TEST(ConfigTest, NonObjectTableGivesDefaults) {
  Json got = view(parseRuntimeConfig(Json::array({1, 2})));
  Json want = view(parseRuntimeConfig(Json::object()));
  EXPECT_EQ(got, want);
  // Ties the comparison to a known default, so two equally wrong results can't pass as equal.
  EXPECT_EQ(want["autoDeleteDelay"], 30);
}

// Covers the purely textual cleaning of paths: an empty path becomes ".", doubled and trailing
// slashes go, and ".." removes the part before it, so "/a/./b/../c" gives "/a/c". The lone "/"
// keeps its slash.
TEST(ConfigTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."}, {"/", "/"}, {"a/b/", "a/b"}, {"/a/./b/../c", "/a/c"}, {"a//b", "a/b"}, {"./x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace telegram
