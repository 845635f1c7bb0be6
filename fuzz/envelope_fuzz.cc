// Frame and envelope decoding must never crash, and whatever decodes must
// survive a round trip: its encoding decodes again to an envelope with the
// same encoding, both directly and through a frame writer and reader. A
// frame that does not decode is skipped, as the read loop does, after its
// header is peeked; where a frame decodes, a peeked kind or id agrees with
// the decoded one.
//
// The input is the raw byte stream of the bus. A memory stream hands it to
// the FrameReader in reads of 1 to 7 bytes, so frames cross read boundaries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pluginbus/framing.h"

namespace {

// Reads back what was written, in short reads of cycling sizes; one thread.
class MemoryStream : public pluginbus::Stream {
 public:
  explicit MemoryStream(std::string_view data = {}) : data_(data) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min({n, data_.size() - pos_, size_t{1} + reads_++ % 7});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  base::Error write(const char* buf, size_t n) override {
    data_.append(buf, n);
    return {};
  }
  base::Error close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\nfirst:  %s\nsecond: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

void checkRoundTrip(const pluginbus::Envelope& env) {
  std::string text = pluginbus::encodeEnvelope(env);
  auto again = pluginbus::decodeEnvelope(text);
  if (!again) fail("an encoded envelope does not decode", text, again.error().message());
  std::string text2 = pluginbus::encodeEnvelope(*again);
  if (text2 != text) fail("decoding changed an encoded envelope", text, text2);

  auto sink = std::make_shared<MemoryStream>();
  pluginbus::FrameWriter writer(sink);
  if (auto err = writer.WriteEnvelope(env)) fail("writing a frame failed", text, err.message());
  pluginbus::FrameReader reader(sink);
  auto framed = reader.ReadEnvelope();
  if (!framed) fail("a written frame does not read back", text, framed.error().message());
  std::string text3 = pluginbus::encodeEnvelope(*framed);
  if (text3 != text) fail("a frame round trip changed the envelope", text, text3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = std::make_shared<MemoryStream>(std::string_view(reinterpret_cast<const char*>(data), size));
  pluginbus::FrameReader reader(stream);
  // Like the read loop: skip frames that do not decode, stop at the first
  // frame that cannot be read.
  for (;;) {
    auto body = reader.ReadFrame();
    if (!body) break;
    pluginbus::EnvelopeHeader h = pluginbus::peekEnvelopeHeader(*body);
    auto env = pluginbus::decodeEnvelope(*body);
    if (!env) continue;
    if (!h.kind.empty() && h.kind != env->kind) fail("the peeked kind differs", h.kind, env->kind);
    if (!h.id.empty() && h.id != env->id) fail("the peeked id differs", h.id, env->id);
    checkRoundTrip(*env);
  }
  return 0;
}
