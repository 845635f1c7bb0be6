#include "pluginbus/framing.h"

#include <cstring>

#include <fmt/format.h>

#include "base/secrets.h"

namespace pluginbus {

FrameReader::FrameReader(std::shared_ptr<Stream> stream)
    : stream_(std::move(stream)), buf_(kFrameBufferBytes) {}

base::Error FrameReader::readExact(char* dst, size_t n, bool atFrameStart) {
  size_t got = 0;
  while (got < n) {
    if (pos_ < end_) {
      size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight into the destination.
    bool direct = n - got >= buf_.size();
    auto r = direct ? stream_->read(dst + got, n - got) : stream_->read(buf_.data(), buf_.size());
    if (!r) return r.error();
    if (*r == 0) return (atFrameStart && got == 0) ? base::ErrEOF() : base::ErrUnexpectedEOF();
    if (direct) {
      got += *r;
    } else {
      pos_ = 0;
      end_ = *r;
    }
  }
  return {};
}

base::Result<std::string> FrameReader::ReadFrame() {
  unsigned char prefix[4];
  if (auto e = readExact(reinterpret_cast<char*>(prefix), 4, true)) return base::fail(e);
  uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
  if (n == 0 || n > kMaxFrameBytes) return base::fail(fmt::format("invalid frame length {}", n));
  std::string body(n, '\0');
  if (auto e = readExact(body.data(), n, false)) return base::fail(e);
  return body;
}

base::Result<Envelope> FrameReader::ReadEnvelope() {
  auto body = ReadFrame();
  if (!body) return base::fail(body.error());
  return decodeEnvelope(*body);
}

FrameWriter::FrameWriter(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

namespace {
// How far past the frame limit an encoding may run before it stops: a
// frame longer than this was cut short, and its size is unknown.
constexpr size_t kEncodeSlack = 64 * 1024;

// Redacts and prefixes a frame body that starts after 4 bytes of room.
// `keep` (offsets into `frame`) is the one value left as it is: the host's
// own configuration handed back to it.
base::Error seal(std::string& frame, TextSpan keep = {}) {
  // No registered secret (the bot token) leaves in a frame, whatever text
  // carried it here.
  std::string_view all(frame);
  if (keep.empty()) keep = {all.size(), all.size()};
  std::string_view head = all.substr(4, keep.begin - 4), tail = all.substr(keep.end);
  if (base::holdsRegisteredSecret(head) || base::holdsRegisteredSecret(tail)) {
    std::string sealed(4, '\0');
    sealed += base::redactRegistered(std::string(head));
    sealed += all.substr(keep.begin, keep.end - keep.begin);
    sealed += base::redactRegistered(std::string(tail));
    frame = std::move(sealed);
  }
  size_t n = frame.size() - 4;
  if (n > kMaxFrameBytes) {
    if (n > kMaxFrameBytes + kEncodeSlack) return base::Error(fmt::format("frame too large: over {} bytes (max {})", kMaxFrameBytes, kMaxFrameBytes));
    return base::Error(fmt::format("frame too large: {} (max {})", n, kMaxFrameBytes));
  }
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return {};
}

}  // namespace

base::Error FrameWriter::writeFrame(std::string& frame) {
  if (auto err = seal(frame)) return err;
  return writeEncoded(frame);
}

base::Error FrameWriter::writeEncoded(const std::string& frame) {
  std::lock_guard lk(mu_);
  return stream_->write(frame.data(), frame.size());
}

base::Error FrameWriter::encodeFrame(const Envelope& env, std::string& frame) {
  // Encoded outside the lock, directly behind room for the length prefix, so
  // that a frame leaves in one write.
  // A record too large for a frame is cut short a little past the limit,
  // not encoded whole, and refused.
  frame.assign(4, '\0');
  TextSpan verbatim = encodeEnvelope(env, frame, 4 + kMaxFrameBytes + kEncodeSlack);
  return seal(frame, verbatim);
}

base::Result<bool> FrameWriter::writeIfNoWait(const std::string& frame) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock() || !stream_->takesAtOnce(frame.size())) return false;
  if (auto err = stream_->write(frame.data(), frame.size())) return base::fail(err);
  return true;
}

base::Error FrameWriter::WriteEnvelope(const Envelope& env) {
  std::string frame;
  if (auto err = encodeFrame(env, frame)) return err;
  return writeEncoded(frame);
}

}  // namespace pluginbus
