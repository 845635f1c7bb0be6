// HostServices answers the plugin's host calls from memory, as a small agent
// host would: plugin storage (a real key/value store per namespace), routing
// of chats to chains, three thought chains (a main chain and two children
// with purposes and aliases), skills, LLM channels and models, event
// subscriptions and tool registration.
//
// Thread-safe: `mu_` guards every table.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "pluginsdk/service_records.h"

namespace hostsim {

// An ERROR answer: code and message.
struct HostError {
  std::string code;
  std::string message;
};

using HostResult = std::expected<base::OJson, HostError>;

class HostServices {
 public:
  HostServices();

  // The answer to one host method with its params (an object or null).
  HostResult call(const std::string& method, const base::Json& params);
  // True when `call` knows the method.
  static bool knows(const std::string& method);

  std::string mainChainID() const;
  std::vector<std::string> registeredTools() const;

 private:
  using Handler = HostResult (HostServices::*)(const base::Json&);
  static const std::map<std::string, Handler>& table();

  HostResult storageGet(const base::Json& p);
  HostResult storagePut(const base::Json& p);
  HostResult storageDelete(const base::Json& p);
  HostResult storageList(const base::Json& p);
  HostResult routingBind(const base::Json& p);
  HostResult routingResolve(const base::Json& p);
  HostResult routingUnbind(const base::Json& p);
  HostResult routingList(const base::Json& p);
  HostResult chainStateGet(const base::Json& p);
  HostResult chainList(const base::Json& p);
  HostResult chainSearch(const base::Json& p);
  HostResult chainMainGet(const base::Json& p);
  HostResult chainAliasSet(const base::Json& p);
  HostResult skillList(const base::Json& p);
  HostResult skillActiveList(const base::Json& p);
  HostResult skillActivate(const base::Json& p);
  HostResult skillDeactivate(const base::Json& p);
  HostResult llmChannelList(const base::Json& p);
  HostResult llmModelList(const base::Json& p);
  HostResult llmRouteList(const base::Json& p);
  HostResult subscribe(const base::Json& p);
  HostResult unsubscribe(const base::Json& p);
  HostResult toolRegister(const base::Json& p);
  HostResult toolUnregister(const base::Json& p);
  HostResult empty(const base::Json& p);

  // Under mu_.
  pluginsdk::ChainState* findChain(const std::string& id);
  HostResult mutateSkills(const base::Json& p, bool activate);

  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, pluginsdk::PluginStorageEntry>> storage_;
  std::map<std::string, std::string> routes_;  // routing key -> chain id
  std::vector<pluginsdk::ChainState> chains_;  // the main chain first
  std::vector<pluginsdk::SkillInfo> skills_;
  std::map<std::string, std::set<std::string>> activeSkills_;  // chain id -> names
  std::vector<pluginsdk::LLMChannelView> channels_;
  std::vector<pluginsdk::LLMModelView> models_;
  std::map<std::string, std::string> subscriptions_;  // id -> pattern
  int nextSubscription_ = 1;
  std::vector<std::string> tools_;
};

}  // namespace hostsim
