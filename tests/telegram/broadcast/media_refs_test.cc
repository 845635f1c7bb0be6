// Media references of a "multimodal_analyze" result and its caption.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../fuzz/telegram_html_check.h"
#include "base/json.h"
#include "telegram/broadcast/media_broadcast.h"
#include "telegram/text/html_split.h"

namespace telegram {
namespace {

using base::Json;

// The kind depends on the text after the last dot of the last path component, ignoring case. So
// "/a.b/c.PNG" is an image, "/dir.png/file" is not, and a trailing space as in "x.jpeg " already
// makes it a file.
TEST(MediaKindTest, ByExtension) {
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {
      {"/tmp/a.png", "image"},      {"/tmp/A.JPEG", "image"},  {"x.jpg", "image"},   {"x.gif", "image"},
      {"x.bmp", "image"},           {"x.WebP", "image"},       {"/v/clip.mp4", "file"}, {"/v/noext", "file"},
      {"/dir.png/file", "file"},    {"/a.b/c.PNG", "image"},   {"", "file"},         {".png", "image"},
      {"x.png.txt", "file"},        {"x.jpeg ", "file"},       {"x.", "file"},       {"x.tiff", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaKindForPath(c.path), c.kind) << c.path;
}

// The order of preference is file_path, image_url, video_url, file_id, where an empty or
// non-string member is passed over. A path gets its kind from its extension, whereas the other
// members have a fixed kind.
TEST(MediaRefFromMapTest, FirstMatchWins) {
  struct Case {
    const char* name;
    Json obj;
    std::optional<mediaRef> want;
  } cases[] = {
      {"file path image", {{"file_path", "/p/a.jpg"}, {"image_url", "http://x"}}, mediaRef{"image", "/p/a.jpg", "", ""}},
      {"file path other", {{"file_path", "/p/a.pdf"}}, mediaRef{"file", "/p/a.pdf", "", ""}},
      {"image url", {{"file_path", ""}, {"image_url", "http://x/i"}, {"file_id", "F"}}, mediaRef{"image", "", "http://x/i", ""}},
      {"video url", {{"video_url", "http://x/v.mp4"}, {"file_id", "F"}}, mediaRef{"file", "", "http://x/v.mp4", ""}},
      {"file id", {{"file_path", 3}, {"file_id", "AgAD"}}, mediaRef{"file", "", "", "AgAD"}},
      {"nothing usable", {{"file_path", Json::array({"/a.png"})}, {"url", "http://x"}}, std::nullopt},
      {"empty object", Json::object(), std::nullopt},
      {"not an object", Json("a.png"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mediaRefFromMap(c.obj), c.want);
  }
}

TEST(CollectMediaRefsTest, MembersInOrder) {
  // The members are listed in reverse of the expected order, so the result must follow the
  // collector's own order and not that of the input. A single string counts like a list of one.
  Json args = {
      {"video_urls", "/v/u.mp4"},
      {"image_urls", Json::array({"/i/u.png", "", 5})},
      {"document_file_paths", "/d/r.pdf"},
      {"video_file_paths", Json::array({"/v/a.mp4"})},
      {"image_file_paths", Json::array({"/i/a.JPG", Json::object(), "/i/b"})},
      {"media_list", Json::array({{{"file_id", "F1"}}, "not an object", {{"nothing", 1}}, {{"image_url", "http://x/2"}}})},
      {"media", {{"file_path", "/m/one.webp"}}},
  };
  // "/i/b" comes from image_file_paths but is a "file", since its extension decides and not the
  // member's name. Likewise "/i/u.png" from image_urls lands in the path slot because it is a
  // local path.
  std::vector<mediaRef> want = {
      {"image", "/m/one.webp", "", ""},  {"file", "", "", "F1"},       {"image", "", "http://x/2", ""},
      {"image", "/i/a.JPG", "", ""},     {"file", "/i/b", "", ""},     {"file", "/v/a.mp4", "", ""},
      {"file", "/d/r.pdf", "", ""},      {"image", "/i/u.png", "", ""}, {"file", "/v/u.mp4", "", ""},
  };
  EXPECT_EQ(collectMediaRefs(args), want);
}

TEST(CollectMediaRefsTest, NothingFromOtherShapes) {
  // Covers arguments that are not an object, and members whose value has the wrong type or is an
  // empty string.
  for (const Json& args : {Json(), Json("a.png"), Json::array({"/a.png"}), Json{{"media", "a.png"}},
                           Json{{"image_file_paths", 3}}, Json{{"media_list", {{"a", 1}}}}, Json{{"image_file_paths", ""}}}) {
    EXPECT_TRUE(collectMediaRefs(args).empty()) << args.dump();
  }
}

TEST(MediaCaptionTest, ShortCaptionIsTheResultText) {
  Json content = {{"name", "multimodal_analyze"}, {"success", true}, {"output", "A cat on a <mat>"}};
  std::string caption = mediaCaption(content, Json{{"image_file_paths", "/a.png"}});
  EXPECT_NE(caption.find("A cat on a &lt;mat&gt;"), std::string::npos) << caption;
  EXPECT_EQ(caption.find("…"), std::string::npos);
}

TEST(MediaCaptionTest, LongCaptionStaysValidAndWithinTheCaptionLimit) {
  struct Case {
    const char* name;
    // 900 emoji take 3600 bytes but 1800 UTF-16 units, and 900 times "<&>" grows from 2700
    // characters to 11700 once escaped. A cut made by bytes could split a character or an entity.
    std::string output;
  } cases[] = {
      {"ascii", std::string(3000, 'x')},
      {"astral", [] { std::string s; for (int i = 0; i < 900; ++i) s += "😀"; return s; }()},
      {"entities", [] { std::string s; for (int i = 0; i < 900; ++i) s += "<&>"; return s; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json content = {{"name", "multimodal_analyze"}, {"output", c.output}};
    std::string caption = mediaCaption(content, Json());
    EXPECT_EQ(check::checkTelegramHTML(caption), "");
    EXPECT_LE(telegramTextLength(caption), 1001u);
    EXPECT_LE(telegramTextLength(caption), kTelegramCaptionLimit);
    // The ellipsis is three bytes in UTF-8, so the last three bytes show that the text was cut.
    EXPECT_EQ(caption.substr(caption.size() - 3), "…");
  }
}

}  // namespace
}  // namespace telegram
