#include "base/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cstring>

namespace base {

namespace {

// Random bytes from the kernel, fetched 4 KiB at a time per thread: one
// getrandom call serves 256 ids, where uuid_generate_random makes several
// system calls for each. (A forked child would repeat its parent's buffer;
// this process never forks.)
struct RandomPool {
  unsigned char bytes[4096];
  size_t used = sizeof bytes;

  bool take(unsigned char* out, size_t n) {
    if (used + n > sizeof bytes) {
      ssize_t got = getrandom(bytes, sizeof bytes, 0);
      if (got != static_cast<ssize_t>(sizeof bytes)) return false;
      used = 0;
    }
    std::memcpy(out, bytes + used, n);
    used += n;
    return true;
  }
};

}  // namespace

std::string newUUID() {
  thread_local RandomPool pool;
  uuid_t id;
  if (pool.take(id, sizeof id)) {
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(id);
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace base
