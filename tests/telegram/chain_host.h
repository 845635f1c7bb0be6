// ChainHost: the host's chain, routing and plugin-storage services as a small
// in-memory model, for tests of chain binding, chain commands and delivery.
// Its handlers plug into FakeHost (in-process or around the binary); any
// method named in `failing` is answered with ERROR "INTERNAL: boom <method>".
// Thread-safe: handlers run on tasks of their own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_host.h"

namespace testsupport {

// Must stay an aggregate: the tests fill it with designated initializers, which need the fields
// named in declaration order, so a constructor or a reordered field would break them.
struct ChainSpec {
  std::string id;
  std::string status = "active";
  std::string parent;  // empty: no parent
  bool isMain = false;
  std::string alias, purpose;
  int64_t nodes = 0;
  std::string updatedAt, createdAt;

  base::Json json() const {
    // These six keys are written for each chain, while the optional fields below are left out when
    // empty. A spec with only an id therefore yields no "parent_chain_id" or "alias" key at all,
    // which a reader must treat as absent and not as "".
    base::Json j = {{"id", id}, {"is_main", isMain}, {"status", status}, {"node_count", nodes},
                    {"last_sequence", 0}, {"next_sequence", 0}};
    if (!parent.empty()) j["parent_chain_id"] = parent;
    if (!alias.empty()) j["alias"] = alias;
    if (!purpose.empty()) j["purpose"] = purpose;
    if (!createdAt.empty()) j["created_at"] = createdAt;
    if (!updatedAt.empty()) j["updated_at"] = updatedAt;
    return j;
  }
};

// One mutex guards all the state. Tests prepare and inspect it through the public methods while
// the handlers change it from other threads, so a binding made by the plugin shows up in boundTo()
// and a stored value in stored().
class ChainHost : public std::enable_shared_from_this<ChainHost> {
 public:
  // The constructor is private so that each instance is owned by a shared_ptr; handlers() calls
  // shared_from_this(), which throws without such an owner. make_shared could not reach the
  // private constructor, hence the plain new.
  static std::shared_ptr<ChainHost> make() { return std::shared_ptr<ChainHost>(new ChainHost()); }

  void addChain(const ChainSpec& c) {
    std::lock_guard lk(mu_);
    // Appends without looking for a duplicate id. The order of these calls is the order in which
    // "chain.list" and "chain.search" answer, and lookups by id return the first match.
    chains_.push_back(c);
  }
  void bind(const std::string& chatID, const std::string& chainID) {
    std::lock_guard lk(mu_);
    // The prefix builds the same key that "routing.bind" receives as `routing_key`. Chat "-42" is
    // kept under "telegram:chat:-42", and boundTo() finds a plugin's binding only if the plugin
    // sent exactly that form.
    bindings_["telegram:chat:" + chatID] = chainID;
  }
  std::optional<std::string> boundTo(const std::string& chatID) const {
    std::lock_guard lk(mu_);
    auto it = bindings_.find("telegram:chat:" + chatID);
    if (it == bindings_.end()) return std::nullopt;
    return it->second;
  }
  void store(const std::string& ns, const std::string& key, base::Json value) {
    std::lock_guard lk(mu_);
    // Replaces an earlier value under the same namespace and key.
    storage_[ns + "/" + key] = std::move(value);
  }
  std::optional<base::Json> stored(const std::string& ns, const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = storage_.find(ns + "/" + key);
    if (it == storage_.end()) return std::nullopt;
    return it->second;
  }
  void fail(const std::string& method) {
    std::lock_guard lk(mu_);
    // Handlers look this set up on each request, so a test may call this after handlers() was
    // taken and let a method fail halfway through. Nothing removes an entry again.
    failing_.insert(method);
  }
  // A chain's alias as set through "chain.alias.set".
  std::string aliasOf(const std::string& chainID) const {
    std::lock_guard lk(mu_);
    for (const auto& c : chains_) {
      if (c.id == chainID) return c.alias;
    }
    // An unknown chain and a chain without an alias both give "", so a test cannot tell them apart
    // here.
    return "";
  }

  // Handlers for the chain, routing and storage methods.
  std::map<std::string, HostHandler> handlers() {
    std::map<std::string, HostHandler> out;
    // Each handler holds a copy of this pointer and so keeps the model alive for as long as the
    // host keeps the handler.
    auto self = shared_from_this();
    auto add = [&](const std::string& method, std::function<base::Json(const base::Json& params)> fn) {
      // `self`, `method` and `fn` are captured by value because the handler outlives this call;
      // only `add` itself may refer to the local map.
      out[method] = [self, method, fn](const pluginbus::Envelope& req) {
        // The check comes before `fn`, so a failing method leaves the state as it was: a failed
        // "routing.bind" binds nothing. failing() releases the mutex before it returns, which lets
        // `fn` lock it again.
        if (self->failing(method)) return HostAnswer::fail("INTERNAL", "boom " + method);
        // A request without params is treated as one with an empty object, so the handlers can
        // look up members without a check of their own.
        return HostAnswer::ok(fn(req.params.value_or(base::Json::object())));
      };
    };
    // An empty query matches each chain, which lets the list and the search share one loop.
    add("chain.list", [self](const base::Json&) { return base::Json{{"chains", self->chainList("")}}; });
    add("chain.search", [self](const base::Json& p) {
      return base::Json{{"chains", self->chainList(base::toString(base::member(p, "query")))}};
    });
    add("chain.main.get", [self](const base::Json&) { return self->mainChain(); });
    add("chain.state.get", [self](const base::Json& p) {
      return self->chainByID(base::toString(base::member(p, "chain_id")));
    });
    // An unknown chain id changes nothing and is still answered with an empty object, not with an
    // error.
    add("chain.alias.set", [self](const base::Json& p) {
      self->setAlias(base::toString(base::member(p, "chain_id")), base::toString(base::member(p, "alias")));
      return base::Json::object();
    });
    add("routing.resolve", [self](const base::Json& p) {
      std::string key = base::toString(base::member(p, "routing_key"));
      // The mutex is not recursive. Handlers that lock it themselves must not call boundTo(),
      // stored() or the other locking methods while they hold it.
      std::lock_guard lk(self->mu_);
      auto it = self->bindings_.find(key);
      if (it == self->bindings_.end()) return base::Json{{"routing_key", key}, {"found", false}};
      return base::Json{{"routing_key", key}, {"chain_id", it->second}, {"found", true}};
    });
    add("routing.bind", [self](const base::Json& p) {
      std::string key = base::toString(base::member(p, "routing_key"));
      std::string chain = base::toString(base::member(p, "chain_id"));
      std::lock_guard lk(self->mu_);
      self->bindings_[key] = chain;
      return base::Json{{"routing_key", key}, {"chain_id", chain}, {"bound", true}, {"replaced", false}};
    });
    add("routing.unbind", [self](const base::Json& p) {
      std::string key = base::toString(base::member(p, "routing_key"));
      std::lock_guard lk(self->mu_);
      // erase() gives the number of removed entries. Unbinding a key that has no binding is a
      // normal answer with both flags false.
      bool found = self->bindings_.erase(key) > 0;
      return base::Json{{"routing_key", key}, {"found", found}, {"unbound", found}};
    });
    add("plugin.storage.get", [self](const base::Json& p) {
      std::string ns = base::toString(base::member(p, "namespace")), key = base::toString(base::member(p, "key"));
      // stored() takes the lock and returns a copy, so this handler must not hold the lock and can
      // build its answer without it.
      auto v = self->stored(ns, key);
      if (!v) return base::Json{{"found", false}, {"entry", nullptr}};
      return base::Json{{"found", true}, {"entry", entry(ns, key, *v)}};
    });
    add("plugin.storage.put", [self](const base::Json& p) {
      std::string ns = base::toString(base::member(p, "namespace")), key = base::toString(base::member(p, "key"));
      self->store(ns, key, base::member(p, "value"));
      return base::Json{{"entry", entry(ns, key, base::member(p, "value"))}};
    });
    return out;
  }

 private:
  ChainHost() = default;

  // The model keeps no times, so both timestamps are empty strings; the keys are there to give the
  // entry its full shape.
  static base::Json entry(const std::string& ns, const std::string& key, const base::Json& value) {
    return {{"namespace", ns}, {"key", key}, {"value", value}, {"created_at", ""}, {"updated_at", ""}};
  }

  bool failing(const std::string& method) const {
    std::lock_guard lk(mu_);
    return failing_.count(method) > 0;
  }

  // Every chain, or those whose id, alias or purpose contains `query`.
  base::Json chainList(const std::string& query) const {
    std::lock_guard lk(mu_);
    base::Json list = base::Json::array();
    for (const auto& c : chains_) {
      // A plain substring match that minds case: "alpha" finds the purpose "alpha work", "Alpha"
      // does not.
      bool hit = query.empty() || c.id.find(query) != std::string::npos ||
                 c.alias.find(query) != std::string::npos || c.purpose.find(query) != std::string::npos;
      if (hit) list.push_back(c.json());
    }
    return list;
  }

  base::Json mainChain() const {
    std::lock_guard lk(mu_);
    for (const auto& c : chains_) {
      // The first chain flagged as main wins; addChain() does not stop a test from adding a second
      // one.
      if (c.isMain) return c.json();
    }
    return nullptr;  // no result: an empty chain
  }

  base::Json chainByID(const std::string& id) const {
    std::lock_guard lk(mu_);
    for (const auto& c : chains_) {
      if (c.id == id) return c.json();
    }
    return nullptr;
  }

  void setAlias(const std::string& id, const std::string& alias) {
    std::lock_guard lk(mu_);
    for (auto& c : chains_) {
      // There is no early exit, so chains that share the id all get the alias.
      if (c.id == id) c.alias = alias;
    }
  }

  // Mutable so that the const getters can lock it too. It guards the four containers below.
  mutable std::mutex mu_;
  // A vector and not a map, because the answers have to keep the order of insertion.
  std::vector<ChainSpec> chains_;
  // Full routing key to chain id.
  std::map<std::string, std::string> bindings_;
  // Values by "<namespace>/<key>".
  std::map<std::string, base::Json> storage_;
  std::set<std::string> failing_;
};

}  // namespace testsupport
