// Chain node events in process: tool calls and results, system and summary
// notices and the media of "multimodal_analyze", driven through
// onChainNodeEvent against the fake Bot API and the host model. Broadcast
// delays run at 20 ms per second (the test-only hook).
#include "telegram/broadcast/node_events.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/plugin_rig.h"
#include "telegram/broadcast/broadcast_delays.h"
#include "telegram/broadcast/pending_deletes.h"
#include "telegram/broadcast/system_broadcast.h"
#include "telegram/broadcast/tool_broadcast.h"
#include "telegram/routing.h"
#include "telegram/text/tool_event_text.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::eventually;
using testsupport::HostModel;
using testsupport::PluginEnv;
using namespace std::chrono_literals;

constexpr const char* kChain = "chain-a";

// Two chats bound to kChain, one to another chain.
void twoChats(HostModel& h) {
  h.bind("-100", kChain);
  h.bind("-200", kChain);
  h.bind("-300", "chain-b");
  // A chain id of "7" lets IdsAndTypesCountOnlyAsTexts tell the text "7" from the number 7: were
  // the number turned into a text, this chat would get the message.
  h.bind("-500", "7");  // a chain whose id reads like a number
}

struct Broadcasts : PluginEnv {
  Broadcasts(const Json& extra = Json::object()) : PluginEnv(twoChats, extra) { setBroadcastMsPerSecondForTest(20); }
  ~Broadcasts() { setBroadcastMsPerSecondForTest(0); }

  // Handles the event and waits until its sends, which go in their chats'
  // turns, and the records they write are through.
  void event(const Json& data) {
    onChainNodeEvent(*plugin, data);
    EXPECT_TRUE(testsupport::eventually([&] { return plugin->outbox->idle(); }));
    flushRecordWrites(*plugin, 5s);
  }

  // The requests of `method` into `chat`.
  std::vector<BotRequest> into(const std::string& method, const std::string& chat) const {
    std::vector<BotRequest> out;
    for (const auto& r : api.requests(method)) {
      // Ids are compared as texts, and the order of arrival is kept, so sent[0] in a test is the
      // earlier message.
      if (base::toString(r.params()["chat_id"]) == chat) out.push_back(r);
    }
    return out;
  }
  // Message ids the fake server gave to sendMessage calls into `chat`.
  std::vector<int64_t> deletedIn(const std::string& chat) const {
    // Takes the message_id out of each deleteMessage request into the chat. Repeats are kept, so a
    // message deleted twice shows up as two entries.
    std::vector<int64_t> out;
    for (const auto& r : into("deleteMessage", chat)) out.push_back(base::toInt64(r.params()["message_id"]));
    return out;
  }
  // Storage keys of the messages still waiting for their delete. The list is empty again once each
  // tracked message has been untracked.
  std::vector<std::string> pending() const { return model->keys("pending_deletes"); }
  size_t toolRecords() const {
    // Delete timers remove records while the test is running, so the map may only be read under
    // its mutex.
    std::lock_guard lk(plugin->broadcast->mu);
    return plugin->broadcast->toolMsgs.size();
  }
};

Json terminalCall() { return {{"name", "terminal"}, {"args", {{"command", "ls -la"}}}}; }
// Leaves out "args" on purpose: when "ls -la" appears in a result's text, it can only have come
// from the record kept for the call.
Json terminalResult() { return {{"name", "terminal"}, {"success", true}, {"output", "total 0\nfile"}}; }

// Follows one call id through its whole life: a message per chat, a record per message, an edit in
// place, then a single delete. The result has to cancel the 45 s timer set by the call and start a
// 30 s one, or the message would be deleted twice.
TEST(ToolBroadcastTest, CallThenResultEditedInPlaceAndDeleted30sAfterTheEdit) {
  Broadcasts env;
  env.event({{"chain_id", kChain}, {"node_type", "tool_call"}, {"call_id", "c1"}, {"content", terminalCall()}});
  ASSERT_EQ(env.api.requests("sendMessage").size(), 2u);
  const std::string callText = formatToolEventText("tool_call", terminalCall(), nullptr);
  std::map<std::string, int64_t> ids;
  for (const auto& r : env.api.requests("sendMessage")) {
    Json p = r.params();
    EXPECT_EQ(p["text"], callText);
    EXPECT_EQ(p["parse_mode"], "HTML");
    EXPECT_FALSE(p.contains("reply_markup"));
    // Zero is a placeholder. The real message id is filled in from the plugin's record below,
    // because the request itself doesn't carry it.
    ids[base::toString(p["chat_id"])] = 0;
  }
  ASSERT_EQ(ids.size(), 2u);  // -100 and -200, never -300
  {
    // The map's mutex is taken first and each record's own mutex inside it. The block ends before
    // the next event, which needs the same locks.
    std::lock_guard lk(env.plugin->broadcast->mu);
    for (auto& [chat, id] : ids) {
      // The key joins call id and chat, so one call shown in two chats has two records, each with
      // its own message id.
      auto it = env.plugin->broadcast->toolMsgs.find(toolMessageKey("c1", chat));
      ASSERT_NE(it, env.plugin->broadcast->toolMsgs.end()) << chat;
      std::lock_guard rl(it->second->mu);
      id = it->second->messageID;
      EXPECT_EQ(it->second->toolName, "terminal");
      EXPECT_EQ(it->second->args, (Json{{"command", "ls -la"}}));
    }
  }
  for (auto& [chat, id] : ids) {
    EXPECT_EQ(lookupMsgChain(*env.plugin, chat, std::to_string(id)), kChain) << "replies go to the chain";
  }
  // One stored entry per chat, written at send time, so that a message whose timer is lost can
  // still be found and deleted.
  EXPECT_EQ(env.pending().size(), 2u);

  // The result has no "args": the call's saved arguments show in the edit.
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"call_id", "c1"}, {"content", terminalResult()}});
  // The expected text is built from these arguments, passed separately because the result's
  // content has none.
  Json saved = {{"command", "ls -la"}};
  const std::string resultText = formatToolEventText("tool_result", terminalResult(), &saved);
  EXPECT_EQ(env.api.requests("sendMessage").size(), 2u) << "no new message for the result";
  for (auto& [chat, id] : ids) {
    auto edits = env.into("editMessageText", chat);
    ASSERT_EQ(edits.size(), 1u) << chat;
    EXPECT_EQ(base::toInt64(edits[0].params()["message_id"]), id);
    EXPECT_EQ(edits[0].params()["text"], resultText);
    // The expected text comes from the same formatter as the real one, so equality alone would
    // also hold if both lacked the arguments. This looks for the command itself.
    EXPECT_NE(resultText.find("ls -la"), std::string::npos);
  }
  // Deleted once, 30 s (600 ms) after the edit: the 45 s timer was stopped.
  ASSERT_TRUE(eventually([&] { return env.api.requests("deleteMessage").size() >= 2; }, 5s));
  // The 45 s timer would fire 900 ms after the call. The deletes are seen at about 600 ms, so this
  // wait ends near 1800 ms, well beyond it.
  std::this_thread::sleep_for(1200ms);  // past where the 45 s timer would have fired
  // Comparing the whole list checks two things at once: the right message was deleted, and it was
  // deleted once.
  for (auto& [chat, id] : ids) EXPECT_EQ(env.deletedIn(chat), std::vector<int64_t>{id}) << chat;
  // Polled because the fake server sees the delete request before the plugin has its answer and
  // can clear the stored entry and the record.
  EXPECT_TRUE(eventually([&] { return env.pending().empty() && env.toolRecords() == 0; }, 5s));
}

// The result event has no call_id of its own, only one inside its content. That one must lead to
// the same record, giving two edits and no message beyond the two of the call.
TEST(ToolBroadcastTest, ResultMatchedThroughTheContentsCallID) {
  Broadcasts env;
  env.event({{"chain_id", kChain}, {"node_type", "tool_call"}, {"call_id", "c9"}, {"content", terminalCall()}});
  Json content = terminalResult();
  content["call_id"] = "c9";
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"content", content}});
  EXPECT_EQ(env.api.requests("sendMessage").size(), 2u);
  EXPECT_EQ(env.api.requests("editMessageText").size(), 2u);
}

// Without a call id there is nothing to tie the result to its call, so no record is kept and
// nothing is edited.
TEST(ToolBroadcastTest, WithoutCallIDEachIsItsOwnMessageDeletedAfter12s) {
  Broadcasts env;
  env.event({{"chain_id", kChain}, {"node_type", "tool_call"}, {"content", terminalCall()}});
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"content", terminalResult()}});
  auto sent = env.into("sendMessage", "-100");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params()["text"], formatToolEventText("tool_call", terminalCall(), nullptr));
  // The null pointer says that no saved arguments exist: with no record, the result text can show
  // only what its own content holds.
  EXPECT_EQ(sent[1].params()["text"], formatToolEventText("tool_result", terminalResult(), nullptr));
  EXPECT_TRUE(env.api.requests("editMessageText").empty());
  EXPECT_EQ(env.toolRecords(), 0u);
  // 12 s is 240 ms here; well before the 30 s and 45 s marks.
  ASSERT_TRUE(eventually([&] { return env.api.requests("deleteMessage").size() == 4; }, 5s));
  EXPECT_TRUE(eventually([&] { return env.pending().empty(); }, 5s));
}

TEST(ToolBroadcastTest, CallWhoseResultNeverComesIsDeletedBy45sTimer) {
  Broadcasts env;
  env.event({{"chain_id", kChain}, {"node_type", "tool_call"}, {"call_id", "c2"}, {"content", terminalCall()}});
  // By now the 240 ms mark of messages without a call id has passed as well, so this also shows
  // that a call with an id doesn't get the short delay. Its own delete is due at 900 ms.
  std::this_thread::sleep_for(500ms);  // 25 s: nothing yet
  EXPECT_TRUE(env.api.requests("deleteMessage").empty());
  ASSERT_TRUE(eventually([&] { return env.api.requests("deleteMessage").size() == 2; }, 5s));
  EXPECT_TRUE(eventually([&] { return env.toolRecords() == 0 && env.pending().empty(); }, 5s));
  // A late result finds no record and goes out on its own.
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"call_id", "c2"}, {"content", terminalResult()}});
  // Two messages from the call and two from the late result. The timer removed the record along
  // with the message, so there is nothing left to edit.
  EXPECT_EQ(env.api.requests("sendMessage").size(), 4u);
  EXPECT_TRUE(env.api.requests("editMessageText").empty());
}

TEST(NodeEventTest, IdsAndTypesCountOnlyAsTexts) {
  Broadcasts env;
  env.event({{"chain_id", 7}, {"node_type", "system"}, {"content", {{"text", "number id"}}}});
  // A list holding the right word is still not a text, so the node type is unusable and the event
  // is dropped although its chain id is good.
  env.event({{"chain_id", "7"}, {"node_type", Json::array({"system"})}, {"content", {{"text", "list type"}}}});
  EXPECT_TRUE(env.api.requests("sendMessage").empty());
  env.event({{"chain_id", "7"}, {"node_type", "system"}, {"content", {{"text", "text id"}}}});
  // The same kind of event with both fields as texts gets through, which shows that the two before
  // it failed for their types and not for lack of a bound chat.
  EXPECT_EQ(env.into("sendMessage", "-500").size(), 1u);

  // A call id that is a number is no call id: the result is a message of its own.
  env.event({{"chain_id", kChain}, {"node_type", "tool_call"}, {"call_id", 5}, {"content", terminalCall()}});
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"call_id", 5}, {"content", terminalResult()}});
  EXPECT_EQ(env.into("sendMessage", "-100").size(), 2u);
  EXPECT_TRUE(env.into("editMessageText", "-100").empty());
}

TEST(ToolBroadcastTest, SendMessageToolIsNeverShown) {
  Broadcasts env;
  // The tool's name may stand under either key, and the filter has to know both. Call and result
  // are each tried, since a result without a record would otherwise go out as a message of its
  // own.
  for (const char* key : {"name", "tool_name"}) {
    Json content = {{key, "send_message"}, {"args", {{"text", "hi"}}}};
    env.event({{"chain_id", kChain}, {"node_type", "tool_call"}, {"call_id", "s1"}, {"content", content}});
    env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"call_id", "s1"}, {"content", content}});
  }
  EXPECT_TRUE(env.api.requests("sendMessage").empty());
  EXPECT_TRUE(env.api.requests("editMessageText").empty());
}

TEST(ToolBroadcastTest, ChatWithStreamOffGetsNothingOthersDo) {
  Broadcasts env;
  // Stored after the plugin is up, so the switch has to be looked up when an event arrives rather
  // than once at start.
  env.model->store("chat_stream_settings", "-200", {{"enabled", false}, {"updated_at", "x"}});
  env.event({{"chain_id", kChain}, {"node_type", "tool_call"}, {"call_id", "c3"}, {"content", terminalCall()}});
  env.event({{"chain_id", kChain}, {"node_type", "system"}, {"content", {{"text", "note"}}}});
  env.event({{"chain_id", kChain}, {"node_type", "summary"}, {"content", {{"summary", "s"}}}});
  // One message for each of the three events: the setting of -200 must not hold back the other
  // chat of the same chain.
  EXPECT_EQ(env.into("sendMessage", "-100").size(), 3u);
  EXPECT_TRUE(env.into("sendMessage", "-200").empty());
}

TEST(ToolBroadcastTest, ConfigurationSwitchOffSendsNothing) {
  Broadcasts env(Json{{"stream_enabled", false}});
  env.event({{"chain_id", kChain}, {"node_type", "tool_call"}, {"call_id", "c4"}, {"content", terminalCall()}});
  env.event({{"chain_id", kChain}, {"node_type", "system"}, {"content", {{"text", "note"}}}});
  EXPECT_TRUE(env.api.requests("sendMessage").empty());
  // With the switch off the event is dropped before the chain's chats are even looked up, so the
  // host isn't asked for its routes.
  EXPECT_EQ(env.model->callCount("routing.list"), 0u);
}

// Of the four events two are shown. The system notice with the event "command_complete" and the
// one whose text mentions "bot TOKEN" are dropped, leaving one system message and one summary in
// each chat.
TEST(NoticeBroadcastTest, SystemAndSummaryTextsTrackedAndDeleted) {
  Broadcasts env;
  env.event({{"chain_id", kChain}, {"node_type", "system"}, {"content", {{"text", "Chain <b> resumed"}}}});
  env.event({{"chain_id", kChain}, {"node_type", "system"}, {"content", {{"text", "x"}, {"event", "command_complete"}}}});
  env.event({{"chain_id", kChain}, {"node_type", "system"}, {"content", {{"text", "got the bot TOKEN"}}}});
  env.event({{"chain_id", kChain},
             {"node_type", "summary"},
             {"content", {{"summary", "line one\n  line two"}, {"span_node_count", 8}}}});
  auto sent = env.into("sendMessage", "-100");
  ASSERT_EQ(sent.size(), 2u);
  // The notice's text is escaped before it goes into the HTML message. A raw <b> would be read as
  // an unclosed tag.
  EXPECT_EQ(sent[0].params()["text"], "⚙️ <b>System</b>\nChain &lt;b&gt; resumed");
  // The 8 comes from span_node_count, and the line break with its indent in the summary has become
  // a single space.
  EXPECT_EQ(sent[1].params()["text"],
            "📦 <b>上下文压缩</b>：8 节点 → 摘要\n<blockquote expandable>line one line two</blockquote>");
  // The system message is not registered for replies; the summary is.
  size_t registered = 0;
  // Relies on the fake server numbering messages from 1. Four messages went out, so ids 1 to 4
  // tried in both chats cover them, and pairs that don't exist count as unregistered.
  for (int64_t id = 1; id <= 4; ++id) {
    for (const char* chat : {"-100", "-200"}) registered += !lookupMsgChain(*env.plugin, chat, std::to_string(id)).empty();
  }
  EXPECT_EQ(registered, 2u) << "only the two summary messages";
  // Being registered for replies and being tracked for deletion are separate: the system messages
  // are tracked too, which makes four.
  EXPECT_EQ(env.pending().size(), 4u);
  ASSERT_TRUE(eventually([&] { return env.api.requests("deleteMessage").size() == 4; }, 5s));
  EXPECT_TRUE(eventually([&] { return env.pending().empty(); }, 5s));
}

// An unknown chain has no chats and yields no request, while chain-b reaches only its own chat and
// none of those bound to kChain.
TEST(NoticeBroadcastTest, NoticeOfAnotherChainOrWithoutChatsSendsNothing) {
  Broadcasts env;
  env.event({{"chain_id", "chain-unknown"}, {"node_type", "system"}, {"content", {{"text", "x"}}}});
  env.event({{"chain_id", "chain-b"}, {"node_type", "system"}, {"content", {{"text", "y"}}}});
  auto sent = env.api.requests("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::toString(sent[0].params()["chat_id"]), "-300");
}

// Media tests write their files into the rig's directory.
std::string writeFile(const testsupport::TempDir& dir, const std::string& name) {
  std::string path = dir.path() + "/" + name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the path is handed on. The content names the file, which lets a test tell which one was
  // uploaded.
  std::ofstream(path) << "bytes of " << name;
  return path;
}

TEST(MediaBroadcastTest, MediaReplaceTheResultTextCaptionOnce) {
  Broadcasts env;
  // The upper-case ending checks that the choice of sendPhoto ignores case. The next file has no
  // ending and so goes out by sendDocument, even though both are listed under image_file_paths.
  std::string png = writeFile(env.dir, "cat.PNG");
  std::string pdf = writeFile(env.dir, "report");
  Json args = {{"image_file_paths", Json::array({png, pdf})}, {"prompt", "describe"}};
  env.event({{"chain_id", kChain},
             {"node_type", "tool_call"},
             {"call_id", "m1"},
             {"content", {{"name", "multimodal_analyze"}, {"args", args}}}});
  // No "args" here: the file paths have to come from the record kept for call m1.
  Json result = {{"name", "multimodal_analyze"}, {"success", true}, {"output", "A <cat>"}};
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"call_id", "m1"}, {"content", result}});

  for (const char* chat : {"-100", "-200"}) {
    SCOPED_TRACE(chat);
    auto photos = env.into("sendPhoto", chat);
    auto docs = env.into("sendDocument", chat);
    ASSERT_EQ(photos.size(), 1u);
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_EQ(photos[0].files.size(), 1u);
    EXPECT_EQ(photos[0].files[0].field, "photo");
    EXPECT_EQ(photos[0].files[0].content, "bytes of cat.PNG");
    // Uploads carry their parameters as form fields next to the file, so the test reads fields
    // instead of params().
    EXPECT_EQ(photos[0].fields["parse_mode"], "HTML");
    EXPECT_NE(photos[0].fields["caption"].find("A &lt;cat&gt;"), std::string::npos) << photos[0].fields["caption"];
    EXPECT_EQ(docs[0].files.at(0).field, "document");
    EXPECT_EQ(docs[0].fields.count("caption"), 0u) << "the caption goes with the first media only";
    EXPECT_TRUE(env.into("editMessageText", chat).empty()) << "no result text where media went";
  }
  EXPECT_EQ(env.api.requests("sendMessage").size(), 2u);  // the two call messages only
  // Media go after 30 s (600 ms), the call messages after 45 s (900 ms).
  ASSERT_TRUE(eventually([&] { return env.api.requests("deleteMessage").size() == 6; }, 5s));
  EXPECT_TRUE(eventually([&] { return env.pending().empty() && env.toolRecords() == 0; }, 5s));
}

// The caption belongs to the first entry of the list, not to the first one that succeeds. Here
// that entry is missing on disk, so the second goes out without a caption. The arguments stand in
// the result itself, as no call came before it.
TEST(MediaBroadcastTest, FailedFirstMediaTakesTheCaptionWithIt) {
  Broadcasts env;
  std::string good = writeFile(env.dir, "b.jpg");
  Json args = {{"image_file_paths", Json::array({env.dir.path() + "/missing.png", good})}};
  Json result = {{"name", "multimodal_analyze"}, {"args", args}, {"output", "seen"}};
  // Warnings go to stderr. Capturing around the event is enough because the media are sent before
  // it returns.
  testing::internal::CaptureStderr();
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"call_id", "m2"}, {"content", result}});
  std::string err = testing::internal::GetCapturedStderr();
  auto photos = env.into("sendPhoto", "-100");
  ASSERT_EQ(photos.size(), 1u) << "the missing file never reaches Telegram";
  EXPECT_EQ(photos[0].fields.count("caption"), 0u);
  EXPECT_TRUE(env.api.requests("sendMessage").empty()) << "the chats got media, so no result text";
  EXPECT_NE(err.find(" WARN telegram.multimodal_media_send_failed method=sendPhoto ref=" + env.dir.path() +
                     "/missing.png err="),
            std::string::npos)
      << err;
}

TEST(MediaBroadcastTest, RefusedLocalFilesAreSkippedWithAWarning) {
  Broadcasts env;
  // Opening a FIFO for reading normally blocks until someone writes to it, and /dev/zero never
  // ends. Both must be turned down before any read, or this test would hang.
  std::string fifo = env.dir.path() + "/pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string good = writeFile(env.dir, "ok.png");
  Json args = {{"image_file_paths", Json::array({fifo, "/dev/zero", good})},
               {"document_file_paths", Json::array({"/proc/self/environ", "/etc/passwd"})}};
  Json result = {{"name", "multimodal_analyze"}, {"args", args}, {"output", "seen"}};
  testing::internal::CaptureStderr();
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"content", result}});
  std::string err = testing::internal::GetCapturedStderr();
  for (const char* chat : {"-100", "-200"}) {
    SCOPED_TRACE(chat);
    auto photos = env.into("sendPhoto", chat);
    // One refused file doesn't stop the rest of the list: the good file comes last and is still
    // sent.
    ASSERT_EQ(photos.size(), 1u) << "only the regular file inside the allowed folders";
    EXPECT_EQ(photos[0].files.at(0).content, "bytes of ok.png");
    EXPECT_TRUE(env.into("sendDocument", chat).empty());
  }
  struct Want {
    std::string path, rule;
  };
  // Each path is paired with the rule that refuses it. The device and /proc paths also lie outside
  // the allowed folders but must be reported under the more specific rule.
  for (const auto& w : {Want{fifo, "it is not a regular file"}, Want{"/dev/zero", "files under /proc, /sys and /dev are never uploaded"},
                        Want{"/proc/self/environ", "files under /proc, /sys and /dev are never uploaded"},
                        Want{"/etc/passwd", "it lies outside the folders allowed by local_file_roots"}}) {
    SCOPED_TRACE(w.path);
    size_t at = err.find("WARN telegram.multimodal_media_send_failed method=");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find("ref=" + w.path + " err=local file " + w.path + " refused: " + w.rule), std::string::npos)
        << err;
  }
  EXPECT_EQ(err.find("root:"), std::string::npos) << "never a file's content";
}

TEST(MediaBroadcastTest, AllMediaFailingLeavesTheResultText) {
  Broadcasts env;
  env.api.on("sendPhoto", [](const BotRequest&) { return BotReply::apiError(400, "Bad Request: wrong file identifier"); });
  // The other form of arguments: a "media" object with a URL, which is passed to Telegram as the
  // photo parameter with no upload.
  Json args = {{"media", {{"image_url", "https://example.invalid/a.png"}}}};
  Json result = {{"name", "multimodal_analyze"}, {"args", args}, {"output", "seen"}};
  testing::internal::CaptureStderr();
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"content", result}});
  std::string err = testing::internal::GetCapturedStderr();
  // One try per chat: a 400 is not tried again.
  EXPECT_EQ(env.api.requests("sendPhoto").size(), 2u);
  EXPECT_EQ(base::toString(env.api.requests("sendPhoto")[0].params()["photo"]), "https://example.invalid/a.png");
  // The ref stays empty for a URL, so the address isn't written to the log.
  EXPECT_NE(err.find("WARN telegram.multimodal_media_send_failed method=sendPhoto ref= err=telegram api error 400: Bad Request: wrong file identifier\n"), std::string::npos) << err;
  // No call event came first, so both messages are the result text, one per chat. It is held back
  // only where at least one medium arrived.
  EXPECT_EQ(env.api.requests("sendMessage").size(), 2u) << "the result text goes out instead";
}

TEST(MediaBroadcastTest, StreamOffChatGetsNoMedia) {
  Broadcasts env;
  env.model->store("chat_stream_settings", "-100", {{"enabled", false}});
  std::string png = writeFile(env.dir, "a.png");
  // image_file_paths is a plain string here instead of a list, and it counts as a single path.
  Json result = {{"name", "multimodal_analyze"}, {"args", {{"image_file_paths", png}}}, {"output", "x"}};
  env.event({{"chain_id", kChain}, {"node_type", "tool_result"}, {"content", result}});
  EXPECT_TRUE(env.into("sendPhoto", "-100").empty());
  EXPECT_EQ(env.into("sendPhoto", "-200").size(), 1u);
  // Neither chat gets text, for different reasons: -100 has its stream off, and in -200 the photo
  // took the place of the result text.
  EXPECT_TRUE(env.api.requests("sendMessage").empty());
}

}  // namespace
}  // namespace telegram
