/*
 * Answers the plugin's host calls from state held in memory: chains, routes, storage, skills, LLM
 * records, subscriptions and tool names. call() records the call, applies a scripted failure if
 * one is set, and otherwise finds the method in table() and runs it with mu_ held. Tests fill and
 * read the same state through setup and inspection methods that lock for themselves. Events go the
 * other way: publish() matches them against the stored subscriptions and passes them to the event
 * sink after releasing the lock.
 */
#include "support/host_model.h"

#include <algorithm>

#include "base/timefmt.h"
#include "pluginsdk/records.h"

namespace testsupport {
namespace {

using pluginsdk::toJSON;

// Records are written in their fixed member order, then handed on as Json.
template <class T>
Json js(const T& record) {
  return Json(toJSON(record));
}

template <class T>
Json list(const std::vector<T>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(js(r));
  return out;
}

std::string text(const Json& p, std::string_view key) { return base::toString(base::member(p, key)); }

std::vector<std::string> texts(const Json& p, std::string_view key) {
  std::vector<std::string> out;
  const Json& v = base::member(p, key);
  // Anything but an array counts as no names, so the callers need no check of their own.
  if (!v.is_array()) return out;
  for (const auto& e : v) out.push_back(base::toString(e));
  return out;
}

uint64_t id(const Json& p) { return static_cast<uint64_t>(base::toInt64(base::member(p, "id"))); }

// The chat helpers bind() and boundTo() go through this key, while the routing.* methods take the
// full key from the plugin. Both must agree for a test to see the plugin's bindings.
std::string routingKey(const std::string& chatID) { return "telegram:chat:" + chatID; }

// One page of the sorted `keys` after `cursor` (the last key of the page
// before): the keys and the next cursor, empty on the last page.
std::pair<std::vector<std::string>, std::string> page(const std::vector<std::string>& keys,
                                                      const std::string& cursor, int64_t limit) {
  if (limit <= 0) limit = 100;
  std::vector<std::string> out;
  // Needs sorted keys. The search is for the first key greater than the cursor, so paging goes on
  // correctly even if the cursor's own key has been deleted since.
  auto it = cursor.empty() ? keys.begin() : std::upper_bound(keys.begin(), keys.end(), cursor);
  for (; it != keys.end() && static_cast<int64_t>(out.size()) < limit; ++it) out.push_back(*it);
  // With keys a, b, c and limit 2, the first page is a, b with cursor "b", and the second is c
  // with an empty cursor. A last page that is exactly full also gets an empty cursor, so no empty
  // page follows it.
  std::string next = it != keys.end() && !out.empty() ? out.back() : "";
  return {out, next};
}

bool matches(const std::string& pattern, const std::string& type) {
  if (pattern == "*" || pattern == type) return true;
  // Cuts off the star but keeps the dot, so "chain.*" matches "chain.updated" but neither "chain"
  // nor "chains.updated".
  return pattern.size() > 1 && pattern.ends_with(".*") && type.starts_with(pattern.substr(0, pattern.size() - 1));
}

}  // namespace

pluginbus::Envelope answerEnvelope(const pluginbus::Envelope& request, const HostAnswer& answer) {
  pluginbus::Envelope reply;
  reply.jsonrpc = "2.0";
  // The copied id is what pairs the reply with its request. An answer that holds an error is sent
  // as an error, whatever its result holds.
  reply.id = request.id;
  if (answer.error) {
    reply.kind = pluginbus::kError;
    reply.error = answer.error;
  } else {
    reply.kind = pluginbus::kResponse;
    reply.result = answer.result;
  }
  return reply;
}

pluginbus::Envelope eventDelivery(const std::string& subscriptionID, const Json& event) {
  pluginbus::Envelope env;
  env.jsonrpc = "2.0";
  env.kind = pluginbus::kEvent;
  env.method = "event.deliver";
  env.params = Json{{"subscription_id", subscriptionID}, {"event", event}};
  return env;
}

Json ChainSpec::json() const {
  // Sequences are taken to run from 1 without gaps, so a chain of 5 nodes has last sequence 5 and
  // next sequence 6. The text members added below are left out when empty, not sent as "".
  Json j = {{"id", id}, {"is_main", isMain}, {"status", status}, {"node_count", nodes},
            {"last_sequence", nodes}, {"next_sequence", nodes + 1}};
  if (!parent.empty()) j["parent_chain_id"] = parent;
  if (!alias.empty()) j["alias"] = alias;
  if (!purpose.empty()) j["purpose"] = purpose;
  if (!createdAt.empty()) j["created_at"] = createdAt;
  if (!updatedAt.empty()) j["updated_at"] = updatedAt;
  return j;
}

// The one list of served methods: knows(), call() and handlers() all read it, so a method added
// here is served everywhere. It is built once and then constant, which is why it can be read
// without mu_. Names that behave alike share an entry's function, as the two subscribe methods do.
const std::map<std::string, HostModel::Method>& HostModel::table() {
  static const std::map<std::string, Method> t = {
      {"plugin.storage.get", &HostModel::storageGet},
      {"plugin.storage.put", &HostModel::storagePut},
      {"plugin.storage.delete", &HostModel::storageDelete},
      {"plugin.storage.list", &HostModel::storageList},
      {"routing.bind", &HostModel::routingBind},
      {"routing.resolve", &HostModel::routingResolve},
      {"routing.unbind", &HostModel::routingUnbind},
      {"routing.list", &HostModel::routingList},
      {"chain.state.get", &HostModel::chainStateGet},
      {"chain.list", &HostModel::chainList},
      {"chain.search", &HostModel::chainSearch},
      {"chain.main.get", &HostModel::chainMainGet},
      {"chain.alias.set", &HostModel::chainAliasSet},
      {"skill.list", &HostModel::skillList},
      {"skill.active.list", &HostModel::skillActiveList},
      {"skill.activate", &HostModel::skillActivate},
      {"skill.deactivate", &HostModel::skillDeactivate},
      {"llm.overview", &HostModel::llmOverview},
      {"llm.channel.list", &HostModel::llmChannelList},
      {"llm.model.list", &HostModel::llmModelList},
      {"llm.route.list", &HostModel::llmRouteList},
      {"llm.model.config.list", &HostModel::llmModelConfigList},
      {"llm.assignment.list", &HostModel::llmAssignmentList},
      {"llm.channel.update", &HostModel::llmChannelUpdate},
      {"llm.channel.test", &HostModel::llmChannelTest},
      {"llm.channel.sync-models", &HostModel::llmChannelSync},
      {"llm.health.reset", &HostModel::llmHealthReset},
      {"event.subscribe", &HostModel::subscribe},
      {"agent.event.subscribe", &HostModel::subscribe},
      {"event.unsubscribe", &HostModel::unsubscribe},
      {"agent.event.unsubscribe", &HostModel::unsubscribe},
      {"tool.register", &HostModel::toolRegister},
      {"tool.unregister", &HostModel::toolUnregister},
      {"hook.register", &HostModel::empty},
      {"hook.unregister", &HostModel::empty},
      {"perception.emit", &HostModel::empty},
  };
  return t;
}

// Takes no lock, so FakeHost can ask while it holds its own.
bool HostModel::knows(const std::string& method) { return table().contains(method); }

HostAnswer HostModel::call(const std::string& method, const Json& params) {
  std::lock_guard lk(mu_);
  // Recorded before anything can fail, so calls() also shows scripted failures and methods the
  // model does not serve, with the params as they came.
  calls_.push_back({method, params});
  // Comes before the table lookup, so a failure can also be scripted for a method that is not in
  // the table.
  if (auto f = failing_.find(method); f != failing_.end()) return HostAnswer::fail(f->second.first, f->second.second);
  auto it = table().find(method);
  if (it == table().end()) return HostAnswer::fail("METHOD_NOT_FOUND", "the host does not serve " + method);
  // The method runs with mu_ held, so it uses helpers that do not lock, such as findChain(). It is
  // always given an object; other params are replaced by an empty one.
  Json result = (this->*(it->second))(params.is_object() ? params : Json::object());
  // A null result is how a method says it has nothing to return, as chainStateGet() does for an
  // unknown chain.
  return result.is_null() ? HostAnswer::empty() : HostAnswer::ok(std::move(result));
}

std::map<std::string, HostHandler> HostModel::handlers() {
  std::map<std::string, HostHandler> out;
  // Needs the model to be owned by a shared_ptr. Each handler holds a share, so the model lives as
  // long as the handlers do.
  auto self = shared_from_this();
  for (const auto& [method, _] : table()) {
    out[method] = [self, method](const pluginbus::Envelope& req) {
      return self->call(method, req.params.value_or(Json()));
    };
  }
  return out;
}

void HostModel::fail(const std::string& method) { failWith(method, "INTERNAL", "boom " + method); }

void HostModel::failWith(const std::string& method, std::string code, std::string message) {
  std::lock_guard lk(mu_);
  // Stays in force for each later call of the method until heal(); a second script for the same
  // method replaces the first.
  failing_[method] = {std::move(code), std::move(message)};
}

void HostModel::heal(const std::string& method) {
  std::lock_guard lk(mu_);
  failing_.erase(method);
}

std::vector<HostCall> HostModel::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Json> HostModel::paramsOf(const std::string& method) const {
  std::vector<Json> out;
  // Works on the copy that calls() returns, so the lock is already released here.
  for (const auto& c : calls()) {
    if (c.method == method) out.push_back(c.params);
  }
  return out;
}

size_t HostModel::callCount(const std::string& method) const { return paramsOf(method).size(); }

void HostModel::clearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

// --- Setup and inspection ---

void HostModel::addChain(const ChainSpec& c) { append(chains_, c); }

std::string HostModel::aliasOf(const std::string& chainID) const {
  std::lock_guard lk(mu_);
  const ChainSpec* c = findChain(chainID);
  return c ? c->alias : "";
}

std::string HostModel::mainChainID() const {
  std::lock_guard lk(mu_);
  for (const auto& c : chains_) {
    if (c.isMain) return c.id;
  }
  return "";
}

void HostModel::bind(const std::string& chatID, const std::string& chainID) { bindKey(routingKey(chatID), chainID); }

void HostModel::bindKey(const std::string& key, const std::string& chainID) {
  std::lock_guard lk(mu_);
  // The chain need not exist in the model, so a test can set up a route that points to a missing
  // chain.
  routes_[key] = chainID;
}

std::optional<std::string> HostModel::boundTo(const std::string& chatID) const {
  std::lock_guard lk(mu_);
  auto it = routes_.find(routingKey(chatID));
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void HostModel::store(const std::string& ns, const std::string& key, Json value) {
  std::lock_guard lk(mu_);
  (void)storagePutUnder(ns, key, std::move(value));
}

std::optional<Json> HostModel::stored(const std::string& ns, const std::string& key) const {
  std::lock_guard lk(mu_);
  auto n = storage_.find(ns);
  if (n == storage_.end()) return std::nullopt;
  auto it = n->second.find(key);
  if (it == n->second.end()) return std::nullopt;
  return it->second.value;
}

std::vector<std::string> HostModel::keys(const std::string& ns) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (auto n = storage_.find(ns); n != storage_.end()) {
    for (const auto& [k, _] : n->second) out.push_back(k);
  }
  return out;
}

void HostModel::addSkill(pluginsdk::SkillInfo skill) { append(skills_, std::move(skill)); }

void HostModel::activate(const std::string& chainID, const std::string& skill) {
  std::lock_guard lk(mu_);
  // Not checked against the known skills or chains, unlike "skill.activate". This is how a test
  // gets an active skill that is no longer available.
  active_[chainID].insert(skill);
}

std::set<std::string> HostModel::activeSkills(const std::string& chainID) const {
  std::lock_guard lk(mu_);
  auto it = active_.find(chainID);
  return it == active_.end() ? std::set<std::string>() : it->second;
}

void HostModel::addChannel(pluginsdk::LLMChannelView channel) { append(channels_, std::move(channel)); }

void HostModel::addModel(pluginsdk::LLMModelView model) { append(models_, std::move(model)); }

void HostModel::addRoute(pluginsdk::LLMRouteView route) { append(routesLLM_, std::move(route)); }

void HostModel::addModelConfig(pluginsdk::ModelConfigInfo config) { append(modelConfigs_, std::move(config)); }

void HostModel::addAssignment(pluginsdk::ModelAssignmentInfo assignment) { append(assignments_, std::move(assignment)); }

void HostModel::setOverview(Json overview) {
  std::lock_guard lk(mu_);
  overview_ = std::move(overview);
}

void HostModel::setChannelTest(uint64_t channelID, bool ok, std::string error) {
  std::lock_guard lk(mu_);
  channelTests_[channelID] = {ok, std::move(error)};
}

void HostModel::setDiscovered(uint64_t channelID, int64_t n) {
  std::lock_guard lk(mu_);
  discovered_[channelID] = n;
}

std::optional<pluginsdk::LLMChannelView> HostModel::channel(uint64_t channelID) const {
  std::lock_guard lk(mu_);
  for (const auto& c : channels_) {
    // Returns a copy, so a test must ask again to see the effect of a later "llm.channel.update".
    if (c.id == channelID) return c;
  }
  return std::nullopt;
}

void HostModel::setEventSink(EventSink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

std::map<std::string, std::string> HostModel::subscriptions() const {
  std::lock_guard lk(mu_);
  return subscriptions_;
}

std::string HostModel::subscriptionFor(const std::string& pattern) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, p] : subscriptions_) {
    // When a pattern was subscribed more than once, the first id in map order is returned: "sub-x"
    // comes before "sub-x-2".
    if (p == pattern) return id;
  }
  return "";
}

// Collects the deliveries under the lock and sends them after releasing it, since the sink leaves
// this class and may lead to calls that need mu_.
int HostModel::publish(const std::string& type, const Json& data, const std::string& source) {
  EventSink sink;
  std::vector<std::pair<std::string, Json>> deliveries;
  {
    std::lock_guard lk(mu_);
    sink = sink_;
    // One event is built for all subscriptions, so they see the same event id and timestamp. The
    // number advances even when no subscription matches.
    Json event = {{"type", type}, {"data", data}, {"source", source},
                  {"event_id", "evt-" + std::to_string(nextEvent_++)}, {"timestamp", base::nowRFC3339()}};
    for (const auto& [id, pattern] : subscriptions_) {
      // Each matching subscription gets its own delivery: with "*" and "chain.*" subscribed,
      // "chain.updated" is sent twice and the result is 2.
      if (matches(pattern, type)) deliveries.push_back({id, event});
    }
  }
  // Without a sink nothing is delivered, so the count is 0 even if subscriptions matched.
  if (!sink) return 0;
  for (const auto& [id, event] : deliveries) sink(id, event);
  return static_cast<int>(deliveries.size());
}

std::vector<std::string> HostModel::registeredTools() const {
  std::lock_guard lk(mu_);
  return tools_;
}

// The caller must hold mu_ and use the pointer only while holding it, because it points into
// chains_.
const ChainSpec* HostModel::findChain(const std::string& chainID) const {
  for (const auto& c : chains_) {
    if (c.id == chainID) return &c;
  }
  return nullptr;
}

// --- Plugin storage (under mu_) ---

Json HostModel::storagePutUnder(const std::string& ns, const std::string& key, Json value) {
  std::string now = base::nowRFC3339();
  // Finds the entry or creates it in one step. A new one gets its names and creation time; an
  // overwrite keeps those and changes just the value and the update time. store() and
  // "plugin.storage.put" both come through here, so seeded entries look like the plugin's own.
  auto [it, fresh] = storage_[ns].try_emplace(key);
  auto& e = it->second;
  if (fresh) {
    e.ns = ns;
    e.key = key;
    e.createdAt = now;
  }
  e.value = std::move(value);
  e.updatedAt = now;
  return js(e);
}

Json HostModel::storageGet(const Json& p) {
  auto n = storage_.find(text(p, "namespace"));
  if (n != storage_.end()) {
    if (auto it = n->second.find(text(p, "key")); it != n->second.end()) {
      return {{"found", true}, {"entry", js(it->second)}};
    }
  }
  // A missing key is a normal answer with a null entry, not a failed call. The lookup uses find(),
  // so asking creates no namespace.
  return {{"found", false}, {"entry", nullptr}};
}

Json HostModel::storagePut(const Json& p) {
  return {{"entry", storagePutUnder(text(p, "namespace"), text(p, "key"), base::member(p, "value"))}};
}

Json HostModel::storageDelete(const Json& p) {
  auto n = storage_.find(text(p, "namespace"));
  // Deleting a key or namespace that is not there succeeds with "deleted" false.
  bool deleted = n != storage_.end() && n->second.erase(text(p, "key")) > 0;
  return {{"deleted", deleted}};
}

Json HostModel::storageList(const Json& p) {
  // An unknown namespace is created empty here, which gives an empty list and an empty cursor.
  const auto& ns = storage_[text(p, "namespace")];
  std::vector<std::string> all;
  for (const auto& [k, _] : ns) all.push_back(k);
  auto [chosen, next] = page(all, text(p, "cursor"), base::toInt64(base::member(p, "limit")));
  Json entries = Json::array();
  for (const auto& k : chosen) entries.push_back(js(ns.at(k)));
  return {{"entries", entries}, {"next_cursor", next}};
}

// --- Routing ---

Json HostModel::routingBind(const Json& p) {
  std::string key = text(p, "routing_key"), chain = text(p, "chain_id");
  pluginsdk::RoutingBindResult r{key, chain, true, false, std::nullopt};
  if (auto it = routes_.find(key); it != routes_.end()) {
    // For a key bound to A, binding B reports replaced with A as the previous chain. Binding A
    // again reports A as the previous chain but not as replaced.
    r.replaced = it->second != chain;
    r.previousChainID = it->second;
  }
  routes_[key] = chain;
  return js(r);
}

Json HostModel::routingResolve(const Json& p) {
  pluginsdk::RoutingResolveResult r;
  r.routingKey = text(p, "routing_key");
  auto it = routes_.find(r.routingKey);
  if (it == routes_.end()) return js(r);
  r.found = true;
  r.chainID = it->second;
  // A route to a chain the model does not know is still found and gives its chain id, but the
  // details of the chain stay at their defaults.
  if (const auto* c = findChain(it->second)) {
    if (!c->parent.empty()) r.parentChainID = c->parent;
    if (!c->purpose.empty()) r.purpose = c->purpose;
    r.status = c->status;
  }
  return js(r);
}

Json HostModel::routingUnbind(const Json& p) {
  std::string expected = text(p, "expected_chain_id");
  pluginsdk::RoutingUnbindResult r;
  r.routingKey = text(p, "routing_key");
  auto it = routes_.find(r.routingKey);
  if (it == routes_.end()) return js(r);
  r.found = true;
  r.chainID = it->second;
  // Guards against removing a newer binding: if the caller expects A but the key now leads to B,
  // the route stays and the reply carries B with the mismatch flag. An empty expected chain
  // removes the route whatever it leads to.
  if (!expected.empty() && expected != it->second) {
    r.mismatch = true;
    return js(r);
  }
  routes_.erase(it);
  r.unbound = true;
  return js(r);
}

Json HostModel::routingList(const Json& p) {
  std::vector<std::string> all;
  for (const auto& [k, _] : routes_) all.push_back(k);
  auto [chosen, next] = page(all, text(p, "cursor"), base::toInt64(base::member(p, "limit")));
  Json out = Json::array();
  for (const auto& k : chosen) out.push_back(js(pluginsdk::RoutingEntry{k, routes_.at(k)}));
  return {{"routes", out}, {"next_cursor", next}};
}

// --- Chains ---

Json HostModel::chainStateGet(const Json& p) {
  const ChainSpec* c = findChain(text(p, "chain_id"));
  // The null for an unknown chain becomes an empty answer in call().
  return c ? c->json() : Json();
}

Json HostModel::chainList(const Json& p) {
  std::string status = text(p, "status");
  Json out = Json::array();
  for (const auto& c : chains_) {
    if (status.empty() || c.status == status) out.push_back(c.json());
  }
  return {{"chains", out}};
}

Json HostModel::chainSearch(const Json& p) {
  std::string query = base::toLower(base::trimSpace(text(p, "query"))), status = text(p, "status");
  Json out = Json::array();
  for (const auto& c : chains_) {
    // The line breaks keep a query from matching across two fields: with id "ab" and alias "cd",
    // "bc" finds nothing. Both sides are in lower case, and an empty query matches each chain that
    // passes the status filter.
    std::string hay = base::toLower(c.id + "\n" + c.alias + "\n" + c.purpose);
    if ((status.empty() || c.status == status) && hay.find(query) != std::string::npos) out.push_back(c.json());
  }
  return {{"chains", out}};
}

Json HostModel::chainMainGet(const Json&) {
  for (const auto& c : chains_) {
    if (c.isMain) return c.json();
  }
  return Json();
}

Json HostModel::chainAliasSet(const Json& p) {
  std::string chain = text(p, "chain_id"), alias = base::trimSpace(text(p, "alias"));
  for (auto& c : chains_) {
    if (c.id == chain) {
      // A blank alias is trimmed to nothing and so clears the alias, after which the chain's JSON
      // leaves the member out. An unknown chain changes nothing and gets the same empty object as
      // a success.
      c.alias = alias;
      c.updatedAt = base::nowRFC3339();
    }
  }
  return Json::object();
}

// --- Skills ---

Json HostModel::skillList(const Json& p) {
  std::vector<std::string> names;
  for (const auto& s : skills_) names.push_back(s.name);
  // Skills are kept in the order they were added, but page() needs sorted keys, so the names are
  // sorted first and the chosen ones turned back into records below.
  std::sort(names.begin(), names.end());
  auto [chosen, next] = page(names, text(p, "cursor"), base::toInt64(base::member(p, "limit")));
  Json out = Json::array();
  for (const auto& n : chosen) {
    for (const auto& s : skills_) {
      if (s.name == n) out.push_back(js(s));
    }
  }
  return {{"skills", out}, {"next_cursor", next}};
}

Json HostModel::skillActiveList(const Json& p) {
  std::string chain = text(p, "chain_id");
  Json out = Json::array();
  for (const auto& name : active_[chain]) {
    // Starts as unavailable and keeps that state if no known skill has the name, so an active
    // skill that is missing from the catalogue is still listed.
    pluginsdk::ActiveSkill a{name, false, std::nullopt};
    for (const auto& s : skills_) {
      if (s.name == name) {
        a.available = true;
        a.skill = s;
      }
    }
    out.push_back(js(a));
  }
  return {{"chain_id", chain}, {"skills", out}};
}

Json HostModel::skillActivate(const Json& p) { return mutateSkills(p, true); }
Json HostModel::skillDeactivate(const Json& p) { return mutateSkills(p, false); }

Json HostModel::mutateSkills(const Json& p, bool activate) {
  std::string chain = text(p, "chain_id");
  std::vector<std::string> names = texts(p, "names");
  pluginsdk::SkillMutationResult r;
  if (!findChain(chain)) {
    // Problems are reported inside the result, so the call itself succeeds and the plugin has to
    // look at the result's error.
    r.error = "chain not found: " + chain;
    return js(r);
  }
  // All names are checked before the first change, so one unknown name leaves the active set as it
  // was. This holds for deactivation too: a name outside the known skills is refused even if it is
  // active.
  for (const auto& n : names) {
    if (std::none_of(skills_.begin(), skills_.end(), [&](const auto& s) { return s.name == n; })) {
      r.error = "unknown skill: " + n;
      return js(r);
    }
  }
  auto& set = active_[chain];
  std::string joined;
  for (const auto& n : names) {
    // Working on a set makes repeats harmless: activating an active skill or deactivating an
    // inactive one changes nothing and is still named in the output.
    activate ? (void)set.insert(n) : (void)set.erase(n);
    joined += (joined.empty() ? "" : ", ") + n;
  }
  r.success = true;
  // For the names a and b the output reads "activated: a, b".
  r.output = std::string(activate ? "activated: " : "deactivated: ") + joined;
  return js(r);
}

// --- LLM administration ---

Json HostModel::llmOverview(const Json&) {
  // An overview set by the test replaces the counted one as a whole; the two are not merged.
  if (overview_) return *overview_;
  int64_t enabled = std::count_if(channels_.begin(), channels_.end(), [](const auto& c) { return c.enabled; });
  return {{"channels", channels_.size()}, {"channels_enabled", enabled}, {"models", models_.size()}};
}

Json HostModel::llmChannelList(const Json&) { return {{"channels", list(channels_)}}; }
Json HostModel::llmModelList(const Json&) { return {{"models", list(models_)}}; }
Json HostModel::llmRouteList(const Json&) { return {{"routes", list(routesLLM_)}}; }
Json HostModel::llmModelConfigList(const Json&) { return {{"models", list(modelConfigs_)}}; }
Json HostModel::llmAssignmentList(const Json&) { return {{"assignments", list(assignments_)}}; }

// Applies the members that "llm.channel.update" carries; null members keep
// the channel's value.
Json HostModel::llmChannelUpdate(const Json& p) {
  for (auto& c : channels_) {
    if (c.id != id(p)) continue;
    for (auto [key, field] : {std::pair{"name", &c.name}, {"provider", &c.provider}, {"protocol", &c.protocol},
                              {"api_base", &c.apiBase}}) {
      // Only a string replaces the value, so an absent or null member keeps it, while an empty
      // string is taken over and clears the field.
      if (base::member(p, key).is_string()) *field = text(p, key);
    }
    if (base::member(p, "enabled").is_boolean()) c.enabled = base::member(p, "enabled").get<bool>();
    return js(c);
  }
  // An unknown id is reported as an error member of an ordinary result, not as a failed call.
  return {{"error", "channel not found"}};
}

Json HostModel::llmChannelTest(const Json& p) {
  auto it = channelTests_.find(id(p));
  // A channel passes its test unless setChannelTest() has scripted another outcome. The channel's
  // own settings, such as being disabled, play no part.
  if (it == channelTests_.end()) return {{"ok", true}, {"error", ""}};
  return {{"ok", it->second.first}, {"error", it->second.second}};
}

Json HostModel::llmChannelSync(const Json& p) {
  auto it = discovered_.find(id(p));
  // Reports the number set by setDiscovered(), or 0. No models are added, so a later
  // "llm.model.list" is unchanged.
  return {{"discovered_models", it == discovered_.end() ? 0 : it->second}};
}

Json HostModel::llmHealthReset(const Json&) {
  // Reports all models and channels as reset, but changes none of them.
  return {{"models_reset", models_.size()}, {"channels_reset", channels_.size()}};
}

// --- Subscriptions and registrations ---

// The first subscription of a pattern is "sub-<pattern>", later ones get a
// number too.
Json HostModel::subscribe(const Json& p) {
  std::string pattern = text(p, "pattern");
  std::string subID = "sub-" + pattern;
  // Takes the lowest free number: subscribing "chain.*" twice gives "sub-chain.*" and
  // "sub-chain.*-2". An id freed by unsubscribe() is given out again.
  for (int n = 2; subscriptions_.contains(subID); ++n) subID = "sub-" + pattern + "-" + std::to_string(n);
  subscriptions_[subID] = pattern;
  return {{"subscription_id", subID}};
}

Json HostModel::unsubscribe(const Json& p) {
  // An unknown id is not an error; the reply says that nothing was removed.
  bool removed = subscriptions_.erase(text(p, "subscription_id")) > 0;
  return {{"unsubscribed", removed}};
}

Json HostModel::toolRegister(const Json& p) {
  const Json& tools = base::member(p, "tools");
  if (tools.is_array()) {
    for (const auto& t : tools) {
      std::string name = text(t, "name");
      // Keeps each name once, in the order of first registration, so registering a tool again does
      // not list it twice.
      if (!name.empty() && std::find(tools_.begin(), tools_.end(), name) == tools_.end()) tools_.push_back(name);
    }
  }
  // Counts the entries sent, not the names added: registering the same tool twice in one call
  // answers 2 but stores one name.
  return {{"registered", tools.is_array() ? tools.size() : 0}};
}

Json HostModel::toolUnregister(const Json& p) {
  // Names that are not registered are passed over, and the answer is the same.
  for (const auto& n : texts(p, "names")) std::erase(tools_, n);
  return Json::object();
}

// Accepts calls that have no effect on the model. They still appear in calls(), and the empty
// object makes call() give an ok answer instead of the one for null.
Json HostModel::empty(const Json&) { return Json::object(); }

}  // namespace testsupport
