// Albums through the binary: the messages of one media group are one
// perception, however Telegram splits them between getUpdates answers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/fake_host.h"
#include "support/plugin_rig.h"
#include "support/test_helpers.h"
#include "telegram/inbound/albums.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::BinaryRig;
using testsupport::eventually;
using namespace std::chrono_literals;

Json albumPart(int64_t chat, int64_t id, const std::string& group, const std::string& file, const char* caption) {
  Json m = {{"message_id", id},
            {"date", 1700000000},
            {"media_group_id", group},
            {"chat", {{"id", chat}, {"type", "private"}}},
            {"from", {{"id", chat}, {"is_bot", false}, {"first_name", "Ann"}}}};
  if (file.starts_with("v")) {
    m["video"] = {{"file_id", file}, {"file_unique_id", "u" + file}, {"duration", 2}};
  } else {
    m["photo"] = {{{"file_id", file}, {"file_unique_id", "u" + file}, {"width", 10}, {"height", 10}}};
  }
  if (caption) m["caption"] = caption;
  return {{"message", m}};
}

TEST(AlbumsTest, OneMediaGroupIsOnePerceptionAcrossGetUpdatesAnswers) {
  BinaryRig rig;
  rig.api.addFile("p1", "photos/file_1.jpg", "one");
  rig.api.addFile("p2", "photos/file_2.jpg", "two");
  rig.api.addFile("v3", "videos/file_3.mp4", "three");
  rig.model->bind("5", "chain-7");
  rig.start();
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  rig.api.pushUpdate(albumPart(5, 1, "g1", "p1", nullptr));
  // The first answer carries only the first message.
  size_t polls = rig.api.requests("getUpdates").size();
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", polls + 1));
  rig.api.pushUpdate(albumPart(5, 2, "g1", "p2", "our trip"));
  rig.api.pushUpdate(albumPart(5, 3, "g1", "v3", nullptr));
  rig.api.pushUpdate({{"message", {{"message_id", 4}, {"date", 1700000001}, {"text", "after"},
                                   {"chat", {{"id", 5}, {"type", "private"}}}, {"from", {{"id", 5}}}}}});
  ASSERT_TRUE(eventually([&] { return rig.emitted().size() >= 2; }, 15s));
  std::this_thread::sleep_for(200ms);
  auto got = rig.emitted();
  ASSERT_EQ(got.size(), 2u);
  const Json& album = got[0];
  EXPECT_EQ(album["text"], "our trip");
  EXPECT_EQ(album["message_uid"], "telegram:5:1");
  EXPECT_EQ(album["type"], "image");
  EXPECT_EQ(album["raw_data"]["media_group_id"], "g1");
  EXPECT_EQ(album["raw_data"]["message_ids"], Json({"1", "2", "3"}));
  EXPECT_EQ(album["raw_data"]["update_id"], 1);
  EXPECT_EQ(album["routing_hint"], Json({{"target_chain_id", "chain-7"}}));
  const Json& parts = album["content"]["parts"];
  ASSERT_EQ(parts.size(), 4u) << parts.dump();
  EXPECT_EQ(parts[0]["file_id"], "p1");
  EXPECT_EQ(parts[1], Json({{"type", "text"}, {"text", "our trip"}, {"format", "plain"}}));
  EXPECT_EQ(parts[2]["file_id"], "p2");
  EXPECT_EQ(parts[3]["type"], "video");
  for (size_t i : {0u, 2u, 3u}) EXPECT_TRUE(parts[i].contains("file_path")) << parts[i].dump();
  EXPECT_EQ(album["media_files"].size(), 3u);
  EXPECT_EQ(got[1]["text"], "after");
  // One routing lookup and one typing start for the album.
  EXPECT_EQ(rig.api.requests("sendChatAction").size(), 2u);

  // A reply to any message of the album goes to the chain that took it.
  rig.model->bind("5", "chain-other");
  rig.api.pushUpdate({{"message", {{"message_id", 9}, {"date", 1700000002}, {"text", "about the second"},
                                   {"reply_to_message", {{"message_id", 2}}},
                                   {"chat", {{"id", 5}, {"type", "private"}}}, {"from", {{"id", 5}}}}}});
  ASSERT_TRUE(eventually([&] { return rig.emitted().size() >= 3; }));
  EXPECT_EQ(rig.emitted()[2]["reply_context"], Json({{"chain_id", "chain-7"}}));
}

// A person's album is routed for replies, but it is no message of the bot's:
// a reaction to one of its photos makes no perception.
TEST(AlbumsTest, AReactionToAPersonsAlbumMakesNoPerception) {
  BinaryRig rig;
  rig.model->bind("5", "chain-7");
  rig.start({}, {{"reaction_feedback", true}});
  rig.api.pushUpdate(albumPart(5, 1, "g6", "p1", "pics"));
  rig.api.pushUpdate(albumPart(5, 2, "g6", "p2", nullptr));
  ASSERT_TRUE(eventually([&] { return rig.emitted().size() >= 1; }));
  rig.api.pushUpdate({{"message_reaction", {{"chat", {{"id", 5}, {"type", "private"}}}, {"message_id", 2},
                                            {"user", {{"id", 5}, {"first_name", "Ann"}}}, {"date", 1700000009},
                                            {"old_reaction", Json::array()},
                                            {"new_reaction", {{{"type", "emoji"}, {"emoji", "👍"}}}}}}});
  rig.api.pushUpdate({{"message", {{"message_id", 3}, {"date", 1700000010}, {"text", "marker"},
                                   {"chat", {{"id", 5}, {"type", "private"}}}, {"from", {{"id", 5}}}}}});
  ASSERT_TRUE(eventually([&] { return rig.emitted().size() >= 2; }));
  std::this_thread::sleep_for(200ms);
  auto got = rig.emitted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["text"], "marker");
}

TEST(AlbumsTest, WithMergingOffEachMessageIsItsOwn) {
  BinaryRig rig;
  rig.start({}, {{"merge_albums", false}});
  for (int i = 1; i <= 3; ++i) rig.api.pushUpdate(albumPart(6, i, "g2", "p" + std::to_string(i), nullptr));
  ASSERT_TRUE(eventually([&] { return rig.emitted().size() >= 3; }));
  for (const auto& m : rig.emitted()) EXPECT_FALSE(m["raw_data"].contains("message_ids"));
}

TEST(AlbumsTest, AnAlbumGetsOneStatusReactionOnItsFirstMessage) {
  BinaryRig rig;
  rig.start({}, {{"status_reactions", true}});
  for (int i = 1; i <= 3; ++i) rig.api.pushUpdate(albumPart(6, i, "g5", "p" + std::to_string(i), nullptr));
  ASSERT_TRUE(rig.api.waitForRequests("setMessageReaction", 1));
  std::this_thread::sleep_for(200ms);
  auto marks = rig.api.requests("setMessageReaction");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(base::toInt64(marks[0].params()["message_id"]), 1);
  EXPECT_EQ(marks[0].params()["reaction"], Json::parse(R"([{"type":"emoji","emoji":"👀"}])"));
}

TEST(AlbumsTest, TenMessagesCompleteAnAlbumAndTheEleventhOpensAnother) {
  BinaryRig rig;
  rig.start();
  for (int i = 1; i <= 11; ++i) rig.api.pushUpdate(albumPart(7, i, "g3", "p" + std::to_string(i), nullptr));
  ASSERT_TRUE(eventually([&] { return rig.emitted().size() >= 2; }, 15s));
  auto got = rig.emitted();
  EXPECT_EQ(got[0]["raw_data"]["message_ids"].size(), 10u);
  EXPECT_EQ(got[1]["raw_data"]["message_ids"], Json({"11"}));
}

// A stop while an album collects its messages loses none of them and
// repeats none: the album is handled within the stop's drain or left at
// Telegram, and the next process emits it once.
TEST(AlbumsTest, AStopWhileAnAlbumCollectsLosesNothing) {
  for (bool sigterm : {false, true}) {
    SCOPED_TRACE(sigterm ? "SIGTERM" : "unload");
    testsupport::FakeBotApi api;
    testsupport::TempDir dir;
    auto model = testsupport::HostModel::make();
    std::mutex mu;
    std::vector<Json> albums;  // each emission's message ids
    auto record = [&](const pluginbus::Envelope& req) {
      std::lock_guard lk(mu);
      albums.push_back(base::member(base::member(base::member(*req.params, "message"), "raw_data"), "message_ids"));
      return testsupport::HostAnswer::ok();
    };
    auto process = [&] {
      auto host = testsupport::FakeHost::spawnBinary({}, {{"perception.emit", record}});
      host->attach(model);
      EXPECT_TRUE(host->waitForRequest("system.hello"));
      EXPECT_FALSE(host->load(testsupport::rigConfig(api, dir, Json::object(), 0)).err);
      return host;
    };
    {
      auto host = process();
      ASSERT_TRUE(api.waitForRequests("getUpdates", 1));
      size_t polls = api.requests("getUpdates").size();
      api.pushUpdate(albumPart(8, 1, "g4", "p1", "two photos"));
      api.pushUpdate(albumPart(8, 2, "g4", "p2", nullptr));
      // Fetched (the next poll is out), still collecting.
      ASSERT_TRUE(api.waitForRequests("getUpdates", polls + 1));
      EXPECT_EQ(host->stderrText().find("update_id=1"), std::string::npos);
      if (sigterm) {
        host->signal(SIGTERM);
      } else {
        EXPECT_FALSE(host->call("lifecycle.unload", std::nullopt).err);
        host->closeInput();
      }
      EXPECT_EQ(host->waitExit(15s), 0);
    }
    {
      auto host = process();
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return !albums.empty();
      }));
      std::this_thread::sleep_for(1500ms);  // a repeat would come by now
      host->closeInput();
      EXPECT_EQ(host->waitExit(15s), 0);
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(albums, std::vector<Json>{Json({"1", "2"})});
  }
}

// The collector alone: completion by count, by quiet time, and closing.
TEST(AlbumCollectorTest, CompletesOnceAndTakesNoMessageAfter) {
  auto c = std::make_shared<albumCollector>(std::chrono::milliseconds(50));
  auto u = [] { return std::make_shared<Json>(Json::object()); };
  auto a = c->add("1", "g", 1, u());
  ASSERT_TRUE(a);
  EXPECT_FALSE(c->add("1", "g", 2, u()));
  EXPECT_TRUE(c->add("2", "g", 3, u())) << "another chat's group of the same id is another album";
  std::mutex mu;
  std::vector<int64_t> got;
  int calls = 0;
  c->whenComplete(a, [&](std::vector<albumCollector::part> parts, bool complete) {
    EXPECT_TRUE(complete);
    std::lock_guard lk(mu);
    ++calls;
    for (auto& p : parts) got.push_back(p.first);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return calls == 1;
  }));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(c->add("1", "g", 4, u())) << "a complete album takes no more messages";

  // Abandoned by a stop before its job asked: the job hears it is not
  // complete.
  auto d = c->add("4", "k", 7, u());
  c->abandonAll();
  bool dComplete = true;
  size_t dParts = 0;
  c->whenComplete(d, [&](std::vector<albumCollector::part> parts, bool complete) {
    dComplete = complete;
    dParts = parts.size();
  });
  EXPECT_FALSE(dComplete);
  EXPECT_EQ(dParts, 1u);

  auto b = c->add("3", "h", 5, u());
  EXPECT_EQ(c->close(b).size(), 1u);
  EXPECT_TRUE(c->add("3", "h", 6, u()));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace telegram

namespace telegram {
namespace {

// An attacker's mix through the binary: hundreds of one-photo albums of
// their own group each across many chats, reactions with oversized lists,
// and edits of the same message again and again. Everything is handled and
// confirmed, the plugin keeps answering, and nothing grows without bound.
TEST(AlbumsTest, AFloodOfAlbumsReactionsAndEditsIsHandledAndConfirmed) {
  BinaryRig rig;
  rig.start({}, {{"reaction_feedback", true}});
  ASSERT_TRUE(rig.api.waitForRequests("getUpdates", 1));
  Json bigList = Json::array();
  for (int i = 0; i < 5000; ++i) bigList.push_back({{"type", "emoji"}, {"emoji", "👍"}});
  int64_t last = 0;
  constexpr int kAlbums = 120;
  std::set<int64_t> editedChats;
  for (int i = 0; i < kAlbums; ++i) {
    int64_t chat = 1000 + i % 12;
    last = rig.api.pushUpdate(albumPart(chat, 10 + i, "flood-" + std::to_string(i), "p" + std::to_string(i), nullptr));
    if (i % 10 == 0) {
      last = rig.api.pushUpdate({{"message_reaction", {{"chat", {{"id", chat}, {"type", "private"}}}, {"message_id", 1},
                                                       {"date", 1}, {"new_reaction", bigList},
                                                       {"old_reaction", bigList}}}});
      Json edit = {{"message_id", 5}, {"date", 1}, {"edit_date", i}, {"text", "same"},
                   {"chat", {{"id", chat}, {"type", "private"}}}, {"from", {{"id", chat}}}};
      last = rig.api.pushUpdate({{"edited_message", edit}});
      editedChats.insert(chat);
    }
  }
  auto config = rig.host->call("lifecycle.config.get", std::nullopt, 5s);
  EXPECT_FALSE(config.err) << "the plugin stopped answering under the flood";
  // Every update handled: the offset Telegram is asked for passes the last.
  ASSERT_TRUE(eventually(
      [&] {
        auto polls = rig.api.requests("getUpdates");
        return !polls.empty() && base::toInt64(polls.back().params()["offset"]) > last;
      },
      90s));
  // One perception per album; the reactions name no message of the bot's;
  // of each chat's edits only the first is new.
  size_t albums = 0, edits = 0, reactions = 0;
  for (const auto& m : rig.emitted()) {
    if (m["raw_data"].contains("media_group_id")) ++albums;
    if (m["type"] == "reaction") ++reactions;
    if (m["text"] == "same") ++edits;
  }
  EXPECT_EQ(albums, static_cast<size_t>(kAlbums));
  EXPECT_EQ(reactions, 0u);
  EXPECT_EQ(edits, editedChats.size());
}

}  // namespace
}  // namespace telegram
