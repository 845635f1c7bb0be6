/*
 * Runs real files, links, a FIFO and system paths through readLocalFile and checkLocalFile, and
 * checks which are allowed and with what error text the rest are refused. Further tests cover
 * roots that name the whole tree, relative paths, default roots and size limits. Two tests change
 * state of the whole process, the working directory and TMPDIR, and put it back before they end.
 */
#include "telegram/outbound/local_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace telegram {
namespace {

using testsupport::TempDir;

// Two folders: `root` (the only allowed one) and `outside`, each with a
// small file; links, a FIFO and a folder inside the root.
struct Files {
  TempDir root;
  TempDir outside;
  std::string small, secret;

  Files() {
    small = root.file("small.txt");
    std::ofstream(small) << "hello";
    secret = outside.file("secret.txt");
    std::ofstream(secret) << "do not upload";
    EXPECT_EQ(::symlink(secret.c_str(), root.file("out-link").c_str()), 0);
    EXPECT_EQ(::symlink(small.c_str(), root.file("in-link").c_str()), 0);
    EXPECT_EQ(::symlink("/dev/zero", root.file("zero-link").c_str()), 0);
    // A plain open of a FIFO for reading waits for a writer, and none comes here, so code that
    // opened it without looking at its type would hang the test.
    EXPECT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(::mkdir(root.file("sub").c_str(), 0700), 0);
    std::ofstream(root.file("sub/inner.txt")) << "inner";
  }
  std::vector<std::string> roots() const { return {root.path()}; }
};

TEST(LocalFileTest, ChecksEveryRuleBeforeReading) {
  Files f;
  struct Case {
    const char* name;
    std::string path;
    std::string wantContent;  // empty: refused
    std::string wantError;    // a part of the error text
    // Only the last case sets this: small.txt holds 5 bytes, one more than its limit of 4.
    int64_t limit = kFileUploadLimit;
  };
  // Links are judged by where they lead: in-link passes, out-link does not, and zero-link gets the
  // /dev error although it lies in the root. The NUL case begins with the path of an allowed file,
  // so a check that stopped at the NUL, as C strings do, would let it through.
  const Case cases[] = {
      {"regular file", f.small, "hello", ""},
      {"link inside the root", f.root.file("in-link"), "hello", ""},
      {"dot-dot that stays inside", f.root.file("sub/../small.txt"), "hello", ""},
      {"nested file", f.root.file("sub/inner.txt"), "inner", ""},
      {"link out of the root", f.root.file("out-link"), "", "outside the folders allowed by local_file_roots"},
      {"dot-dot out of the root",
       f.root.path() + "/../" + std::filesystem::path(f.outside.path()).filename().string() + "/secret.txt", "",
       "outside the folders allowed"},
      {"file outside", f.secret, "", "outside the folders allowed"},
      {"/etc/passwd", "/etc/passwd", "", "outside the folders allowed"},
      {"/dev/zero", "/dev/zero", "", "/proc, /sys and /dev"},
      {"link to /dev/zero", f.root.file("zero-link"), "", "/proc, /sys and /dev"},
      {"/proc/self/environ", "/proc/self/environ", "", "/proc, /sys and /dev"},
      {"/proc/self/fd/0", "/proc/self/fd/0", "", "/proc, /sys and /dev"},  // whatever it links to
      {"/sys file", "/sys/kernel/mm/transparent_hugepage/enabled", "", "/proc, /sys and /dev"},
      {"FIFO", f.root.file("fifo"), "", "not a regular file"},
      {"directory", f.root.file("sub"), "", "not a regular file"},
      {"root itself", f.root.path(), "", "not a regular file"},
      {"missing", f.root.file("nope"), "", "No such file"},
      {"empty path", "", "", "empty"},
      {"NUL byte", f.small + std::string(1, '\0') + "x", "", "NUL byte"},
      {"too big", f.small, "", "larger than Telegram's upload limit", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readLocalFile(c.path, f.roots(), c.limit);
    base::Error checked = checkLocalFile(c.path, f.roots(), c.limit);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.wantContent);
      EXPECT_FALSE(checked) << checked.message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.wantError), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("do not upload"), std::string::npos) << "never the content";
    EXPECT_TRUE(checked);
  }
}

// A root that is "/", in any spelling or through a link, allows nothing;
// the other roots beside it still count.
TEST(LocalFileTest, TheWholeTreeIsNeverARoot) {
  Files f;
  std::string toRoot = f.outside.file("to-root");
  ASSERT_EQ(::symlink("/", toRoot.c_str()), 0);
  for (const std::string& root : {std::string("/"), std::string("//"), std::string("/etc/.."), toRoot}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(checkLocalFile("/etc/passwd", {root}, kFileUploadLimit));
    // The secret lies below "/" but not below f.root, so it is refused only if the first root is
    // dropped; the next line shows that the second one still works.
    EXPECT_TRUE(checkLocalFile(f.secret, {root, f.root.path()}, kFileUploadLimit));
    EXPECT_FALSE(checkLocalFile(f.small, {root, f.root.path()}, kFileUploadLimit));
  }
  EXPECT_TRUE(isWholeTreeRoot("/./"));
  EXPECT_FALSE(isWholeTreeRoot("/etc"));
  EXPECT_FALSE(isWholeTreeRoot(""));
}

TEST(LocalFileTest, RelativePathsCountFromTheStartDirectory) {
  std::string start = startDirectory();  // fixed by its first call
  TempDir dir;
  std::ofstream(dir.file("rel.txt")) << "rel";
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // start is a root here too, so rel.txt is not refused for lying outside: it is looked for in
  // start, while the file is in dir.
  auto here = readLocalFile("rel.txt", {dir.path(), start}, kFileUploadLimit);
  // Goes back before any expectation, since the working directory belongs to the whole process and
  // later tests would inherit it.
  ASSERT_EQ(::chdir(start.c_str()), 0);
  EXPECT_FALSE(here) << "a later working directory does not count";
  // For example, from /work/build the file /tmp/d/rel.txt becomes ../../tmp/d/rel.txt, so the path
  // climbs out of start and ends inside the allowed root.
  std::string fromStart = std::filesystem::relative(dir.file("rel.txt"), start).string();
  auto got = readLocalFile(fromStart, {dir.path()}, kFileUploadLimit);
  ASSERT_TRUE(got) << fromStart << ": " << got.error().message();
  EXPECT_EQ(*got, "rel");
}

TEST(LocalFileTest, LimitsByMethodAndDefaultRoots) {
  EXPECT_EQ(uploadLimitFor("sendPhoto"), 10'000'000);
  EXPECT_EQ(uploadLimitFor("sendDocument"), 50'000'000);
  EXPECT_EQ(uploadLimitFor("sendVideo"), 50'000'000);

  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may overwrite or free the text getenv points to; old itself is later
  // only tested for null.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  // The working directory is no default root, nor is "/" ever one.
  EXPECT_EQ(defaultLocalFileRoots("/data/dl"), (std::vector<std::string>{"/data/dl", "/var/tmp/x"}));
  ::setenv("TMPDIR", "/", 1);
  // Both candidates name the whole tree, so no root is left at all.
  EXPECT_EQ(defaultLocalFileRoots("//"), std::vector<std::string>{});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(defaultLocalFileRoots(""), std::vector<std::string>{"/tmp"});
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(LocalFileTest, APhotoAboveTenMegabytesIsRefusedWithoutReading) {
  TempDir dir;
  std::string big = dir.file("big.jpg");
  {
    // truncate does not create files, so the stream makes an empty one first and closes it at the
    // end of the block.
    std::ofstream out(big);
  }
  ASSERT_EQ(::truncate(big.c_str(), kPhotoUploadLimit + 1), 0);  // sparse: nothing is written
  base::Error err = checkLocalFile(big, {dir.path()}, uploadLimitFor("sendPhoto"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("upload limit of 10 MB"), std::string::npos) << err.message();
  EXPECT_FALSE(checkLocalFile(big, {dir.path()}, uploadLimitFor("sendDocument")));
}

}  // namespace
}  // namespace telegram
