// A bare frame echo: reads frames on standard input and writes each one back
// unchanged on standard output, without looking at the JSON. It is the
// physical limit of a round trip over the bus's pipes, for
// bus_roundtrip_bench. Ends with status 0 at the end of its input.
#include "base/task.h"
#include "pluginbus/framing.h"

int main() {
  base::ignoreSigpipe();
  auto stream = pluginbus::stdioStream();
  pluginbus::FrameReader reader(stream);
  pluginbus::FrameWriter writer(stream);
  std::string frame;
  for (;;) {
    auto body = reader.ReadFrame();
    if (!body) return base::is(body.error(), base::ErrEOF()) ? 0 : 1;
    frame.assign(4, '\0');  // room for the length prefix
    frame += *body;
    if (writer.writeFrame(frame)) return 1;
  }
}
