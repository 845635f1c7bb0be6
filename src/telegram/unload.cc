// Unloading: ends a still-running poll task and cleans up what the plugin
// left in chats.
#include "telegram/plugin.h"

namespace telegram {

base::Error Plugin::OnUnload(const base::Ctx&) {
  std::function<void()> stop;
  base::Ctx pollDone;
  {
    std::lock_guard lk(mu);
    stop = cancel;
    pollDone = done;
  }
  if (stop) stop();
  if (pollDone) pollDone->wait();

  base::Logger l = snapshot().log;
  // Broadcast messages, typing loops and stored activity join the cleanup as
  // those features arrive; nothing is collected yet.
  size_t toDelete = 0;
  l.info("telegram.onunload_cleanup", {{"messages_to_delete", toDelete}});
  l.info("telegram.unloaded");
  return {};
}

}  // namespace telegram
