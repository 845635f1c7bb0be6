// Telegram files stored in the local download directory: automatically for
// the media parts of incoming messages, and on request through the tool
// "telegram_download".
//
// Layout: everything under the configured downloadDir; media of incoming
// messages in "chat_<chat id>". Names: the wanted name when usable, else
// "<yyyymmdd-hhmmss>_<unique id without AgAD><ext>"; a name that is taken
// becomes "<stem>_<unique id><ext>" (replacing a file of that name).
//
// Stateless functions on a copy of the configuration and a botAPI handle;
// safe on many threads. Two downloads of the same target never share a temporary
// file; the last to finish wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "pluginsdk/records.h"
#include "telegram/config.h"
#include "telegram/outbound/bot_api.h"

namespace telegram {

inline constexpr const char* kDownloadToolName = "telegram_download";

// The members of a Bot API File object that the plugin reads.
struct telegramFileMeta {
  std::string FileID;
  std::string FileUniqueID;
  std::string FilePath;  // path for the file download URL
  int64_t FileSize = 0;
};

// Asks "getFile" about a file id. Fails with "getFile returned no file_path
// for %s" when the answer has no path.
[[nodiscard]] base::Result<telegramFileMeta> getFileInfo(const base::Ctx& ctx, const botAPI& api,
                                                         std::string_view fileID);

// The extension (with its dot) for a file: the remote path's own extension
// in lower case when it has 1 to 6 characters, else one guessed from the
// MIME type, else ".bin".
std::string extForGuess(std::string_view mimeType, std::string_view remotePath);

// A wanted file name made safe: trimmed, "/" and "\" (and NUL) replaced by
// "_"; empty when nothing usable remains ("", "." or "..").
std::string sanitizeName(std::string_view name);

// The directory for media of a chat: downloadDir/chat_<chat id>. Separators
// in the chat id are replaced, so the directory stays under downloadDir.
std::string chatDownloadDir(const runtimeConfig& cfg, std::string_view chatID);

// Downloads a file by id into `dir` (created with its parents) and returns
// the stored file's path. A `dir` holding a NUL byte is refused before any
// file system call. With a non-empty `root`, `dir` must resolve (symbolic
// links followed, once it exists) to `root` or a directory inside it.
[[nodiscard]] base::Result<std::string> downloadByFileID(const base::Ctx& ctx, const botAPI& api,
                                                         std::string_view fileID,
                                                         const std::string& dir,
                                                         std::string_view wantedName,
                                                         std::string_view mimeType,
                                                         const std::string& root);

// Downloads the media parts of a perception record (its "content"."parts")
// into the chat's directory. Sets "file_path" on each stored part,
// "media_files" on the record when anything was stored, and "media_context"
// when an image was. Failures are logged and skipped. Does nothing without a
// token or a client.
void autoDownloadMedia(const base::Ctx& ctx, const runtimeConfig& cfg, const botAPI& api,
                       const base::Logger& log, std::string_view chatID, base::Json& record);

// The tool "telegram_download" with its arguments as a JSON object. Every
// failure is answered inside the result.
pluginsdk::ToolResult executeTelegramDownload(const base::Ctx& ctx, const runtimeConfig& cfg,
                                              const botAPI& api, const base::Json& args);

// The definition of "telegram_download".
pluginsdk::ToolDef telegramDownloadToolDef();

// Runs the tool called `name`: "telegram_download", or an answer with the
// error "unknown tool %q".
pluginsdk::ToolResult executeTool(const base::Ctx& ctx, const runtimeConfig& cfg,
                                  const botAPI& api, std::string_view name,
                                  const base::Json& args);

}  // namespace telegram
