/*
 * Checks the two halves of reply routing: a registry inside the plugin that maps a chat and
 * message id to the chain that wrote the message, and the step that writes a routing hint into an
 * incoming record. The registry tests call registerMsg and lookupMsgChain on a bare Plugin and
 * look at the map directly. The hint test registers one message, then runs injectRoutingHint
 * against a scripted host, so a registry hit can be told from a binding lookup by counting
 * routing.resolve requests.
 */
#include "telegram/routing.h"

#include <optional>

#include <gtest/gtest.h>

#include "support/plugin_rig.h"

namespace telegram {
namespace {

using base::Json;
using testsupport::HostAnswer;

TEST(MessageRegistryTest, RegisterAndLookup) {
  Plugin p;
  // The id goes in as a number but is looked up as text; both meet in the key "chat:id", here
  // "-42:1234". The whole key has to match, so "123" finds nothing although it is a prefix of
  // "1234".
  registerMsg(p, "-42", 1234, "chain-b");
  EXPECT_EQ(lookupMsgChain(p, "-42", "1234"), "chain-b");
  EXPECT_EQ(p.messages.msgRegistry.count("-42:1234"), 1u);
  EXPECT_EQ(lookupMsgChain(p, "-42", "123"), "");
  EXPECT_EQ(lookupMsgChain(p, "42", "1234"), "");  // another chat
  EXPECT_EQ(lookupMsgChain(p, "", "1234"), "");
  EXPECT_EQ(lookupMsgChain(p, "-42", ""), "");

  registerMsg(p, "-42", 1234, "chain-c");  // a later registration wins
  EXPECT_EQ(lookupMsgChain(p, "-42", "1234"), "chain-c");
  // The existing entry is overwritten, not joined by a second one, so registering a message again
  // takes no further room.
  EXPECT_EQ(p.messages.msgRegistry.size(), 1u);
}

TEST(MessageRegistryTest, IncompleteRegistrationsStoreNothing) {
  struct Case {
    const char* chat;
    int64_t message;
    const char* chain;
  };
  // Each row spoils just one argument: a zero id, a negative id, an empty chat, an empty chain.
  const Case cases[] = {{"-42", 0, "c"}, {"-42", -5, "c"}, {"", 5, "c"}, {"-42", 5, ""}};
  Plugin p;
  for (const auto& c : cases) registerMsg(p, c.chat, c.message, c.chain);
  EXPECT_TRUE(p.messages.msgRegistry.empty());
}

TEST(MessageRegistryTest, TrimKeepsItBoundedAndKeepsTheNewest) {
  Plugin p;
  for (int64_t id = 1; id <= 500; ++id) registerMsg(p, "-42", id, "c");
  EXPECT_EQ(p.messages.msgRegistry.size(), 500u);
  registerMsg(p, "7", 501, "latest");  // the 501st entry
  // Going past 500 cuts the map to at most half, not by a single entry, and the entry that
  // triggered the cut must survive it.
  EXPECT_LE(p.messages.msgRegistry.size(), 250u);
  EXPECT_EQ(lookupMsgChain(p, "7", "501"), "latest");

  // Re-registrations and many trims: never above 500 after an insertion.
  for (int64_t id = 1; id <= 3000; ++id) {
    // 700 is even, so id and id % 700 have the same parity and the loop cycles through 700
    // distinct keys, enough to pass 500 again and again. The last round, id 3000, gives 3000 % 700
    // + 1 = 201 in chat "2", the key looked up below.
    registerMsg(p, id % 2 ? "-1" : "2", id % 700 + 1, "c" + std::to_string(id));
    ASSERT_LE(p.messages.msgRegistry.size(), 500u) << id;
  }
  EXPECT_EQ(lookupMsgChain(p, "2", std::to_string(3000 % 700 + 1)), "c3000");
}

// Replies go to the chain that wrote the replied-to message; other messages
// to the chain the chat is bound to.
TEST(InjectRoutingHintTest, RegistryThenBinding) {
  testsupport::LogLines logs;
  testsupport::PluginRig rig;
  ASSERT_FALSE(rig.load());
  rig.attachHost({{"routing.resolve", [](const pluginbus::Envelope& req) {
                     std::string key = base::member(*req.params, "routing_key");
                     if (key == "telegram:chat:-42") {
                       return HostAnswer::ok({{"routing_key", key}, {"chain_id", "chain-a"}, {"found", true}});
                     }
                     if (key == "telegram:chat:-7") return HostAnswer::fail("INTERNAL", "routing down");
                     return HostAnswer::ok({{"routing_key", key}, {"found", false}});
                   }}});
  // This entry separates the first two cases: 500 is registered and names chain-b, while 499 is
  // not and falls back to the bound chain-a.
  registerMsg(*rig.plugin, "-42", 500, "chain-b");

  struct Case {
    const char* name;
    const char* chat;
    Json record;
    Json wantHint;     // null: none
    Json wantContext;  // null: none
    std::optional<std::string> wantAsked;  // the bound chain it looked up; nullopt: no lookup
  };
  const Case cases[] = {
      {"reply to a registered message", "-42", {{"reply_to", "500"}}, {{"target_chain_id", "chain-b"}},
       {{"chain_id", "chain-b"}}, std::nullopt},
      {"reply to an unknown message", "-42", {{"reply_to", "499"}}, {{"target_chain_id", "chain-a"}}, nullptr,
       "chain-a"},
      {"no reply in a bound chat", "-42", Json::object(), {{"target_chain_id", "chain-a"}}, nullptr, "chain-a"},
      {"no reply in an unbound chat", "-9", Json::object(), nullptr, nullptr, ""},
      {"failed lookup counts as unbound", "-7", Json::object(), nullptr, nullptr, ""},
      {"mistyped reply_to", "-9", {{"reply_to", 500}}, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    Json record = c.record;
    // The rig serves the whole table and its request list keeps growing, so only the difference
    // belongs to this case.
    size_t before = rig.host->requests("routing.resolve").size();
    auto asked = injectRoutingHint(*rig.plugin, base::Context::background(), c.chat, record);
    EXPECT_EQ(base::member(record, "routing_hint"), c.wantHint) << c.name;
    EXPECT_EQ(base::member(record, "reply_context"), c.wantContext) << c.name;
    EXPECT_EQ(asked, c.wantAsked) << c.name;
    // An optional that holds "" counts as true here: the host was asked and gave no binding. Only
    // nullopt, the registry hit, expects zero requests.
    EXPECT_EQ(rig.host->requests("routing.resolve").size() - before, c.wantAsked ? 1u : 0u) << c.name;
  }

  // Just the first case is answered from the registry, so the whole table yields one such line;
  // hints taken from a binding do not log this event.
  auto routed = logs.of("telegram.reply_routed");
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_NE(routed[0].find("chat_id=-42 reply_to=500 chain_id=chain-b"), std::string::npos) << routed[0];

  // Nothing to fill: no host call.
  size_t calls = rig.host->requests("routing.resolve").size();
  // A default Json is null, not an object, and it must stay null instead of being turned into a
  // record to hold a hint.
  Json notARecord;
  EXPECT_FALSE(injectRoutingHint(*rig.plugin, base::Context::background(), "-42", notARecord));
  Json record = Json::object();
  EXPECT_FALSE(injectRoutingHint(*rig.plugin, base::Context::background(), "", record));
  EXPECT_TRUE(notARecord.is_null());
  EXPECT_EQ(record, Json::object());
  EXPECT_EQ(rig.host->requests("routing.resolve").size(), calls);
}

}  // namespace
}  // namespace telegram
