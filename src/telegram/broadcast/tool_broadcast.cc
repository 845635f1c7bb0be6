#include "telegram/broadcast/tool_broadcast.h"

#include <memory>
#include <mutex>
#include <vector>

#include "base/task.h"
#include "telegram/outbound/messages.h"
#include "telegram/broadcast/activity.h"
#include "telegram/broadcast/broadcast_delays.h"
#include "telegram/broadcast/broadcast_send.h"
#include "telegram/broadcast/media_broadcast.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/stream_setting.h"
#include "telegram/routing.h"
#include "telegram/text/tool_event_text.h"

namespace telegram {
namespace {

using base::Json;
using base::member;
using Record = std::shared_ptr<toolMsgState>;
struct toolEvent;
using EventPtr = std::shared_ptr<const toolEvent>;

// What every tool event needs, worked out once per event.
struct toolEvent {
  std::string chainID;
  Json content;  // the node's content object; null when it has none
  std::string toolName;
  std::string callID;
  apiSnapshot snap;
  std::vector<std::string> chats;
};

using base::stringValue;

Record findRecord(Plugin& p, const std::string& key) {
  std::lock_guard lk(p.broadcast->mu);
  auto it = p.broadcast->toolMsgs.find(key);
  return it == p.broadcast->toolMsgs.end() ? nullptr : it->second;
}

// Forgets the record under `key` when it is still `rec` (a later call with
// the same id and chat keeps its own record).
void dropRecord(Plugin& p, const std::string& key, const Record& rec) {
  std::lock_guard lk(p.broadcast->mu);
  auto it = p.broadcast->toolMsgs.find(key);
  if (it != p.broadcast->toolMsgs.end() && it->second == rec) p.broadcast->toolMsgs.erase(it);
}

// Deletes a call's message after `delay`; on a confirmed deletion the
// pending-delete record goes too. The tool message record is dropped
// whatever the outcome.
base::Timer deleteToolMessageLater(Plugin& p, const std::string& key, const Record& rec, const std::string& chat,
                                   int64_t messageID, std::chrono::seconds delay) {
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  std::weak_ptr<toolMsgState> weakRec = rec;
  return base::afterFunc(broadcastDelay(delay), [weak, weakRec, key, chat, messageID] {
    std::shared_ptr<Plugin> plugin = weak.lock();
    if (!plugin) return;
    // Waits out the chat's holds in the deletion lane; a delete that still
    // fails leaves the message's record to the periodic passes.
    postDelete(deleteContext(nullptr), plugin->snapshot().api, chat, messageID,
               [weak, weakRec, key, chat, messageID](const base::Error& err) {
                 std::shared_ptr<Plugin> plugin = weak.lock();
                 if (!plugin) return;
                 if (!err) {
                   forgetSentMessage(*plugin, chat, messageID);
                   // The storage call must not hold up the HTTP engine.
                   std::weak_ptr<Plugin> w = plugin;
                   auto untrack = [w, chat, messageID] {
                     if (auto pl = w.lock()) untrackMessage(*pl, chat, messageID);
                   };
                   if (base::spawn(untrack)) untrack();
                 }
                 if (Record rec = weakRec.lock()) dropRecord(*plugin, key, rec);
               });
  });
}

// A message without a record to edit: deleted after 12 s.
void deleteShortLater(Plugin& p, const std::string& chat, int64_t id) {
  std::weak_ptr<Plugin> weak = p.weak_from_this();
  deleteLater(p, chat, id, broadcastDelay(kShortBroadcastDelete), [weak, chat, id] {
    if (auto plugin = weak.lock()) untrackMessage(*plugin, chat, id);
  });
}

// Sends `text` as a message of its own into `chat`, tracked, registered
// for replies and deleted after 12 s.
void sendStandalone(Plugin& p, const toolEvent& ev, const std::string& chat, const std::string& text) {
  if (text.empty()) return;  // Telegram refuses an empty text
  int64_t id = sendStreamMessage(p, base::Context::background(), ev.snap.api, chat, text, Json());
  if (id <= 0) return;
  trackMessage(p, chat, id);
  registerMsg(p, chat, id, ev.chainID);
  deleteShortLater(p, chat, id);
}

// The call's message in one chat, sent in the chat's turn: tracked,
// registered for replies, recorded for the result's edit and deleted later.
void sendCallMessage(Plugin& p, const toolEvent& ev, const std::string& chat, const std::string& text) {
  int64_t id = sendStreamMessage(p, base::Context::background(), ev.snap.api, chat, text, Json());
  if (id <= 0) return;
  trackMessage(p, chat, id);
  registerMsg(p, chat, id, ev.chainID);

  std::string key = toolMessageKey(ev.callID, chat);
  auto rec = std::make_shared<toolMsgState>();
  rec->chatID = chat;
  rec->messageID = id;
  rec->toolName = ev.toolName;
  if (const Json& args = member(ev.content, "args"); args.is_object()) rec->args = args;
  {
    std::lock_guard lk(p.broadcast->mu);
    p.broadcast->toolMsgs[key] = rec;
  }
  base::Timer timer = deleteToolMessageLater(p, key, rec, chat, id, kToolCallDelete);
  std::lock_guard lk(p.broadcast->mu);
  auto it = p.broadcast->toolMsgs.find(key);
  if (it != p.broadcast->toolMsgs.end() && it->second == rec) {
    std::lock_guard recLock(rec->mu);
    rec->deleteTimer = std::move(timer);
  }
}

// Each chat's message goes in the chat's own turn (postLiveStep): a chat at
// its budget delays no other chat's tool messages. A chat's steps run in
// the order of its events, so a result finds its call's record.
void broadcastCall(Plugin& p, const EventPtr& ev) {
  std::string text = formatToolEventText("tool_call", ev->content, nullptr);
  if (text.empty()) return;  // no content: nothing Telegram would show
  const base::Ctx bg = base::Context::background();
  for (const std::string& chat : ev->chats) {
    if (!getStreamEnabled(p, bg, chat)) continue;
    postLiveStep(p, chat, [ev, chat, text](Plugin& pl) {
      if (ev->callID.empty()) return sendStandalone(pl, *ev, chat, text);
      sendCallMessage(pl, *ev, chat, text);
    });
  }
}

// The argument object for the media of a "multimodal_analyze" result: the
// result's own "args" when the host sent them, else those kept with the
// call's message in the first chat that has one.
Json mediaArgs(Plugin& p, const toolEvent& ev) {
  const Json& own = member(ev.content, "args");
  if (own.is_object()) return own;
  if (ev.callID.empty()) return Json();
  for (const std::string& chat : ev.chats) {
    Record rec = findRecord(p, toolMessageKey(ev.callID, chat));
    if (!rec) continue;
    std::lock_guard lk(rec->mu);
    if (rec->args.is_object()) return rec->args;
  }
  return Json();
}

// Edits the result into the call's message in `chat`; false when there is
// no such message. `savedArgs` becomes the arguments kept with the call.
bool editIntoCall(Plugin& p, const toolEvent& ev, const std::string& chat, Json& savedArgs) {
  if (ev.callID.empty()) return false;
  std::string key = toolMessageKey(ev.callID, chat);
  Record rec = findRecord(p, key);
  if (!rec) return false;
  int64_t messageID = 0;
  {
    std::lock_guard lk(rec->mu);
    messageID = rec->messageID;
    savedArgs = rec->args;
  }
  if (messageID <= 0) return false;
  std::string text = formatToolEventText("tool_result", ev.content, &savedArgs);
  if (!text.empty()) {
    editStreamMessage(p, base::Context::background(), ev.snap.api, chat, messageID, text, Json());
  }
  base::Timer next = deleteToolMessageLater(p, key, rec, chat, messageID, kToolResultDelete);
  std::lock_guard lk(rec->mu);
  rec->deleteTimer.stop();
  rec->deleteTimer = std::move(next);
  return true;
}

// A chat that got the media of a "multimodal_analyze" result gets no text
// for it.
void broadcastResult(Plugin& p, const EventPtr& ev) {
  const bool media = ev->toolName == "multimodal_analyze";
  auto mediaArgsOf = std::make_shared<const Json>(media ? mediaArgs(p, *ev) : Json());
  // The arguments kept with the call, shared by this event's chats.
  struct shared {
    std::mutex mu;
    Json savedArgs;
  };
  auto kept = std::make_shared<shared>();
  const base::Ctx bg = base::Context::background();
  for (const std::string& chat : ev->chats) {
    if (!getStreamEnabled(p, bg, chat)) continue;
    postLiveStep(p, chat, [ev, chat, kept, media, mediaArgsOf](Plugin& pl) {
      if (media && sendMultimodalMedia(pl, chat, *mediaArgsOf, ev->content)) return;
      Json args;
      {
        std::lock_guard lk(kept->mu);
        args = kept->savedArgs;
      }
      bool edited = editIntoCall(pl, *ev, chat, args);
      if (edited) {
        std::lock_guard lk(kept->mu);
        kept->savedArgs = args;
        return;
      }
      sendStandalone(pl, *ev, chat, formatToolEventText("tool_result", ev->content, &args));
    });
  }
}

}  // namespace

std::string toolMessageKey(const std::string& callID, const std::string& chatID) { return callID + ":" + chatID; }

void broadcastToolEvent(Plugin& p, const std::string& chainID, const std::string& nodeType, const Json& data) {
  auto evp = std::make_shared<toolEvent>(toolEvent{chainID, Json(), "", "", p.snapshot(), {}});
  toolEvent& ev = *evp;
  if (!ev.snap.api.ready() || !ev.snap.cfg.streamEnabled || !p.broadcast) return;
  ev.chats = findActiveChatsForChain(p, chainID);
  if (ev.chats.empty()) return;
  if (const Json& content = member(data, "content"); content.is_object()) ev.content = content;
  ev.toolName = stringValue(member(ev.content, "name"));
  if (ev.toolName.empty()) ev.toolName = stringValue(member(ev.content, "tool_name"));
  if (ev.toolName == "send_message") return;
  // Only a text is a call id.
  ev.callID = stringValue(member(data, "call_id"));
  if (ev.callID.empty()) ev.callID = stringValue(member(ev.content, "call_id"));

  if (nodeType == "tool_call") {
    broadcastCall(p, evp);
  } else if (nodeType == "tool_result") {
    broadcastResult(p, evp);
  }
}

}  // namespace telegram
