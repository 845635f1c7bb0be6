/*
 * Fetches Telegram files by id and stores them under the configured download directory. Both entry
 * points, autoDownloadMedia for incoming records and executeTelegramDownload for tool calls, pick
 * a directory and then call downloadByFileID. That function asks Telegram for the remote path,
 * creates the directory, checks that it lies inside the root, chooses a file name and only then
 * transfers the data. Names and chat ids from outside pass through replaceSeparators, so each
 * stays a single path element.
 */
#include "telegram/outbound/download.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pluginsdk/message_helpers.h"
#include "telegram/outbound/api.h"

namespace telegram {

using base::Error;
using base::Json;
using base::Result;

namespace {

namespace fs = std::filesystem;

// NUL is replaced as well because C file calls would end the path there.
std::string replaceSeparators(std::string s) {
  for (char& c : s) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return s;
}

// The suffix from the last "." of the last path element, "" without one.
std::string_view extOf(std::string_view path) {
  // Looking only after the last slash keeps a dot in a directory name from counting: "a.b/c" has
  // no extension, while "x/a.tar.gz" gives ".gz".
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string fileNameStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so concurrent downloads do not share a buffer. The
  // stamp is in local time.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool exists(const std::string& path) {
  struct stat st {};
  // A failed stat of any kind counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents with mode 0755.
Error mkdirAll(const std::string& dir) {
  fs::path prefix;
  for (const auto& part : fs::path(dir)) {
    prefix /= part;
    // The root needs no mkdir, and a trailing slash yields an empty last part.
    if (part.empty() || part == "/") continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    // Saved now because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // Trying mkdir first and checking afterwards means that a directory which already exists, or
    // which another thread has just made, is no error.
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means that something other than a directory has the name, so the
    // message says "not a directory" instead of "file exists".
    return Error(fmt::format("mkdir {}: {}", prefix.string(), std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

// Takes the wanted name if sanitizeName leaves anything of it, else builds one from the time and
// the unique id. The directory should exist by now, since the check for a taken name looks inside
// it.
std::string chooseFileName(const std::string& dir, const telegramFileMeta& meta,
                           std::string_view wantedName, std::string_view mimeType) {
  std::string uid = replaceSeparators(meta.FileUniqueID);
  std::string name = sanitizeName(wantedName);
  if (name.empty()) {
    std::string_view shortUID = uid;
    if (shortUID.starts_with("AgAD")) shortUID.remove_prefix(4);
    // The extension may come from the remote path, where a backslash or NUL can still occur, so
    // the finished name is cleaned once more.
    name = replaceSeparators(
        fmt::format("{}_{}{}", fileNameStamp(), shortUID, extForGuess(mimeType, meta.FilePath)));
  }
  if (exists((fs::path(dir) / name).string())) {
    std::string ext(extOf(name));
    // With "report.pdf" taken and unique id "X1", the stem is the first 10 - 4 = 6 characters and
    // the result is "report_X1.pdf". This second name is not checked again, so fetching the same
    // file repeatedly does not pile up copies.
    name = fmt::format("{}_{}{}", name.substr(0, name.size() - ext.size()), uid, ext);
  }
  return name;
}

// True when `dir` lies in `root` or is `root` itself (symbolic links of
// existing parts resolved).
bool isWithin(const std::string& dir, const std::string& root) {
  std::error_code ec1, ec2;
  fs::path d = fs::weakly_canonical(fs::absolute(dir, ec1), ec1);
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec2), ec2);
  // A path that cannot be resolved counts as outside.
  if (ec1 || ec2) return false;
  fs::path rel = d.lexically_relative(r);
  // Compares whole path elements. With root /data/dl, /data/dl/chat_5 gives "chat_5" and the root
  // itself gives ".", both accepted; /data/dl2 gives "../dl2" and is refused, though a plain
  // prefix test would let it through.
  return !rel.empty() && *rel.begin() != "..";
}

Error outsideError(std::string_view what, const std::string& dir, const std::string& root) {
  return Error(fmt::format("{} {} is outside the download directory {}", what, base::quoteQ(dir),
                           base::quoteQ(root)));
}

Error refuseNUL(std::string_view what, const std::string& path) {
  if (path.find('\0') == std::string::npos) return {};
  return Error(fmt::format("{} {} holds a NUL byte", what, base::quoteQ(path)));
}

// A value that is not a string reads as empty, just like an argument left out.
std::string textArg(const Json& args, const char* key) {
  const Json& v = base::member(args, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

pluginsdk::ToolResult toolError(std::string text) {
  pluginsdk::ToolResult r;
  r.error = std::move(text);
  return r;
}

}  // namespace

Result<telegramFileMeta> getFileInfo(const base::Ctx& ctx, const botAPI& api, std::string_view fileID) {
  auto result = telegramCallMap(ctx, api, "getFile", {{"file_id", fileID}});
  if (!result) return base::fail(result.error());
  telegramFileMeta meta;
  meta.FileID = fileID;
  if (const Json& p = base::member(*result, "file_path"); p.is_string()) meta.FilePath = p;
  if (const Json& u = base::member(*result, "file_unique_id"); u.is_string()) meta.FileUniqueID = u;
  meta.FileSize = base::toInt64(base::member(*result, "file_size"));
  // Only the path is required, as the download cannot start without it; a missing unique id stays
  // empty.
  if (meta.FilePath.empty()) {
    return base::fail(fmt::format("getFile returned no file_path for {}", fileID));
  }
  return meta;
}

std::string extForGuess(std::string_view mimeType, std::string_view remotePath) {
  std::string ext = base::toLower(extOf(remotePath));
  // The limit counts the dot: ".jpeg" (5) is kept, ".torrent" (8) falls through to the MIME type.
  if (!ext.empty() && ext.size() <= 6) return ext;
  static const std::pair<const char*, const char*> kByMime[] = {
      {"jpeg", ".jpg"}, {"jpg", ".jpg"}, {"png", ".png"}, {"webp", ".webp"},
      {"mp4", ".mp4"},  {"ogg", ".ogg"}, {"pdf", ".pdf"}, {"zip", ".zip"},
  };
  for (const auto& [fragment, e] : kByMime) {
    // The first fragment found anywhere in the type wins, so "image/jpeg" gives ".jpg" and
    // "audio/mp4" gives ".mp4".
    if (mimeType.find(fragment) != std::string_view::npos) return e;
  }
  return ".bin";
}

std::string sanitizeName(std::string_view name) {
  // Separators become underscores before the test, so "../x" turns into the harmless element
  // ".._x", while a bare ".." is rejected below because it would name a directory.
  std::string s = replaceSeparators(base::trimSpace(name));
  if (s.empty() || s == "." || s == "..") return {};
  return s;
}

std::string chatDownloadDir(const runtimeConfig& cfg, std::string_view chatID) {
  // The prefix keeps even a chat id of ".." from climbing: it becomes "chat_..", an ordinary name.
  return (fs::path(cfg.downloadDir) / ("chat_" + replaceSeparators(std::string(chatID)))).string();
}

Result<std::string> downloadByFileID(const base::Ctx& ctx, const botAPI& api, std::string_view fileID,
                                     const std::string& dir, std::string_view wantedName,
                                     std::string_view mimeType, const std::string& root) {
  // The C calls below would see a path cut at its first NUL byte.
  for (const std::string* path : {&dir, &root}) {
    if (Error err = refuseNUL("directory", *path)) return base::fail(err);
  }
  // Asked before any directory is made, so an unknown file id leaves nothing behind on disk.
  auto meta = getFileInfo(ctx, api, fileID);
  if (!meta) return base::fail(meta.error());
  if (Error err = mkdirAll(dir)) return base::fail(err);
  // A symbolic link planted inside the download directory must not lead the
  // download out of it: the directory is checked once it exists.
  if (!root.empty() && !isWithin(dir, root)) {
    return base::fail(outsideError("directory", dir, root));
  }
  std::string target = (fs::path(dir) / chooseFileName(dir, *meta, wantedName, mimeType)).string();
  if (Error err = downloadTelegramFile(ctx, api, meta->FilePath, target)) {
    return base::fail(err);
  }
  return target;
}

void autoDownloadMedia(const base::Ctx& ctx, const runtimeConfig& cfg, const botAPI& api,
                       const base::Logger& log, std::string_view chatID, Json& record) {
  if (!api.ready()) return;
  // Points into the record itself, so that the loop can set file_path in place. The record must
  // not be replaced while this pointer is in use.
  Json* parts = nullptr;
  if (auto c = record.find("content"); record.is_object() && c != record.end() && c->is_object()) {
    if (auto p = c->find("parts"); p != c->end() && p->is_array()) parts = &*p;
  }
  if (!parts) return;

  const std::string dir = chatDownloadDir(cfg, chatID);
  static const std::set<std::string> kDownloadable = {"image", "video", "voice", "audio", "file"};
  Json mediaFiles = Json::array();
  bool image = false;
  for (Json& part : *parts) {
    std::string type = base::toString(base::member(part, "type"));
    const Json& id = base::member(part, "file_id");
    if (!kDownloadable.contains(type) || !id.is_string() || id.get<std::string>().empty()) continue;
    std::string fileID = id.get<std::string>();
    auto path = downloadByFileID(ctx, api, fileID, dir, textArg(part, "file_name"),
                                 textArg(part, "mime_type"), cfg.downloadDir);
    if (!path) {
      log.warn("telegram.media_download_failed",
               {{"chat_id", chatID}, {"file_id", fileID}, {"err", path.error()}});
      // One failed part does not stop the rest, and it gets no file_path.
      continue;
    }
    part["file_path"] = *path;
    mediaFiles.push_back({{"type", type}, {"file_id", fileID}, {"path", *path}});
    image = image || type == "image";
    log.info("telegram.media_downloaded", {{"chat_id", chatID}, {"type", type}, {"path", *path}});
  }
  if (!mediaFiles.empty()) record["media_files"] = std::move(mediaFiles);
  // Comes last because it moves the whole record away, which would leave the parts pointer
  // dangling during the loop.
  if (image) record = pluginsdk::MarkImagesForContext(std::move(record), true, "auto");
}

pluginsdk::ToolResult executeTelegramDownload(const base::Ctx& ctx, const runtimeConfig& cfg,
                                              const botAPI& api, const Json& args) {
  if (!api.ready()) return toolError("telegram bot not initialized");
  std::string fileID = base::trimSpace(textArg(args, "file_id"));
  std::string chatID = textArg(args, "chat_id");
  std::string targetDir = textArg(args, "target_dir");
  if (fileID.empty()) return toolError("file_id is required");

  std::string dir = cfg.downloadDir;
  // target_dir takes precedence over chat_id; with neither, the file goes straight into the
  // download directory.
  if (!base::trimSpace(targetDir).empty()) {
    // The tool's caller is not trusted with the file system beyond the
    // download directory.
    if (Error err = refuseNUL("target_dir", targetDir)) return toolError(err.message());
    // downloadByFileID checks again, but only after creating the directory. This earlier check
    // keeps a refused path from being created at all. A relative target_dir is resolved against
    // the working directory, not the download directory: "photos" is refused when files go to
    // data/dl.
    if (!isWithin(targetDir, cfg.downloadDir)) {
      return toolError(outsideError("target_dir", targetDir, cfg.downloadDir).message());
    }
    dir = targetDir;
  } else if (!chatID.empty()) {
    dir = chatDownloadDir(cfg, chatID);
  }

  // No MIME type is known here, so a generated name takes the remote path's extension or ".bin".
  auto path = downloadByFileID(ctx, api, fileID, dir, textArg(args, "file_name"), "", cfg.downloadDir);
  if (!path) return toolError(path.error().message());

  struct stat st {};
  // A failed stat reports size 0 but does not turn the finished download into an error.
  int64_t size = ::stat(path->c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  pluginsdk::ToolResult r;
  r.success = true;
  r.output = fmt::format("已下载到 {} ({} bytes)", *path, size);
  r.data = {{"file_path", *path}, {"size", size}};
  return r;
}

pluginsdk::ToolDef telegramDownloadToolDef() {
  pluginsdk::ToolDef d;
  d.name = kDownloadToolName;
  d.description =
      "通过 Telegram Bot API 下载文件到本地目录。参数 file_id 来自 Telegram 消息的 content.parts 或 "
      "raw_data（photo/document/video/audio/voice 等都携带 file_id）；收到的媒体消息通常已被插件自动下载，"
      "parts 里直接带有 file_path，无需再调用本工具。";
  // All parameters are declared as strings, which matches textArg: a chat_id sent as a JSON number
  // would read as empty and select no chat directory.
  auto param = [](const char* name, bool required, const char* description) {
    pluginsdk::ToolParam p;
    p.name = name;
    p.type = "string";
    p.description = description;
    p.required = required;
    return p;
  };
  d.parameters = {
      param("file_id", true, "Telegram 文件 ID"),
      param("target_dir", false, "可选，保存目录（默认 data/telegram-downloads/chat_<chat_id>）"),
      param("file_name", false, "可选，保存的文件名"),
      param("chat_id", false, "可选，用于确定默认子目录"),
  };
  return d;
}

pluginsdk::ToolResult executeTool(const base::Ctx& ctx, const runtimeConfig& cfg,
                                  const botAPI& api, std::string_view name,
                                  const Json& args) {
  if (name == kDownloadToolName) return executeTelegramDownload(ctx, cfg, api, args);
  return toolError("unknown tool " + base::quoteQ(name));
}

}  // namespace telegram
