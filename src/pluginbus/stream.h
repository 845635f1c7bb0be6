// Byte streams the bus runs over: file descriptors (pipes, sockets, the
// standard streams).
#pragma once

#include <cstddef>
#include <memory>

#include "base/result.h"

namespace pluginbus {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `n` bytes; 0 bytes means end of stream.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all `n` bytes.
  virtual base::Error write(const char* buf, size_t n) = 0;
  // True when a write of `n` bytes now would finish without waiting for
  // the reader (base::WriteRoom); false when that cannot be told.
  virtual bool takesAtOnce(size_t) const { return false; }
  virtual base::Error close() = 0;
};

// A stream over a reading and a writing descriptor (they may be the same
// socket). `owns` makes close() shut down and close the descriptors, which
// also wakes a blocked reader; otherwise close() does nothing.
std::shared_ptr<Stream> fdStream(int readFd, int writeFd, bool owns);

// The parent's end of a child's pipes: reads from `readFd` (the child's
// output), writes to `writeFd` (the child's input). close() closes the
// writing end, which ends the child's input; later writes fail, reads go on
// until the child closes its output. The destructor closes both.
std::shared_ptr<Stream> pipeStream(int readFd, int writeFd);

// Standard input and output; close() does nothing.
std::shared_ptr<Stream> stdioStream();

}  // namespace pluginbus
