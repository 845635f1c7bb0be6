/*
 * Keeps a per-thread mark that callers set and read, and classifies a descriptor once so that
 * later queries on pipes and sockets only compare a fresh kernel count of queued bytes with the
 * stored capacity.
 */
#include "base/write_room.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace base {

namespace {
thread_local bool tlsNeverWaits = false;
}  // namespace

void markNeverWaits() { tlsNeverWaits = true; }
bool neverWaits() { return tlsNeverWaits; }

WriteRoom::WriteRoom(int fd) : fd_(fd) {
  struct stat st {};
  // Each early return here leaves `kind_` at `other`, so takes() then refuses every size.
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))) {
    kind_ = kind::file;
  } else if (S_ISFIFO(st.st_mode)) {
    int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size <= 0) return;
    kind_ = kind::pipe;
    capacity_ = static_cast<size_t>(size);
  } else if (S_ISSOCK(st.st_mode)) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 || size <= 0) return;
    kind_ = kind::socket;
    capacity_ = static_cast<size_t>(size);
  }
}

bool WriteRoom::takes(size_t n) const {
  constexpr size_t kPage = 4096;
  int queued = 0;
  switch (kind_) {
    case kind::file:
      return true;
    case kind::pipe:
      if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued < 0) return false;
      // With capacity 65536 and 50000 bytes unread, 3000 more fit (50000 + 3000 + 12288 = 65288)
      // but 4000 do not (66288).
      return capacity_ >= static_cast<size_t>(queued) + n + 3 * kPage;
    case kind::socket:
      if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
      // With capacity 20000 and 5000 unsent, 3000 fit: 5000 + 6000 + 8192 = 19192.
      return capacity_ >= static_cast<size_t>(queued) + 2 * n + 2 * kPage;
    case kind::other:
      return false;
  }
  return false;
}

}  // namespace base
