/*
 * Confines file uploads to a list of allowed folders and to a size limit. Both the check-only call
 * and the reading call go through openChecked, which resolves the path, tests it against the
 * roots, opens it and compares the descriptor with what was tested; reading then uses that
 * descriptor, not the path. Relative paths and roots are anchored to a start directory captured
 * once. The process-wide root list sits behind a mutex, while the checks take their roots as an
 * argument.
 */
#include "telegram/outbound/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace telegram {
namespace {

using base::Error;

constexpr std::string_view kPseudoRoots[] = {"/proc", "/sys", "/dev"};
constexpr std::string_view kPseudoRule = "files under /proc, /sys and /dev are never uploaded";

Error refused(std::string_view path, std::string_view rule) {
  return Error(fmt::format("local file {} refused: {}", path, rule));
}

// The character after the prefix must be a slash, so "/tmp" covers "/tmp" and "/tmp/a" but not
// "/tmpfile". The root must come without a trailing slash.
bool isUnder(std::string_view path, std::string_view root) {
  if (path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::string joinToStart(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return startDirectory() + "/" + path;
}

// The path with every link resolved; nullopt (errno set) when it does not resolve.
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// A root as resolved as it can be: a folder that does not exist yet (the
// download directory before the first download) keeps its absolute spelling.
std::string resolvedRoot(const std::string& root) {
  // Trailing slashes go in the fallback, as isUnder expects: a missing "/data/dl/" becomes
  // "/data/dl".
  std::string abs = joinToStart(root);
  if (auto r = resolved(abs)) return *r;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

std::mutex& rootsMu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string>& rootsStore() {
  // The defaults are built on first access, so TMPDIR is read then. Callers hold rootsMu() while
  // they use the reference.
  static std::vector<std::string> roots = defaultLocalFileRoots("");
  return roots;
}

// An open, checked file; closes its descriptor.
class CheckedFile {
 public:
  CheckedFile() = default;
  // A copy would close the same descriptor twice.
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  ~CheckedFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int64_t size = 0;
};

// On success `out` owns the open descriptor. A failure after the open leaves it there too, and the
// destructor of `out` closes it.
Error openChecked(const std::string& path, const std::vector<std::string>& roots, int64_t maxBytes,
                  CheckedFile& out) {
  if (path.empty()) return Error("local file refused: the path is empty");
  // The system calls take C strings and would stop at the NUL, acting on a shorter path than the
  // one given.
  if (path.find('\0') != std::string::npos) return refused("(with a NUL byte)", "the path holds a NUL byte");
  std::string full = joinToStart(path);
  // Named or resolved: /proc/self/fd/0 is the plugin's own input, whatever
  // it links to.
  auto pseudo = [](const std::string& p) {
    for (std::string_view root : kPseudoRoots) {
      if (isUnder(p, root)) return true;
    }
    return false;
  };
  // Normalizing is purely textual: "/tmp/../proc/self/fd/0" is caught here as "/proc/self/fd/0",
  // while links are left to the second test below.
  if (pseudo(std::filesystem::path(full).lexically_normal().string())) return refused(path, kPseudoRule);
  auto real = resolved(full);
  if (!real) return Error(fmt::format("local file {}: {}", path, std::strerror(errno)));
  if (pseudo(*real)) return refused(path, kPseudoRule);
  bool inside = false;
  for (const auto& root : roots) {
    // joinToStart would turn an empty root into the start directory and so allow it.
    if (root.empty()) continue;
    // A root that resolves to "/" (a link to it included) would allow every file.
    std::string r = resolvedRoot(root);
    if (r != "/" && isUnder(*real, r)) {
      inside = true;
      break;
    }
  }
  if (!inside) return refused(path, "it lies outside the folders allowed by local_file_roots");

  // The type is tested before the open, so a FIFO or device found here is never opened.
  struct stat before{};
  if (::stat(real->c_str(), &before) != 0) return Error(fmt::format("local file {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(before.st_mode)) return refused(path, "it is not a regular file");
  if (before.st_size > maxBytes) {
    return refused(path, fmt::format("it is larger than Telegram's upload limit of {} MB", maxBytes / 1000000));
  }
  // Non-blocking, and no link followed at the last step: the file checked
  // above is the one opened, or the open fails.
  out.fd = ::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (out.fd < 0) return Error(fmt::format("local file {}: {}", path, std::strerror(errno)));
  struct stat opened{};
  if (::fstat(out.fd, &opened) != 0) return Error(fmt::format("local file {}: {}", path, std::strerror(errno)));
  // Device and inode together identify a file; a mismatch means the path was replaced between stat
  // and open.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino || !S_ISREG(opened.st_mode)) {
    return refused(path, "it changed while it was being opened");
  }
  // Measured again on the descriptor, since the file may have grown since the first stat.
  if (opened.st_size > maxBytes) {
    return refused(path, fmt::format("it is larger than Telegram's upload limit of {} MB", maxBytes / 1000000));
  }
  out.size = opened.st_size;
  return {};
}

}  // namespace

int64_t uploadLimitFor(std::string_view method) {
  return method == "sendPhoto" ? kPhotoUploadLimit : kFileUploadLimit;
}

const std::string& startDirectory() {
  // Initialized once, even with concurrent first calls; a later chdir does not move it. If getcwd
  // fails, "/" stands in.
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
  }();
  return dir;
}

std::vector<std::string> defaultLocalFileRoots(const std::string& downloadDir) {
  std::vector<std::string> roots;
  const char* tmp = std::getenv("TMPDIR");
  for (std::string root : {downloadDir, std::string(tmp && *tmp ? tmp : "/tmp")}) {
    if (!root.empty() && !isWholeTreeRoot(root)) roots.push_back(std::move(root));
  }
  return roots;
}

bool isWholeTreeRoot(const std::string& root) {
  // Catches spellings such as "/tmp/.." without following links; openChecked tests the resolved
  // root as well.
  return !root.empty() && std::filesystem::path(joinToStart(root)).lexically_normal() == "/";
}

void setLocalFileRoots(std::vector<std::string> roots) {
  std::lock_guard lk(rootsMu());
  rootsStore() = std::move(roots);
}

std::vector<std::string> localFileRoots() {
  std::lock_guard lk(rootsMu());
  // The copy is made before the lock is released, so callers can iterate without it.
  return rootsStore();
}

Error checkLocalFile(const std::string& path, const std::vector<std::string>& roots, int64_t maxBytes) {
  CheckedFile file;
  return openChecked(path, roots, maxBytes, file);
}

base::Result<std::string> readLocalFile(const std::string& path, const std::vector<std::string>& roots,
                                        int64_t maxBytes) {
  CheckedFile file;
  if (Error err = openChecked(path, roots, maxBytes, file)) return base::fail(err);
  std::string data;
  // Only a size hint: the loop reads to end of file, whatever the size was at the open.
  data.reserve(static_cast<size_t>(file.size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n > 0) {
      // Tested before appending, so `data` never exceeds the limit: with 9,990,000 bytes held and
      // a limit of 10,000,000, a chunk of 65,536 is refused.
      if (static_cast<int64_t>(data.size()) + n > maxBytes) {
        return base::fail(refused(path, fmt::format("it grew past Telegram's upload limit of {} MB",
                                                    maxBytes / 1000000)));
      }
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // An interrupted read (EINTR) is retried; other errors discard what was read so far.
      return base::fail(Error(fmt::format("local file {}: {}", path, std::strerror(errno))));
    }
  }
  return data;
}

}  // namespace telegram
