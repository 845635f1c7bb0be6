// WriteRoom tells whether a write to a descriptor would finish at once or
// wait for its reader: a thread that must never wait (the bus's read loop,
// a logging caller) writes only then, and hands the bytes on otherwise.
//
// Regular files and /dev/null always take a write. A pipe takes `n` bytes
// when its unread bytes leave room for them and three pages (it keeps bytes
// in page-sized slots, the first and the last perhaps part-filled). A socket
// takes them when its unsent bytes leave room for twice `n` and two pages of
// its send buffer (the kernel counts its own overhead against that buffer).
// Anything else is assumed to wait. Thread-safe after construction.
#pragma once

#include <cstddef>

namespace base {

// Marks the calling thread as one that must never wait for a reader (an
// event loop: the HTTP engine, the timer): writers that could wait hand
// their bytes on instead when called on it.
void markNeverWaits();
bool neverWaits();

class WriteRoom {
 public:
  // Probes `fd` once: its kind and its capacity. -1: nothing takes a write.
  explicit WriteRoom(int fd = -1);

  // True when a write of `n` bytes now would finish without waiting.
  bool takes(size_t n) const;

 private:
  enum class kind { file, pipe, socket, other };
  int fd_;
  kind kind_ = kind::other;
  size_t capacity_ = 0;  // pipe size or socket send buffer
};

}  // namespace base
