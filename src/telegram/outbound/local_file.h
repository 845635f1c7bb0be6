// Local files that the host or the agent names for upload.
//
// A path comes from outside (a transmission's file part, a tool result), so
// it is checked before a byte is read: links are resolved, the result must
// lie inside one of the allowed folders ("local_file_roots") and not on a
// pseudo file system (/proc, /sys, /dev), it must be a regular file, and its
// size must be within Telegram's upload limit for the method. "/" is never a
// root. The file is
// opened without blocking (a FIFO or device never stalls the caller), the
// opened descriptor must be the file that was checked, and reading stops at
// the limit even when the file grows meanwhile.
//
// A refusal is an Error naming the path and the rule it broke, never any of
// the file's content.
//
// Thread-safety: the functions are safe from any thread. The process-wide
// roots (setLocalFileRoots) are guarded by their own mutex and copied out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace telegram {

// Telegram's upload limits for bots: photos 10 MB, every other file 50 MB.
inline constexpr int64_t kPhotoUploadLimit = 10 * 1000 * 1000;
inline constexpr int64_t kFileUploadLimit = 50 * 1000 * 1000;

// The upload limit of a Bot API method ("sendPhoto": the photo limit).
int64_t uploadLimitFor(std::string_view method);

// The default roots: the download directory and the system temp folder
// ($TMPDIR, else /tmp). The working directory is not one (started by
// systemd it is "/"): it is a root only when "local_file_roots" names it.
std::vector<std::string> defaultLocalFileRoots(const std::string& downloadDir);

// True for a root that would allow every file: "/" in any spelling. Such a
// root is never used, wherever it comes from.
bool isWholeTreeRoot(const std::string& root);

// The roots every upload is confined to (process-wide; set when the
// configuration loads). Before the first set: the defaults without a
// download directory.
void setLocalFileRoots(std::vector<std::string> roots);
std::vector<std::string> localFileRoots();

// The working directory at the first call (made early, when the plugin loads).
const std::string& startDirectory();

// Checks `path` as described above without reading it; a relative path is
// taken relative to startDirectory(). A root that resolves to "/" counts as
// none.
[[nodiscard]] base::Error checkLocalFile(const std::string& path, const std::vector<std::string>& roots,
                                         int64_t maxBytes);

// Checks `path` and reads it whole (at most `maxBytes`).
[[nodiscard]] base::Result<std::string> readLocalFile(const std::string& path,
                                                      const std::vector<std::string>& roots,
                                                      int64_t maxBytes);

}  // namespace telegram
