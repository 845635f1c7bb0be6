// Frames: a 4-byte big-endian length N (1 to 16777216), then N bytes of
// envelope JSON.
//
// FrameReader is used by one reading task. FrameWriter may be used by any
// number of tasks at once; its mutex keeps each frame whole. Every frame
// written passes base::redactRegistered: no registered secret leaves in one,
// except in the result of a RESPONSE marked verbatimResult (the host's own
// configuration handed back), whose other members are redacted all the same.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pluginbus/envelope.h"
#include "pluginbus/stream.h"

namespace pluginbus {

inline constexpr size_t kMaxFrameBytes = 16777216;
inline constexpr size_t kFrameBufferBytes = 65536;

class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<Stream> stream);
  // The next envelope. base::ErrEOF() at a clean end of stream,
  // base::ErrUnexpectedEOF() inside a frame.
  base::Result<Envelope> ReadEnvelope();
  // The next frame body without decoding it.
  base::Result<std::string> ReadFrame();

 private:
  base::Error readExact(char* dst, size_t n, bool atFrameStart);

  std::shared_ptr<Stream> stream_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

class FrameWriter {
 public:
  explicit FrameWriter(std::shared_ptr<Stream> stream);
  base::Error WriteEnvelope(const Envelope& env);
  // Writes one frame whose body is `frame` after its first 4 bytes (which
  // are overwritten with the length).
  base::Error writeFrame(std::string& frame);
  // Encodes `env` into `frame` (length prefix included), ready to write.
  base::Error encodeFrame(const Envelope& env, std::string& frame);
  // Writes a frame made by encodeFrame only if that cannot wait: no other
  // write is under way and the stream takes it at once. False: not written.
  base::Result<bool> writeIfNoWait(const std::string& frame);
  // Writes a frame made by encodeFrame.
  base::Error writeEncoded(const std::string& frame);

 private:
  std::shared_ptr<Stream> stream_;
  std::mutex mu_;  // guards writes to stream_
};

}  // namespace pluginbus
