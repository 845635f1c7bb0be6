/*
 * Keeps the plugin's per-chat and per-message tables in memory: which chain produced a message,
 * the latest command response with its pending deletion, the last search and a cached chain
 * setting. Each operation locks its own table, does a short map update and returns values, not
 * references into the map. For command responses, a pending deletion's timer and its release
 * callback move together: the timer is stopped under the lock, while the release is carried out of
 * the locked block and run afterwards.
 */
#include "telegram/rooms.h"

#include <utility>

namespace telegram {

void messageRegistry::add(const std::string& key, const std::string& chainID) {
  std::unique_lock lk(msgMu);
  auto [it, inserted] = msgRegistry.insert_or_assign(key, chainID);
  // msgOrder holds the keys in first-registration order, so a trim drops the
  // oldest messages, the ones least likely to get replies.
  if (inserted) msgOrder.push_back(key);
  // Registering a known key again changes its chain but not its place in msgOrder, so it can still
  // be trimmed early. The 501st distinct key triggers a trim that drops 251 entries and leaves
  // 250, so the next trim is 251 new keys away.
  if (msgRegistry.size() > kMsgRegistryMax) trimLocked();
}

void messageRegistry::trimLocked() {
  size_t dropped = 0;
  while (msgRegistry.size() > kMsgRegistryKeep && dropped < msgOrder.size()) {
    msgRegistry.erase(msgOrder[dropped++]);
  }
  // The dropped prefix is removed in one go, so the remaining keys shift once instead of once per
  // dropped key.
  msgOrder.erase(msgOrder.begin(), msgOrder.begin() + static_cast<ptrdiff_t>(dropped));
}

std::string messageRegistry::lookup(const std::string& key) const {
  std::shared_lock lk(msgMu);
  auto it = msgRegistry.find(key);
  return it == msgRegistry.end() ? "" : it->second;
}

size_t messageRegistry::size() const {
  std::shared_lock lk(msgMu);
  return msgRegistry.size();
}

std::function<void()> chatCommandState::stopDeleteTimer() {
  if (deleteTimer) deleteTimer.stop();
  // The exchange leaves releaseTimer empty, so a second stop returns nothing and the same release
  // cannot be handed out twice.
  return std::exchange(releaseTimer, nullptr);
}

namespace {
void runRelease(const std::function<void()>& release) {
  if (release) release();
}
}  // namespace

int64_t commandStates::lastResponse(const std::string& chatID) {
  std::lock_guard lk(cmdMu);
  auto it = cmdStates.find(chatID);
  return it != cmdStates.end() && it->second ? it->second->LastResponseMessageID : 0;
}

void commandStates::recordResponse(const std::string& chatID, int64_t messageID) {
  auto state = std::make_unique<chatCommandState>();
  state->LastResponseMessageID = messageID;
  std::lock_guard lk(cmdMu);
  cmdStates[chatID] = std::move(state);
}

void commandStates::replaceDeleteTimer(const std::string& chatID, int64_t messageID, base::Timer timer,
                                       std::function<void()> release) {
  std::function<void()> previous;
  {
    std::lock_guard lk(cmdMu);
    auto& state = cmdStates[chatID];
    if (!state) {
      state = std::make_unique<chatCommandState>();
      state->LastResponseMessageID = messageID;
    }
    // Must come before the two assignments below, which would otherwise overwrite the old timer
    // and release before they were stopped and handed back.
    previous = state->stopDeleteTimer();
    state->deleteTimer = std::move(timer);
    state->releaseTimer = std::move(release);
  }
  runRelease(previous);
}

int64_t commandStates::takeResponse(const std::string& chatID) {
  std::unique_ptr<chatCommandState> state;
  std::function<void()> release;
  {
    std::lock_guard lk(cmdMu);
    auto it = cmdStates.find(chatID);
    if (it == cmdStates.end()) return 0;
    // Owning the state here keeps the id readable after the map entry is erased and the lock is
    // let go.
    state = std::move(it->second);
    cmdStates.erase(it);
    if (state) release = state->stopDeleteTimer();
  }
  runRelease(release);
  return state ? state->LastResponseMessageID : 0;
}

std::optional<int64_t> commandStates::stopDeleteTimer(const std::string& chatID) {
  std::function<void()> release;
  int64_t id = 0;
  {
    std::lock_guard lk(cmdMu);
    auto it = cmdStates.find(chatID);
    if (it == cmdStates.end() || !it->second) return std::nullopt;
    id = it->second->LastResponseMessageID;
    // Returns before the timer is touched, so a state without a positive id keeps its pending
    // deletion.
    if (id <= 0) return std::nullopt;
    release = it->second->stopDeleteTimer();
  }
  runRelease(release);
  return id;
}

void commandStates::dropIfLatest(const std::string& chatID, int64_t messageID) {
  std::lock_guard lk(cmdMu);
  auto it = cmdStates.find(chatID);
  // If response 42 has replaced 41, a late call for 41 leaves the state of 42 alone.
  if (it != cmdStates.end() && it->second && it->second->LastResponseMessageID == messageID) {
    cmdStates.erase(it);
  }
}

void commandStates::setSearch(const std::string& chatID, const std::string& query) {
  std::lock_guard lk(searchMu);
  if (query.empty()) {
    searchCache.erase(chatID);
  } else {
    searchCache[chatID] = query;
  }
}

std::string commandStates::search(const std::string& chatID) {
  std::lock_guard lk(searchMu);
  auto it = searchCache.find(chatID);
  return it == searchCache.end() ? std::string() : it->second;
}

std::optional<bool> chainSettingCache::acceptOtherChains(const std::string& chatID) {
  std::shared_lock lk(bindingMu);
  auto it = bindingStates.find(chatID);
  if (it == bindingStates.end()) return std::nullopt;
  return it->second.AcceptOtherChains;
}

bool chainSettingCache::cacheAcceptOtherChains(const std::string& chatID, bool stored) {
  std::unique_lock lk(bindingMu);
  auto [it, inserted] = bindingStates.try_emplace(chatID);
  // If storage gave false but setAcceptOtherChains stored true meanwhile, the entry exists, so
  // true stays and is returned.
  if (inserted) it->second.AcceptOtherChains = stored;
  return it->second.AcceptOtherChains;
}

void chainSettingCache::setAcceptOtherChains(const std::string& chatID, bool value) {
  std::unique_lock lk(bindingMu);
  bindingStates[chatID].AcceptOtherChains = value;
}

void typingRegistry::clear() {
  std::lock_guard lk(typingMu);
  typingStops.clear();
}

}  // namespace telegram
