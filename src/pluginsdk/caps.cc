// Capability lists sent in the hello.
#include <cctype>

#include "pluginsdk/sdk.h"

namespace pluginsdk {

// The list is independent of defaultCapsWanted() and is not a subset of it: "chain.search" is
// found only here. A capability that both sets of callers need has to be added in both places.
const std::vector<std::string>& telegramCapsWanted() {
  // Built on the first call, which the language makes thread-safe for a local static. The vector
  // is deliberately reached through a pointer and not deleted, so the returned reference stays
  // valid even while other statics are being destroyed at exit.
  static const auto* caps = new std::vector<std::string>{
      "perception.emit", "perception.route", "tool.register", "tool.unregister", "chain.state.get", "chain.list",
      "chain.search", "chain.main.get", "chain.child.create", "chain.alias.set", "routing.bind", "routing.resolve",
      "routing.unbind", "routing.list", "plugin.storage.get", "plugin.storage.put", "plugin.storage.delete",
      "plugin.storage.list", "plugin.config.update", "skill.list", "skill.active.list", "skill.activate",
      "skill.deactivate", "agent.event.subscribe", "agent.event.unsubscribe", "event.subscribe",
      "event.unsubscribe", "llm.channel.list", "llm.model.list", "llm.model.config.list", "llm.route.list",
      "llm.assignment.list", "llm.assignment.set", "llm.channel.create", "llm.channel.update",
      "llm.channel.delete", "llm.channel.test", "llm.channel.sync-models", "llm.channel.stats",
      "llm.model.create", "llm.model.update", "llm.model.delete", "llm.model.probe", "llm.model.clear-cooldown",
      "llm.health", "llm.health.reset", "llm.health.events", "llm.overview", "llm.logs", "llm.dashboard",
      "llm.groups.list", "llm.groups.create", "llm.groups.update", "llm.groups.delete", "llm.route.set",
      "system.log"};
  return *caps;
}

// Adds groups that the list above lacks, among them hooks, memory, secrets, resources and
// "transmission.send". The order of the entries is the order callers see.
const std::vector<std::string>& defaultCapsWanted() {
  static const auto* caps = new std::vector<std::string>{
      "tool.register", "tool.unregister", "hook.register", "hook.unregister", "perception.emit",
      "perception.route", "transmission.send", "memory.episodic.recall", "memory.episodic.search",
      "memory.episodic.store", "memory.cognitive.search", "memory.cognitive.add", "memory.cognitive.reinforce",
      "memory.sensory.push", "memory.sensory.check", "memory.users.resolve", "memory.users.set_name",
      "memory.users.link_identity", "llm.complete", "llm.stream", "llm.model.config.list", "llm.assignment.list",
      "llm.assignment.set", "llm.channel.list", "llm.model.list", "llm.route.list", "llm.channel.create",
      "llm.channel.update", "llm.channel.delete", "llm.channel.test", "llm.channel.sync-models",
      "llm.channel.stats", "llm.model.create", "llm.model.update", "llm.model.delete", "llm.model.probe",
      "llm.model.clear-cooldown", "llm.health", "llm.health.reset", "llm.health.events", "llm.overview",
      "llm.logs", "llm.dashboard", "llm.groups.list", "llm.groups.create", "llm.groups.update",
      "llm.groups.delete", "llm.route.set", "event.publish", "event.subscribe", "event.unsubscribe",
      "agent.event.subscribe", "agent.event.unsubscribe", "system.ping", "system.log", "chain.state.get",
      "chain.nodes.list", "chain.node.append", "chain.child.create", "secret.get", "plugin.config.update",
      "plugin.storage.get", "plugin.storage.put", "plugin.storage.delete", "plugin.storage.list",
      "routing.bind", "routing.resolve", "routing.unbind", "routing.list", "chain.close", "chain.archive",
      "chain.delete", "chain.alias.set", "chain.list", "chain.main.get", "skill.list", "skill.get",
      "skill.active.list", "skill.install", "skill.delete", "skill.activate", "skill.deactivate",
      "resource.list", "resource.read"};
  return *caps;
}

// Cuts at each comma, trims the pieces and drops blank ones, so " a, ,b," gives "a" and "b". Order
// and duplicates are kept, and quotes have no special meaning. Empty text gives an empty list.
std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    // Without a further comma the piece runs to the end of the text.
    std::string piece = base::trimSpace(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    if (!piece.empty()) out.push_back(std::move(piece));
    // Tested after the push, so the last piece is kept although no comma follows it.
    if (comma == std::string_view::npos) break;
    // After a trailing comma pos equals the text's length, which substr() still accepts; it yields
    // an empty piece that is dropped.
    pos = comma + 1;
  }
  return out;
}

}  // namespace pluginsdk
