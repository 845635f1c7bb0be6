/*
 * Moves bytes through raw descriptors with read() and write() calls that are retried when a signal
 * interrupts them. FdStream's close() only shuts its descriptors down and leaves freeing them to
 * the destructor, so their numbers are not reused while a thread may still be in read().
 * PipeStream's close() frees the writing end at once, under the mutex that write() also takes. The
 * factories at the end hand out either class as a Stream.
 */
#include "pluginbus/stream.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "base/write_room.h"

namespace pluginbus {
namespace {

// Writes all `n` bytes, retrying after interrupts.
base::Error writeAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("write: ") + std::strerror(errno));
    }
    // The kernel may take less than asked: with n = 10 and put = 4, the next pass writes the
    // remaining 6 bytes.
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

class FdStream : public Stream {
 public:
  FdStream(int r, int w, bool owns) : r_(r), w_(w), owns_(owns), room_(w) {}
  ~FdStream() override {
    (void)close();
    if (!owns_) return;
    ::close(r_);
    // One socket can serve both ways; closing its number twice could hit a descriptor opened in
    // between.
    if (w_ != r_) ::close(w_);
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(r_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      // After close() a failing read is the expected result of the shutdown, so it counts as end
      // of stream.
      if (closed_.load()) return size_t{0};
      return base::fail(std::string("read: ") + std::strerror(errno));
    }
  }

  base::Error write(const char* buf, size_t n) override { return writeAll(w_, buf, n); }
  bool takesAtOnce(size_t n) const override { return !closed_.load() && room_.takes(n); }

  base::Error close() override {
    // exchange() lets just one of several callers through. A stream that does not own its
    // descriptors leaves the flag unset.
    if (!owns_ || closed_.exchange(true)) return {};
    // shutdown() wakes a reader blocked on a socket; pipes just close.
    ::shutdown(r_, SHUT_RDWR);
    if (w_ != r_) ::shutdown(w_, SHUT_RDWR);
    return {};
  }

 private:
  int r_, w_;
  bool owns_;
  base::WriteRoom room_;
  std::atomic<bool> closed_{false};
};

class PipeStream : public Stream {
 public:
  PipeStream(int r, int w) : r_(r), w_(w) {}
  ~PipeStream() override {
    (void)close();
    ::close(r_);
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(r_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::fail(std::string("read: ") + std::strerror(errno));
    }
  }

  base::Error write(const char* buf, size_t n) override {
    std::lock_guard lk(mu_);
    if (w_ < 0) return base::Error("write: stream closed");
    return writeAll(w_, buf, n);
  }

  base::Error close() override {
    std::lock_guard lk(mu_);
    if (w_ >= 0) ::close(w_);
    w_ = -1;
    return {};
  }

 private:
  // Read without the lock: it stays fixed until the destructor, so a waiting read() holds up
  // neither write() nor close().
  const int r_;
  std::mutex mu_;  // guards w_ and keeps a write from racing close()
  int w_;
};

}  // namespace

std::shared_ptr<Stream> pipeStream(int readFd, int writeFd) { return std::make_shared<PipeStream>(readFd, writeFd); }

std::shared_ptr<Stream> fdStream(int readFd, int writeFd, bool owns) {
  return std::make_shared<FdStream>(readFd, writeFd, owns);
}

std::shared_ptr<Stream> stdioStream() { return fdStream(0, 1, false); }

}  // namespace pluginbus
