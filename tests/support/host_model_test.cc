/*
 * Checks the in-memory host model by calling its methods by name with JSON parameters, as the
 * plugin would, and comparing the answers with the state the model's direct accessors report. Each
 * test builds its own model, seeds it through setters or calls, and then reads the results back,
 * so no state passes between tests. Order matters within a test, because later expectations rely
 * on the bindings, failures and subscriptions left by earlier steps.
 */
#include "support/host_model.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

// Turns an absent result into null JSON, so a test that must tell "no result" from a null result
// has to look at the HostAnswer itself. An ERROR is recorded as a test failure, but the caller
// still runs on with that null.
Json result(const HostAnswer& a) {
  EXPECT_FALSE(a.error.has_value()) << (a.error ? a.error->message : "");
  return a.result.value_or(Json());
}

TEST(HostModelTest, StoragePagesByCursor) {
  auto m = HostModel::make();
  // The keys are stored out of order, and each value repeats its key so the loop can detect an
  // entry paired with the wrong value.
  for (const char* k : {"-1:5", "-1:3", "7:1", "-2:9", "8:2"}) m->store("pending_deletes", k, {{"k", k}});
  m->store("other", "x", 1);
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  do {
    Json page = result(m->call("plugin.storage.list", {{"namespace", "pending_deletes"}, {"cursor", cursor}, {"limit", 2}}));
    for (const auto& e : page["entries"]) {
      EXPECT_EQ(e["namespace"], "pending_deletes");
      EXPECT_EQ(e["value"]["k"], e["key"]);
      EXPECT_FALSE(e["created_at"].get<std::string>().empty());
      seen.push_back(e["key"]);
    }
    cursor = page["next_cursor"];
    // The cap of 10 ends the loop if the cursor never becomes empty.
    ++pages;
  } while (!cursor.empty() && pages < 10);
  // Five entries with a limit of 2 come as 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, m->keys("pending_deletes"));
  EXPECT_EQ(seen.size(), 5u);

  EXPECT_EQ(result(m->call("plugin.storage.delete", {{"namespace", "other"}, {"key", "x"}})), (Json{{"deleted", true}}));
  EXPECT_EQ(result(m->call("plugin.storage.get", {{"namespace", "other"}, {"key", "x"}})),
            (Json{{"found", false}, {"entry", nullptr}}));
}

TEST(HostModelTest, RoutingAndChains) {
  auto m = HostModel::make();
  m->addChain({.id = "main", .isMain = true});
  m->addChain({.id = "kid", .parent = "main", .purpose = "Rust port"});
  Json bound = result(m->call("routing.bind", {{"routing_key", "telegram:chat:5"}, {"chain_id", "kid"}}));
  EXPECT_EQ(bound["replaced"], false);
  bound = result(m->call("routing.bind", {{"routing_key", "telegram:chat:5"}, {"chain_id", "main"}}));
  EXPECT_EQ(bound["replaced"], true);
  EXPECT_EQ(bound["previous_chain_id"], "kid");
  // Rebinds the same key, "telegram:chat:5", from "main" back to "kid"; the checks below depend on
  // it.
  m->bind("5", "kid");
  Json resolved = result(m->call("routing.resolve", {{"routing_key", "telegram:chat:5"}}));
  EXPECT_EQ(resolved["parent_chain_id"], "main");
  EXPECT_EQ(resolved["purpose"], "Rust port");
  // The chat is bound to "kid" while the caller expects "main", so the call reports a mismatch and
  // the binding stays.
  Json mismatch = result(m->call("routing.unbind", {{"routing_key", "telegram:chat:5"}, {"expected_chain_id", "main"}}));
  EXPECT_EQ(mismatch["mismatch"], true);
  EXPECT_EQ(m->boundTo("5"), "kid");
  // Matches the purpose "Rust port" although the query has outer spaces and another case; the
  // empty status filters nothing out.
  EXPECT_EQ(result(m->call("chain.search", {{"query", " rust "}, {"status", ""}}))["chains"].size(), 1u);
  EXPECT_EQ(result(m->call("chain.main.get", Json()))["id"], "main");
  EXPECT_FALSE(m->call("chain.state.get", {{"chain_id", "gone"}}).result.has_value()) << "unknown chain: no result";
  (void)m->call("chain.alias.set", {{"chain_id", "kid"}, {"alias", " R "}});
  EXPECT_EQ(m->aliasOf("kid"), "R");
}

TEST(HostModelTest, FailuresAndRecording) {
  auto m = HostModel::make();
  m->fail("routing.resolve");
  m->failWith("skill.list", "PERMISSION_DENIED", "not granted");
  HostAnswer a = m->call("routing.resolve", {{"routing_key", "k"}});
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, "INTERNAL");
  EXPECT_EQ(a.error->message, "boom routing.resolve");
  EXPECT_EQ(m->call("skill.list", Json()).error->code, "PERMISSION_DENIED");
  EXPECT_EQ(m->call("no.such.method", Json()).error->code, "METHOD_NOT_FOUND");
  m->heal("routing.resolve");
  EXPECT_FALSE(m->call("routing.resolve", {{"routing_key", "k"}}).error);
  // One call failed and one came after heal(); both count.
  EXPECT_EQ(m->callCount("routing.resolve"), 2u);
  EXPECT_EQ(m->paramsOf("routing.resolve")[0], (Json{{"routing_key", "k"}}));
  EXPECT_EQ(m->calls().size(), 4u);  // failed and unknown calls too
}

TEST(HostModelTest, SkillsAndLLM) {
  auto m = HostModel::make();
  m->addChain({.id = "c"});
  m->addSkill({.name = "web"});
  // One unknown name rejects the whole request, so "web" is not activated either. The refusal
  // arrives as a normal result with success false, not as an ERROR.
  Json bad = result(m->call("skill.activate", {{"chain_id", "c"}, {"names", {"web", "nope"}}}));
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["error"], "unknown skill: nope");
  EXPECT_TRUE(m->activeSkills("c").empty());
  EXPECT_EQ(result(m->call("skill.activate", {{"chain_id", "c"}, {"names", {"web"}}}))["success"], true);
  Json active = result(m->call("skill.active.list", {{"chain_id", "c"}}));
  EXPECT_EQ(active["skills"][0]["available"], true);

  m->addChannel({.id = 3, .name = "local", .enabled = false});
  m->setChannelTest(3, false, "dial tcp: refused");
  m->setDiscovered(3, 4);
  // The null provider must not make the update fail.
  Json update = {{"id", 3}, {"name", "local"}, {"provider", nullptr}, {"enabled", true}};
  EXPECT_EQ(result(m->call("llm.channel.update", update))["enabled"], true);
  EXPECT_TRUE(m->channel(3)->enabled);
  EXPECT_EQ(result(m->call("llm.channel.test", {{"id", 3}})), (Json{{"ok", false}, {"error", "dial tcp: refused"}}));
  EXPECT_EQ(result(m->call("llm.channel.sync-models", {{"id", 3}}))["discovered_models"], 4);
  EXPECT_EQ(result(m->call("llm.channel.list", Json::object()))["channels"].size(), 1u);
}

TEST(HostModelTest, PublishReachesMatchingSubscriptions) {
  auto m = HostModel::make();
  std::vector<std::pair<std::string, Json>> got;
  m->setEventSink([&](const std::string& id, const Json& e) { got.push_back({id, e}); });
  std::string llm = result(m->call("event.subscribe", {{"pattern", "brain.llm.stream"}}))["subscription_id"];
  std::string chain = result(m->call("agent.event.subscribe", {{"pattern", "chain.*"}}))["subscription_id"];
  // Subscribing to a pattern twice gives a second subscription with its own id, so one event is
  // delivered twice.
  std::string again = result(m->call("event.subscribe", {{"pattern", "brain.llm.stream"}}))["subscription_id"];
  EXPECT_EQ(llm, "sub-brain.llm.stream");
  EXPECT_NE(again, llm);
  EXPECT_EQ(m->publish("brain.llm.stream", {{"chain_id", "c"}, {"delta", "hi"}}), 2);
  EXPECT_EQ(m->publish("chain.node.appended", {{"chain_id", "c"}}), 1);
  (void)m->call("event.unsubscribe", {{"subscription_id", llm}});
  // Only the duplicate subscription is left for this pattern.
  EXPECT_EQ(m->publish("brain.llm.stream", Json::object()), 1);
  // The three publishes made 2 + 1 + 1 deliveries, so got[0] and got[1] share the first event and
  // got[2] is the chain event.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].first, chain);
  EXPECT_EQ(got[2].second["type"], "chain.node.appended");
  EXPECT_EQ(got[0].second["data"]["delta"], "hi");
  EXPECT_EQ(got[0].second["event_id"], got[1].second["event_id"]) << "one event, two subscriptions";
  EXPECT_NE(got[0].second["event_id"], got[2].second["event_id"]);
}

}  // namespace
}  // namespace testsupport
