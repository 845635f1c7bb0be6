/*
 * Builds a host model filled with fixed sample data, so a simulated host has the same chains,
 * skills, channels, models and chat route at each start. Small builder functions fill in the
 * fields the samples share, and demoWorld passes their results to the model and returns it as a
 * shared pointer. The records refer to each other by plain ids: child chains name the main chain
 * as parent, models name their channel, and route candidates name both. An id changed in one place
 * must be changed wherever it is repeated.
 */
#include "demo_world.h"

namespace hostsim {
namespace {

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

pluginsdk::LLMChannelView channel(uint64_t id, std::string name, std::string provider, std::string base,
                                  bool enabled, int64_t count, std::optional<std::string> state) {
  return {.id = id, .name = std::move(name), .provider = std::move(provider), .protocol = "openai",
          .apiBase = std::move(base), .enabled = enabled, .modelCount = count, .state = std::move(state)};
}

pluginsdk::LLMModelView model(uint64_t id, uint64_t channelID, std::string channelName, std::string key,
                              std::string name, std::optional<std::string> state) {
  // The key fills both modelKey and upstreamModelID, so it is copied. A move into the first field
  // would leave the second with a moved-from string.
  return {.id = id, .channelID = channelID, .channelName = std::move(channelName), .modelKey = key,
          .displayName = std::move(name), .upstreamModelID = key, .supportsTools = true, .enabled = true,
          .state = std::move(state)};
}

pluginsdk::LLMRouteCandidate candidate(int64_t position, uint64_t channelID, uint64_t modelID, std::string key) {
  return {.position = position, .targetType = "model", .channelID = channelID, .channelModelID = modelID,
          .modelKey = std::move(key), .enabled = true};
}

}  // namespace

std::shared_ptr<testsupport::HostModel> demoWorld() {
  auto m = testsupport::HostModel::make();
  const std::string main = "c7d1e2f0-main-4a5b-9c6d-0123456789ab";
  // Taken from the header constant, so code that includes the header can name this chain without
  // repeating the id.
  const std::string trip = kTripChainID;
  m->addChain({.id = main, .isMain = true, .purpose = "主对话", .nodes = 128, .updatedAt = "2026-01-05T18:30:00Z",
               .createdAt = "2026-01-02T09:00:00Z"});
  m->addChain({.id = "3f9a2b7c-rsch-4e1d-8a2b-c0ffee000001", .parent = main, .alias = "research",
               .purpose = "调研 Rust 异步运行时", .nodes = 42, .updatedAt = "2026-01-05T17:45:00Z",
               .createdAt = "2026-01-03T10:15:00Z"});
  m->addChain({.id = trip, .status = "idle", .parent = main, .purpose = "规划京都旅行", .nodes = 17,
               .updatedAt = "2026-01-04T21:10:00Z", .createdAt = "2026-01-04T08:00:00Z"});
  // Finished side chains: with them the chain list has two pages.
  for (int i = 1; i <= 9; ++i) {
    std::string n = std::to_string(i);
    // The digit goes into the id twice to keep the ids distinct: i = 3 gives
    // "a0c13e2f-done-4b5c-8d6e-c0ffee000103", 8 nodes and an update on 2025-12-03. With i = 1 the
    // update is at noon on the creation day, still after createdAt.
    m->addChain({.id = "a0c1" + n + "e2f-done-4b5c-8d6e-c0ffee00010" + n, .status = "completed", .parent = main,
                 .purpose = "归档笔记 " + n, .nodes = 5 + i, .updatedAt = "2025-12-" + std::string(i < 10 ? "0" : "") + n + "T12:00:00Z",
                 .createdAt = "2025-12-01T08:00:00Z"});
  }
  m->addSkill(skill("web-research", "Searches the web and summarises sources", "questions about current events"));
  m->addSkill(skill("code-review", "Reviews a patch for bugs and style", "a diff or a pull request is shared"));
  m->addSkill(skill("trip-planner", "Plans itineraries with times and costs", "the user plans a journey"));
  m->activate(main, "web-research");
  m->activate(trip, "trip-planner");
  // The model counts are written by hand and match the models added below: two for channel 1, one
  // for channel 2, none for the disabled channel 3.
  m->addChannel(channel(1, "primary", "openai", "https://llm.example.com/v1", true, 2, "healthy"));
  m->addChannel(channel(2, "backup", "deepseek", "https://backup.example.com/v1", true, 1, "cooldown"));
  m->addChannel(channel(3, "local", "ollama", "http://127.0.0.1:11434/v1", false, 0, std::nullopt));
  m->addModel(model(11, 1, "primary", "gpt-4o", "GPT-4o", "healthy"));
  m->addModel(model(12, 1, "primary", "gpt-4o-mini", "GPT-4o mini", "healthy"));
  m->addModel(model(21, 2, "backup", "deepseek-chat", "DeepSeek Chat", "cooldown"));
  // Position 0 is model 11 on channel 1, position 1 is model 21 on channel 2. Both pairs repeat
  // ids given to the models above.
  m->addRoute({.purpose = "chat", .enabled = true, .useStreaming = true, .maxAttempts = 3, .totalBudgetSeconds = 120,
               .candidates = {candidate(0, 1, 11, "gpt-4o"), candidate(1, 2, 21, "deepseek-chat")}});
  return m;
}

}  // namespace hostsim
