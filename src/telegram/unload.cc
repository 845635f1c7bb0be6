// Unloading: ends a still-running poll task, stops the typing indicators,
// keeps the chat activity and chain bindings in host storage, and deletes
// the broadcast messages still in chats (within 3 seconds).
#include <utility>
#include <vector>

#include "telegram/botapi/messages.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_relay.h"
#include "telegram/broadcast/typing.h"
#include "telegram/plugin.h"

namespace telegram {
namespace {

constexpr std::chrono::seconds kUnloadDeleteDeadline{3};

// The live stream messages: each session's delete timer is stopped and the
// session removed; its message joins the list when it has one.
void collectStreamMessages(Plugin& p, std::vector<sentMsg>& out) {
  for (auto& m : takeStreamSessions(p)) out.push_back(std::move(m));
}

}  // namespace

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

  stopAllTyping(*this);

  std::vector<sentMsg> toDelete;
  collectStreamMessages(*this, toDelete);
  for (auto& m : allSentMessages(*this)) toDelete.push_back(std::move(m));

  apiSnapshot snap = snapshot();
  snap.log.info("telegram.onunload_cleanup", {{"messages_to_delete", toDelete.size()}});

  persistActivityMap(*this, base::Context::background());
  persistChatChainBindings(*this, base::Context::background());

  // One deadline for every deletion: once it has passed the rest fail at
  // once. Only a message that is gone loses its pending-delete record; one
  // that could not be deleted stays recorded for the forced pass of the next
  // start.
  base::Ctx deletion = base::Context::withTimeout(base::Context::background(), kUnloadDeleteDeadline);
  for (const auto& m : toDelete) {
    if (!deleteMessage(deletion, snap.api, m.chatID, m.messageID)) untrackMessage(*this, m.chatID, m.messageID);
  }
  snap.log.info("telegram.unloaded");
  deletion->cancel();
  return {};
}

}  // namespace telegram
