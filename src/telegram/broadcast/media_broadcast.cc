/*
 * Sends the media named in a tool call's arguments into a chat and deletes each message after a
 * delay. collectMediaRefs turns the arguments into references, mediaCaption builds one text from
 * the tool's result, and sendMultimodalMedia sends the references one after another on the
 * caller's task. Each message with a usable id is tracked before its deletion is scheduled, and
 * untracked only once the deletion went through.
 */
#include "telegram/broadcast/media_broadcast.h"

#include <unistd.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "telegram/outbound/api.h"
#include "telegram/broadcast/broadcast_delays.h"
#include "telegram/broadcast/broadcast_send.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_setting.h"
#include "telegram/text/html_split.h"
#include "telegram/text/tool_event_text.h"

namespace telegram {
namespace {

using base::Json;
using base::member;

// Telegram allows 1024 characters in a media caption; cutting at 1000 leaves room for the ellipsis
// that mediaCaption adds.
constexpr size_t kCaptionUnits = 1000;

constexpr std::array<std::string_view, 6> kImageExtensions = {".bmp", ".gif", ".jpg",
                                                              ".png", ".jpeg", ".webp"};
// Members holding one reference object or a list of them.
constexpr std::array<std::string_view, 2> kObjectMembers = {"media", "media_list"};
// Members holding a path or a list of paths.
constexpr std::array<std::string_view, 5> kPathMembers = {"image_file_paths", "video_file_paths",
                                                          "document_file_paths", "image_urls",
                                                          "video_urls"};

// Values that are not strings come back as an empty string, so one empty() test in the callers
// covers wrongly typed members too.
std::string nonEmptyText(const Json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

void addPath(std::vector<mediaRef>& out, const Json& v) {
  std::string path = nonEmptyText(v);
  if (!path.empty()) out.push_back({mediaKindForPath(path), path, "", ""});
}

// "2006/01/02 15:04:05" in local time.
std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void warnSendFailed(std::string_view method, const mediaRef& ref, std::string_view err) {
  std::string line = fmt::format("{} WARN telegram.multimodal_media_send_failed method={} ref={} err={}\n",
                                 localStamp(), method, ref.filePath, err);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// The last dot counts only after the last slash: "/a.png/readme" is a "file", because its dot
// belongs to a directory. Case is ignored, so "/tmp/A.PNG" is an "image".
std::string mediaKindForPath(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "file";
  std::string ext = base::toLower(path.substr(dot));
  for (std::string_view image : kImageExtensions) {
    if (ext == image) return "image";
  }
  return "file";
}

// An object gives at most one reference, from the first non-empty member in the order tested here.
// Only file_path has its kind judged by extension; the other members have a fixed kind.
std::optional<mediaRef> mediaRefFromMap(const Json& obj) {
  if (std::string path = nonEmptyText(member(obj, "file_path")); !path.empty()) {
    return mediaRef{mediaKindForPath(path), path, "", ""};
  }
  if (std::string url = nonEmptyText(member(obj, "image_url")); !url.empty()) return mediaRef{"image", "", url, ""};
  if (std::string url = nonEmptyText(member(obj, "video_url")); !url.empty()) return mediaRef{"file", "", url, ""};
  if (std::string id = nonEmptyText(member(obj, "file_id")); !id.empty()) return mediaRef{"file", "", "", id};
  return std::nullopt;
}

// References keep the order of the member tables, objects before paths, and that is the order of
// sending. Duplicates are kept, so a file listed twice gives two references.
std::vector<mediaRef> collectMediaRefs(const Json& args) {
  std::vector<mediaRef> out;
  for (std::string_view key : kObjectMembers) {
    const Json& v = member(args, key);
    if (v.is_object()) {
      if (auto ref = mediaRefFromMap(v)) out.push_back(*ref);
    } else if (v.is_array()) {
      for (const Json& el : v) {
        if (!el.is_object()) continue;
        if (auto ref = mediaRefFromMap(el)) out.push_back(*ref);
      }
    }
  }
  for (std::string_view key : kPathMembers) {
    const Json& v = member(args, key);
    if (v.is_array()) {
      for (const Json& el : v) addPath(out, el);
    } else {
      addPath(out, v);
    }
  }
  return out;
}

std::string mediaCaption(const Json& content, const Json& args) {
  std::string text = formatToolEventText("tool_result", content, &args);
  // A non-empty rest means the text was too long: the caption then ends in an ellipsis and the
  // rest is not sent.
  CaptionSplit cut = splitCaption(text, kCaptionUnits);
  if (cut.rest.empty()) return text;
  return cut.caption + "…";
}

bool sendMultimodalMedia(Plugin& p, const std::string& chat, const Json& args, const Json& content) {
  std::vector<mediaRef> refs = collectMediaRefs(args);
  if (refs.empty()) return false;
  std::string caption = mediaCaption(content, args);
  apiSnapshot snap = p.snapshot();
  if (!snap.api.ready()) return false;
  const base::Ctx bg = base::Context::background();
  const Json metadata = {{"format", "html"}};
  bool any = false;
  bool captionUsed = false;
  for (const mediaRef& ref : refs) {
    bool image = ref.kind == "image";
    mediaSource src{image ? "photo" : "document", ref.fileID, "", ""};
    // One source is chosen, in the order file id, URL, local path; a later one is filled in only
    // while the earlier ones are empty.
    if (src.FileID.empty()) src.URL = ref.url;
    if (src.FileID.empty() && src.URL.empty()) src.FilePath = ref.filePath;
    if (src.empty()) continue;
    // A chat held by flood control gets nothing until the hold ends.
    if (p.floods.held(chat)) break;
    std::string method = image ? "sendPhoto" : "sendDocument";
    base::Result<std::string> sent = sendMedia(bg, snap.api.in(Lane::kLive), method, chat, snap.cfg.outboundMode, src,
                                               captionUsed ? std::string() : caption, metadata);
    // The caption goes with the first attempt, whether or not it succeeds; later media are sent
    // without text.
    captionUsed = true;
    if (!sent || sent->empty()) {
      // A 429 starts a hold that the check at the top of the loop then sees: if the second of
      // three media gets one, the third is not tried while the hold lasts. Other failures skip
      // just this reference.
      if (!sent) noteFloodAnswer(p, chat, sent.error());
      warnSendFailed(method, ref, sent ? std::string_view("<nil>") : std::string_view(sent.error().message()));
      continue;
    }
    any = true;
    int64_t id = base::toInt64(Json(*sent));
    // Without a positive id the message cannot be tracked or deleted later, but it still counts as
    // sent in the result.
    if (id <= 0) continue;
    // Tracking comes before the timer, so a record already exists while the deletion is pending;
    // the callback below removes it after a confirmed deletion.
    trackMessage(p, chat, id);
    std::weak_ptr<Plugin> weak = p.weak_from_this();
    deleteLater(p, chat, id, broadcastDelay(kMediaDelete), [weak, chat, id] {
      if (auto plugin = weak.lock()) untrackMessage(*plugin, chat, id);
    });
  }
  // True when at least one medium was sent, even if others failed.
  return any;
}

}  // namespace telegram
