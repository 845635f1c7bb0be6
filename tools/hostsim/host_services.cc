/*
 * Serves the host's methods from memory: call finds the method name in a table of member function
 * pointers and runs that handler on the JSON params, which gives back a JSON result or a
 * HostError. The constructor fills in sample chains, skills, channels and models, and later calls
 * change that state for the lifetime of the object. Handlers that read or change the stored state
 * hold mu_ while they do so, and findChain relies on its caller for that. The storage, routing and
 * skill lists share one paging helper that needs sorted keys.
 */
#include "host_services.h"

#include <algorithm>

#include "base/timefmt.h"
#include "pluginsdk/records.h"

namespace hostsim {
namespace {

using base::Json;
using base::OJson;
using pluginsdk::toJSON;
using pluginsdk::toJSONList;

std::string text(const Json& p, std::string_view key) { return base::toString(base::member(p, key)); }

// A value that is not an array counts as an empty list, so a caller such as toolUnregister then
// simply does nothing.
std::vector<std::string> texts(const Json& p, std::string_view key) {
  std::vector<std::string> out;
  const Json& v = base::member(p, key);
  if (!v.is_array()) return out;
  for (const auto& e : v) out.push_back(base::toString(e));
  return out;
}

HostError notFound(std::string what) { return {"NOT_FOUND", std::move(what)}; }
HostError invalid(std::string what) { return {"INVALID_ARGUMENT", std::move(what)}; }

// One page of `keys` (sorted) after `cursor`: the keys and the next cursor
// (empty on the last page).
std::pair<std::vector<std::string>, std::string> page(const std::vector<std::string>& keys,
                                                      const std::string& cursor, int64_t limit) {
  // Zero or a negative limit means 100 entries.
  if (limit <= 0) limit = 100;
  std::vector<std::string> out;
  // Starts at the first key greater than the cursor, so paging goes on correctly even if the
  // cursor's own key was deleted between two calls. This binary search is why the keys must be
  // sorted.
  auto it = cursor.empty() ? keys.begin() : std::upper_bound(keys.begin(), keys.end(), cursor);
  for (; it != keys.end() && static_cast<int64_t>(out.size()) < limit; ++it) out.push_back(*it);
  // A next cursor is given only when keys remain. With keys a, b, c and limit 2 the first page is
  // a, b with next "b"; the second is c with an empty next. With limit 3 the first page is already
  // the last.
  std::string next = it != keys.end() && !out.empty() ? out.back() : "";
  return {out, next};
}

std::string lower(std::string_view s) { return base::toLower(s); }

pluginsdk::ChainState chain(std::string id, std::optional<std::string> parent, bool isMain, std::string status,
                            std::optional<std::string> purpose, std::optional<std::string> alias,
                            int64_t nodes, std::string created, std::string updated) {
  pluginsdk::ChainState c;
  c.id = std::move(id);
  c.parentChainID = std::move(parent);
  c.isMain = isMain;
  c.status = std::move(status);
  c.purpose = std::move(purpose);
  c.alias = std::move(alias);
  c.nodeCount = nodes;
  // Sequences are derived from the node count as if nodes were numbered from 1 without gaps: 128
  // nodes give last 128 and next 129.
  c.lastSequence = nodes;
  c.nextSequence = nodes + 1;
  c.createdAt = std::move(created);
  c.updatedAt = std::move(updated);
  return c;
}

pluginsdk::SkillInfo skill(std::string name, std::string description, std::string whenToUse) {
  pluginsdk::SkillInfo s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.whenToUse = std::move(whenToUse);
  s.version = "1.0.0";
  s.userInvocable = true;
  s.source = "builtin";
  s.status = "loaded";
  return s;
}

}  // namespace

HostServices::HostServices() {
  const std::string main = "c7d1e2f0-main-4a5b-9c6d-0123456789ab";
  // The main chain must stay first: mainChainID and chainMainGet take the front element without
  // looking at isMain. The list must not be empty for the same reason.
  chains_ = {
      chain(main, std::nullopt, true, "active", "主对话", std::nullopt, 128, "2026-01-02T09:00:00Z",
            "2026-01-05T18:30:00Z"),
      chain("3f9a2b7c-rsch-4e1d-8a2b-c0ffee000001", main, false, "active", "调研 Rust 异步运行时", "research", 42,
            "2026-01-03T10:15:00Z", "2026-01-05T17:45:00Z"),
      chain("8b4e6d10-trvl-4c2a-9f3e-c0ffee000002", main, false, "idle", "规划京都旅行", std::nullopt, 17,
            "2026-01-04T08:00:00Z", "2026-01-04T21:10:00Z"),
  };
  skills_ = {
      skill("web-research", "Searches the web and summarises sources", "questions about current events"),
      skill("code-review", "Reviews a patch for bugs and style", "a diff or a pull request is shared"),
      skill("trip-planner", "Plans itineraries with times and costs", "the user plans a journey"),
  };
  activeSkills_[main] = {"web-research"};
  // Picks the trip chain by its position in the list above, so reordering the chains would give
  // the skill to another one.
  activeSkills_[chains_[2].id] = {"trip-planner"};

  auto channel = [](uint64_t id, std::string name, std::string provider, std::string base, bool enabled,
                    int64_t count, std::optional<std::string> state) {
    pluginsdk::LLMChannelView c;
    c.id = id;
    c.name = std::move(name);
    c.provider = provider;
    c.protocol = "openai";
    c.apiBase = std::move(base);
    c.enabled = enabled;
    c.modelCount = count;
    c.state = std::move(state);
    return c;
  };
  // Channel ids and model counts are tied to the models below by hand: models 11 and 12 belong to
  // channel 1, model 21 to channel 2. llmRouteList repeats some of these ids as well.
  channels_ = {
      channel(1, "primary", "openai", "https://llm.example.com/v1", true, 2, "healthy"),
      channel(2, "backup", "deepseek", "https://backup.example.com/v1", true, 1, "cooldown"),
      channel(3, "local", "ollama", "http://127.0.0.1:11434/v1", false, 0, std::nullopt),
  };
  auto model = [](uint64_t id, uint64_t channelID, std::string channelName, std::string key, std::string name,
                  bool tools, std::optional<std::string> state) {
    pluginsdk::LLMModelView m;
    m.id = id;
    m.channelID = channelID;
    m.channelName = std::move(channelName);
    m.modelKey = key;
    m.displayName = std::move(name);
    m.upstreamModelID = std::move(key);
    m.supportsTools = tools;
    m.enabled = true;
    m.state = std::move(state);
    return m;
  };
  models_ = {
      model(11, 1, "primary", "gpt-4o", "GPT-4o", true, "healthy"),
      model(12, 1, "primary", "gpt-4o-mini", "GPT-4o mini", true, "healthy"),
      model(21, 2, "backup", "deepseek-chat", "DeepSeek Chat", true, "cooldown"),
  };
}

// Built once, on the first use, and shared by all instances, since it holds member function
// pointers and no object state. Some names share a handler: both subscribe methods draw ids from
// one counter, and the hook methods and perception.emit are accepted with an empty result. A new
// method needs an entry here to be reachable through call.
const std::map<std::string, HostServices::Handler>& HostServices::table() {
  static const std::map<std::string, Handler> t = {
      {"plugin.storage.get", &HostServices::storageGet},
      {"plugin.storage.put", &HostServices::storagePut},
      {"plugin.storage.delete", &HostServices::storageDelete},
      {"plugin.storage.list", &HostServices::storageList},
      {"routing.bind", &HostServices::routingBind},
      {"routing.resolve", &HostServices::routingResolve},
      {"routing.unbind", &HostServices::routingUnbind},
      {"routing.list", &HostServices::routingList},
      {"chain.state.get", &HostServices::chainStateGet},
      {"chain.list", &HostServices::chainList},
      {"chain.search", &HostServices::chainSearch},
      {"chain.main.get", &HostServices::chainMainGet},
      {"chain.alias.set", &HostServices::chainAliasSet},
      {"skill.list", &HostServices::skillList},
      {"skill.active.list", &HostServices::skillActiveList},
      {"skill.activate", &HostServices::skillActivate},
      {"skill.deactivate", &HostServices::skillDeactivate},
      {"llm.channel.list", &HostServices::llmChannelList},
      {"llm.model.list", &HostServices::llmModelList},
      {"llm.route.list", &HostServices::llmRouteList},
      {"event.subscribe", &HostServices::subscribe},
      {"agent.event.subscribe", &HostServices::subscribe},
      {"event.unsubscribe", &HostServices::unsubscribe},
      {"agent.event.unsubscribe", &HostServices::unsubscribe},
      {"tool.register", &HostServices::toolRegister},
      {"tool.unregister", &HostServices::toolUnregister},
      {"hook.register", &HostServices::empty},
      {"hook.unregister", &HostServices::empty},
      {"perception.emit", &HostServices::empty},
  };
  return t;
}

// Asks the same table that call uses, so a true result means call will not answer
// METHOD_NOT_FOUND.
bool HostServices::knows(const std::string& method) { return table().contains(method); }

HostResult HostServices::call(const std::string& method, const Json& params) {
  auto it = table().find(method);
  if (it == table().end()) return std::unexpected(HostError{"METHOD_NOT_FOUND", "hostsim does not serve " + method});
  return (this->*(it->second))(params);
}

std::string HostServices::mainChainID() const {
  std::lock_guard lk(mu_);
  return chains_.front().id;
}

// Returns a copy made under the lock, so the caller can read it while other calls register tools.
std::vector<std::string> HostServices::registeredTools() const {
  std::lock_guard lk(mu_);
  return tools_;
}

// Takes no lock, so the caller must hold mu_ for the search and for as long as it uses the
// pointer. The pointer leads into chains_ itself, which lets chainAliasSet edit the chain in
// place. An unknown id gives nullptr.
pluginsdk::ChainState* HostServices::findChain(const std::string& id) {
  for (auto& c : chains_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Plugin storage.

HostResult HostServices::storageGet(const Json& p) {
  std::lock_guard lk(mu_);
  // The index operator creates an empty namespace when the name is new, so even a read can add
  // one. The answer is the same as for a missing key.
  auto& ns = storage_[text(p, "namespace")];
  auto it = ns.find(text(p, "key"));
  // A missing key is a normal result with a null entry, not an error.
  if (it == ns.end()) return OJson{{"found", false}, {"entry", nullptr}};
  return OJson{{"found", true}, {"entry", toJSON(it->second)}};
}

HostResult HostServices::storagePut(const Json& p) {
  std::string nsName = text(p, "namespace"), key = text(p, "key");
  // Checked before anything is stored, so a refused put leaves no empty namespace behind.
  if (nsName.empty() || key.empty()) return std::unexpected(invalid("namespace and key are required"));
  std::string now = base::nowRFC3339();
  std::lock_guard lk(mu_);
  // try_emplace leaves an existing entry alone and reports whether it made a new one. Name, key
  // and creation time are therefore set only once, and an overwrite keeps the original createdAt.
  auto [it, fresh] = storage_[nsName].try_emplace(key);
  auto& e = it->second;
  if (fresh) {
    e.ns = nsName;
    e.key = key;
    e.createdAt = now;
  }
  // The whole value is replaced, not merged with the old one. On a new entry updatedAt equals
  // createdAt, as both come from the same reading of the clock.
  e.value = base::member(p, "value");
  e.updatedAt = now;
  return OJson{{"entry", toJSON(e)}};
}

HostResult HostServices::storageDelete(const Json& p) {
  std::lock_guard lk(mu_);
  // erase returns how many entries it removed, so deleting a missing key gives false and no error.
  bool deleted = storage_[text(p, "namespace")].erase(text(p, "key")) > 0;
  return OJson{{"deleted", deleted}};
}

HostResult HostServices::storageList(const Json& p) {
  std::lock_guard lk(mu_);
  const auto& ns = storage_[text(p, "namespace")];
  std::vector<std::string> keys;
  // The keys are passed on in the map's own order and not sorted here, so page depends on that
  // order being ascending.
  for (const auto& [k, _] : ns) keys.push_back(k);
  auto [chosen, next] = page(keys, text(p, "cursor"), base::toInt64(base::member(p, "limit")));
  OJson entries = OJson::array();
  for (const auto& k : chosen) entries.push_back(toJSON(ns.at(k)));
  return OJson{{"entries", entries}, {"next_cursor", next}};
}

// Routing of chats to chains.

HostResult HostServices::routingBind(const Json& p) {
  std::string key = text(p, "routing_key"), id = text(p, "chain_id");
  std::lock_guard lk(mu_);
  if (key.empty()) return std::unexpected(invalid("routing_key is required"));
  // Only existing chains can be bound. The check comes before any change, so a refused bind keeps
  // the old binding.
  if (!findChain(id)) return std::unexpected(notFound("chain not found: " + id));
  pluginsdk::RoutingBindResult r{key, id, true, false, std::nullopt};
  if (auto it = routes_.find(key); it != routes_.end()) {
    // replaced is true only when the chain really changes. Binding a key from chain A to B reports
    // replaced with previous A; binding it to B again reports B as previous but replaced false.
    r.replaced = it->second != id;
    r.previousChainID = it->second;
  }
  routes_[key] = id;
  return toJSON(r);
}

HostResult HostServices::routingResolve(const Json& p) {
  std::string key = text(p, "routing_key");
  std::lock_guard lk(mu_);
  pluginsdk::RoutingResolveResult r;
  r.routingKey = key;
  auto it = routes_.find(key);
  // An unbound key is not an error: the result carries the key and leaves the other fields at
  // their defaults.
  if (it == routes_.end()) return toJSON(r);
  r.found = true;
  r.chainID = it->second;
  // The route stores only a chain id, so parent, purpose and status are looked up at each call and
  // show the chain's present state.
  if (const auto* c = findChain(it->second)) {
    r.parentChainID = c->parentChainID;
    r.purpose = c->purpose;
    r.status = c->status;
  }
  return toJSON(r);
}

HostResult HostServices::routingUnbind(const Json& p) {
  std::string key = text(p, "routing_key"), expected = text(p, "expected_chain_id");
  std::lock_guard lk(mu_);
  pluginsdk::RoutingUnbindResult r;
  r.routingKey = key;
  auto it = routes_.find(key);
  if (it == routes_.end()) return toJSON(r);
  r.found = true;
  r.chainID = it->second;
  // A caller can name the chain it believes is bound, and a different one is then reported as a
  // mismatch with the binding kept. This stops it from removing a binding that was changed in the
  // meantime. An empty expected id removes the binding whatever it is.
  if (!expected.empty() && expected != it->second) {
    r.mismatch = true;
    return toJSON(r);
  }
  routes_.erase(it);
  r.unbound = true;
  return toJSON(r);
}

HostResult HostServices::routingList(const Json& p) {
  std::lock_guard lk(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, _] : routes_) keys.push_back(k);
  auto [chosen, next] = page(keys, text(p, "cursor"), base::toInt64(base::member(p, "limit")));
  OJson routes = OJson::array();
  for (const auto& k : chosen) routes.push_back(toJSON(pluginsdk::RoutingEntry{k, routes_.at(k)}));
  return OJson{{"routes", routes}, {"next_cursor", next}};
}

// Thought chains.

HostResult HostServices::chainStateGet(const Json& p) {
  std::string id = text(p, "chain_id");
  std::lock_guard lk(mu_);
  if (const auto* c = findChain(id)) return toJSON(*c);
  return std::unexpected(notFound("chain not found: " + id));
}

HostResult HostServices::chainList(const Json& p) {
  std::string status = text(p, "status");
  std::lock_guard lk(mu_);
  OJson list = OJson::array();
  for (const auto& c : chains_) {
    // An empty status means no filter.
    if (status.empty() || c.status == status) list.push_back(toJSON(c));
  }
  return OJson{{"chains", list}};
}

HostResult HostServices::chainSearch(const Json& p) {
  // The query is trimmed and lowered to match the lowered text below. An empty query matches every
  // chain, since find returns 0 for an empty string, which leaves only the status filter.
  std::string query = lower(base::trimSpace(text(p, "query"))), status = text(p, "status");
  std::lock_guard lk(mu_);
  OJson list = OJson::array();
  for (const auto& c : chains_) {
    // Id, alias and purpose are searched as one string. "RUST" finds the research chain through
    // its purpose, and "research" finds it through its alias.
    std::string hay = lower(c.id + " " + c.alias.value_or("") + " " + c.purpose.value_or(""));
    if ((status.empty() || c.status == status) && hay.find(query) != std::string::npos) list.push_back(toJSON(c));
  }
  return OJson{{"chains", list}};
}

HostResult HostServices::chainMainGet(const Json&) {
  std::lock_guard lk(mu_);
  return toJSON(chains_.front());
}

HostResult HostServices::chainAliasSet(const Json& p) {
  std::string id = text(p, "chain_id"), alias = base::trimSpace(text(p, "alias"));
  std::lock_guard lk(mu_);
  auto* c = findChain(id);
  if (!c) return std::unexpected(notFound("chain not found: " + id));
  // A blank alias clears the stored one, and the reply then shows an empty string. Both the stored
  // and the returned alias are the trimmed text.
  c->alias = alias.empty() ? std::nullopt : std::optional<std::string>(alias);
  c->updatedAt = base::nowRFC3339();
  return OJson{{"chain_id", id}, {"alias", alias}};
}

// Skills.

HostResult HostServices::skillList(const Json& p) {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  for (const auto& s : skills_) names.push_back(s.name);
  // skills_ is kept in the order it was filled, so the names are sorted for page. The sample
  // skills come out as code-review, trip-planner, web-research.
  std::sort(names.begin(), names.end());
  auto [chosen, next] = page(names, text(p, "cursor"), base::toInt64(base::member(p, "limit")));
  OJson list = OJson::array();
  for (const auto& n : chosen) {
    // Turns the chosen names back into full records while keeping the sorted order of the page.
    for (const auto& s : skills_) {
      if (s.name == n) list.push_back(toJSON(s));
    }
  }
  return OJson{{"skills", list}, {"next_cursor", next}};
}

HostResult HostServices::skillActiveList(const Json& p) {
  std::string id = text(p, "chain_id");
  std::lock_guard lk(mu_);
  OJson list = OJson::array();
  // An unknown chain id gives an empty list here, not a NOT_FOUND error, and leaves an empty entry
  // in the map.
  for (const auto& name : activeSkills_[id]) {
    // Starts as unavailable and is completed only if the skill is found, so an active name without
    // a matching skill would still be listed.
    pluginsdk::ActiveSkill a{name, false, std::nullopt};
    for (const auto& s : skills_) {
      if (s.name == name) {
        a.available = true;
        a.skill = s;
      }
    }
    list.push_back(toJSON(a));
  }
  return OJson{{"chain_id", id}, {"skills", list}};
}

HostResult HostServices::skillActivate(const Json& p) { return mutateSkills(p, true); }
HostResult HostServices::skillDeactivate(const Json& p) { return mutateSkills(p, false); }

HostResult HostServices::mutateSkills(const Json& p, bool activate) {
  std::string id = text(p, "chain_id");
  std::vector<std::string> names = texts(p, "names");
  std::lock_guard lk(mu_);
  pluginsdk::SkillMutationResult r;
  // Failures of this call go into the result's error text, not into a HostError, so the call
  // itself succeeds and the caller has to look at the success field.
  if (!findChain(id)) {
    r.error = "chain not found: " + id;
    return toJSON(r);
  }
  // All names are checked before any is applied, so the change is all or nothing: ["web-research",
  // "nope"] fails and leaves the active set as it was.
  for (const auto& n : names) {
    bool known = std::any_of(skills_.begin(), skills_.end(), [&](const auto& s) { return s.name == n; });
    if (!known) {
      r.error = "unknown skill: " + n;
      return toJSON(r);
    }
  }
  auto& active = activeSkills_[id];
  std::string joined;
  for (const auto& n : names) {
    // Repeating a change does no harm: activating an active skill or deactivating an inactive one
    // leaves the set as it is. The output still lists each requested name, as in "activated:
    // web-research, code-review".
    if (activate) {
      active.insert(n);
    } else {
      active.erase(n);
    }
    joined += (joined.empty() ? "" : ", ") + n;
  }
  r.success = true;
  r.output = std::string(activate ? "activated: " : "deactivated: ") + joined;
  return toJSON(r);
}

// LLM administration.

HostResult HostServices::llmChannelList(const Json&) {
  std::lock_guard lk(mu_);
  return OJson{{"channels", toJSONList(channels_)}};
}

HostResult HostServices::llmModelList(const Json&) {
  std::lock_guard lk(mu_);
  return OJson{{"models", toJSONList(models_)}};
}

// Builds the one chat route anew on each call from constants, so no lock is needed. The ids and
// keys must agree with the models set up in the constructor.
HostResult HostServices::llmRouteList(const Json&) {
  pluginsdk::LLMRouteView chat;
  chat.purpose = "chat";
  chat.enabled = true;
  chat.useStreaming = true;
  chat.maxAttempts = 3;
  chat.totalBudgetSeconds = 120;
  pluginsdk::LLMRouteCandidate first, second;
  first.position = 0;
  first.targetType = "model";
  first.channelID = 1;
  first.channelModelID = 11;
  first.modelKey = "gpt-4o";
  first.enabled = true;
  // The copy carries over targetType and enabled; the fields that differ are then overwritten.
  second = first;
  second.position = 1;
  second.channelID = 2;
  second.channelModelID = 21;
  second.modelKey = "deepseek-chat";
  chat.candidates = {first, second};
  return OJson{{"routes", toJSONList(std::vector<pluginsdk::LLMRouteView>{chat})}};
}

// Subscriptions and registrations.

HostResult HostServices::subscribe(const Json& p) {
  std::lock_guard lk(mu_);
  // The counter moves on under the lock, so two concurrent calls cannot get the same id, and an id
  // is not given out again after its subscription is removed.
  std::string id = "sub-" + std::to_string(nextSubscription_++);
  subscriptions_[id] = text(p, "pattern");
  return OJson{{"subscription_id", id}};
}

HostResult HostServices::unsubscribe(const Json& p) {
  std::lock_guard lk(mu_);
  // An unknown or already removed id gives false, not an error.
  bool removed = subscriptions_.erase(text(p, "subscription_id")) > 0;
  return OJson{{"unsubscribed", removed}};
}

HostResult HostServices::toolRegister(const Json& p) {
  std::lock_guard lk(mu_);
  const Json& tools = base::member(p, "tools");
  if (tools.is_array()) {
    for (const auto& t : tools) {
      std::string name = text(t, "name");
      // Unnamed tools and names already present are skipped, so tools_ holds each name once, in
      // order of first registration.
      if (!name.empty() && std::find(tools_.begin(), tools_.end(), name) == tools_.end()) tools_.push_back(name);
    }
  }
  // Counts the entries in the request, not the names added: sending one known tool again still
  // gives 1. Anything but an array gives 0.
  return OJson{{"registered", tools.is_array() ? tools.size() : 0}};
}

HostResult HostServices::toolUnregister(const Json& p) {
  std::lock_guard lk(mu_);
  // Names that are not registered are ignored, and the reply is an empty object either way.
  for (const auto& n : texts(p, "names")) std::erase(tools_, n);
  return OJson::object();
}

HostResult HostServices::empty(const Json&) { return OJson::object(); }

}  // namespace hostsim
