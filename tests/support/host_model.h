// HostModel: the agent host's services as a small in-memory model, shared by
// the tests (through FakeHost) and hostsim. It answers the host methods the
// plugin calls: plugin storage per namespace, routing of chats to chains,
// thought chains, skills per chain, LLM administration, event subscriptions
// and tool registration. It records every call, can fail any method on
// demand, and publishes events to the subscriptions that match them.
//
// A method named with fail() is answered with ERROR "INTERNAL: boom
// <method>" (or the code and message given to failWith()). A chain id the
// model does not know makes "chain.state.get" answer no result at all (the
// plugin reads an empty chain).
//
// Thread-safety: every method may be called from any thread. `mu_` guards all
// tables; the event sink is called without it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "pluginbus/envelope.h"
#include "pluginsdk/service_records.h"

namespace testsupport {

using base::Json;

// How the host answers one call of the plugin.
struct HostAnswer {
  std::optional<Json> result;                            // RESPONSE with this result (none: no "result")
  std::optional<pluginbus::EnvelopeErrorPayload> error;  // ERROR instead
  bool noAnswer = false;                                 // never answer

  static HostAnswer ok(Json r = Json::object()) { return {std::move(r), std::nullopt, false}; }
  static HostAnswer empty() { return {std::nullopt, std::nullopt, false}; }
  static HostAnswer fail(std::string code, std::string message) {
    return {std::nullopt, pluginbus::EnvelopeErrorPayload{std::move(code), std::move(message), false, Json()}, false};
  }
  static HostAnswer silence() { return {std::nullopt, std::nullopt, true}; }
};

using HostHandler = std::function<HostAnswer(const pluginbus::Envelope& request)>;

// The RESPONSE or ERROR envelope that answers `request` with `answer`.
pluginbus::Envelope answerEnvelope(const pluginbus::Envelope& request, const HostAnswer& answer);
// The "event.deliver" envelope of `event` for a subscription.
pluginbus::Envelope eventDelivery(const std::string& subscriptionID, const Json& event);

// One thought chain of the model, written with designated initializers.
struct ChainSpec {
  std::string id;
  std::string status = "active";
  std::string parent;  // empty: no parent
  bool isMain = false;
  std::string alias, purpose;
  int64_t nodes = 0;
  std::string updatedAt, createdAt;

  // The chain as a "ChainState" record.
  Json json() const;
};

// One recorded call.
struct HostCall {
  std::string method;
  Json params;  // null when the call had none
};

class HostModel : public std::enable_shared_from_this<HostModel> {
 public:
  // Receives an "event.deliver": the subscription id and the event record.
  using EventSink = std::function<void(const std::string& subscriptionID, const Json& event)>;

  static std::shared_ptr<HostModel> make() { return std::shared_ptr<HostModel>(new HostModel()); }

  // --- Answering ---
  // The answer to `method` with `params` (an object or null): a result
  // (null: RESPONSE without result), or an ERROR.
  HostAnswer call(const std::string& method, const Json& params);
  // True when the model serves `method`.
  static bool knows(const std::string& method);
  // A handler per served method, for FakeHost (each calls call()).
  std::map<std::string, HostHandler> handlers();

  // --- Failure injection ---
  void fail(const std::string& method);  // ERROR "INTERNAL: boom <method>"
  void failWith(const std::string& method, std::string code, std::string message);
  void heal(const std::string& method);

  // --- Call recording ---
  std::vector<HostCall> calls() const;
  std::vector<Json> paramsOf(const std::string& method) const;
  size_t callCount(const std::string& method) const;
  void clearCalls();

  // --- Chains ---
  void addChain(const ChainSpec& c);
  std::string aliasOf(const std::string& chainID) const;
  std::string mainChainID() const;  // empty without a main chain

  // --- Routing ("telegram:chat:<chat id>" keys) ---
  void bind(const std::string& chatID, const std::string& chainID);
  std::optional<std::string> boundTo(const std::string& chatID) const;
  void bindKey(const std::string& routingKey, const std::string& chainID);

  // --- Plugin storage ---
  void store(const std::string& ns, const std::string& key, Json value);
  std::optional<Json> stored(const std::string& ns, const std::string& key) const;
  std::vector<std::string> keys(const std::string& ns) const;  // sorted

  // --- Skills ---
  void addSkill(pluginsdk::SkillInfo skill);
  void activate(const std::string& chainID, const std::string& skill);
  std::set<std::string> activeSkills(const std::string& chainID) const;

  // --- LLM administration ---
  void addChannel(pluginsdk::LLMChannelView channel);
  void addModel(pluginsdk::LLMModelView model);
  void addRoute(pluginsdk::LLMRouteView route);
  void addModelConfig(pluginsdk::ModelConfigInfo config);
  void addAssignment(pluginsdk::ModelAssignmentInfo assignment);
  void setOverview(Json overview);  // "llm.overview" (default: counts of channels and models)
  // "llm.channel.test" of channel `id`: {"ok": ok, "error": error} (default ok).
  void setChannelTest(uint64_t id, bool ok, std::string error = "");
  // "llm.channel.sync-models" of channel `id`: {"discovered_models": n} (default 0).
  void setDiscovered(uint64_t id, int64_t n);
  std::optional<pluginsdk::LLMChannelView> channel(uint64_t id) const;

  // --- Subscriptions and events ---
  // Where publish() delivers; FakeHost and hostsim set it.
  void setEventSink(EventSink sink);
  // Subscription id to pattern.
  std::map<std::string, std::string> subscriptions() const;
  // The subscription id of `pattern`, empty when none.
  std::string subscriptionFor(const std::string& pattern) const;
  // Delivers an event of `type` with `data` to every subscription whose
  // pattern matches (equal, "*", or a prefix ending in ".*"); the number of
  // deliveries.
  int publish(const std::string& type, const Json& data, const std::string& source = "hostsim");

  // --- Registrations ---
  std::vector<std::string> registeredTools() const;

 private:
  HostModel() = default;
  using Method = Json (HostModel::*)(const Json& params);  // under mu_
  static const std::map<std::string, Method>& table();

  Json storageGet(const Json& p);
  Json storagePut(const Json& p);
  Json storageDelete(const Json& p);
  Json storageList(const Json& p);
  Json routingBind(const Json& p);
  Json routingResolve(const Json& p);
  Json routingUnbind(const Json& p);
  Json routingList(const Json& p);
  Json chainStateGet(const Json& p);
  Json chainList(const Json& p);
  Json chainSearch(const Json& p);
  Json chainMainGet(const Json& p);
  Json chainAliasSet(const Json& p);
  Json skillList(const Json& p);
  Json skillActiveList(const Json& p);
  Json skillActivate(const Json& p);
  Json skillDeactivate(const Json& p);
  Json mutateSkills(const Json& p, bool activate);
  Json llmOverview(const Json& p);
  Json llmChannelList(const Json& p);
  Json llmModelList(const Json& p);
  Json llmRouteList(const Json& p);
  Json llmModelConfigList(const Json& p);
  Json llmAssignmentList(const Json& p);
  Json llmChannelUpdate(const Json& p);
  Json llmChannelTest(const Json& p);
  Json llmChannelSync(const Json& p);
  Json llmHealthReset(const Json& p);
  Json subscribe(const Json& p);
  Json unsubscribe(const Json& p);
  Json toolRegister(const Json& p);
  Json toolUnregister(const Json& p);
  Json empty(const Json& p);

  const ChainSpec* findChain(const std::string& id) const;
  template <class T>
  void append(std::vector<T>& table, T row) {
    std::lock_guard lk(mu_);
    table.push_back(std::move(row));
  }
  Json storagePutUnder(const std::string& ns, const std::string& key, Json value);

  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> failing_;  // method -> code, message
  std::vector<HostCall> calls_;
  std::vector<ChainSpec> chains_;
  std::map<std::string, std::string> routes_;  // routing key -> chain id
  std::map<std::string, std::map<std::string, pluginsdk::PluginStorageEntry>> storage_;
  std::vector<pluginsdk::SkillInfo> skills_;
  std::map<std::string, std::set<std::string>> active_;  // chain id -> skill names
  std::vector<pluginsdk::LLMChannelView> channels_;
  std::vector<pluginsdk::LLMModelView> models_;
  std::vector<pluginsdk::LLMRouteView> routesLLM_;
  std::vector<pluginsdk::ModelConfigInfo> modelConfigs_;
  std::vector<pluginsdk::ModelAssignmentInfo> assignments_;
  std::optional<Json> overview_;
  std::map<uint64_t, std::pair<bool, std::string>> channelTests_;
  std::map<uint64_t, int64_t> discovered_;
  std::map<std::string, std::string> subscriptions_;  // id -> pattern
  EventSink sink_;
  int64_t nextEvent_ = 1;
  std::vector<std::string> tools_;
};

}  // namespace testsupport
