#include "telegram/inbound/update_records.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/task.h"
#include "pluginbus/conn.h"
#include "pluginsdk/services.h"
#include "telegram/plugin.h"

namespace telegram {
namespace {

using base::Json;

constexpr int64_t kListPage = 100;
// Pages read at a start at most (a bound on what a broken listing costs).
constexpr int kMaxListPages = 100;
constexpr std::chrono::seconds kDeleteDeadline{10};
constexpr std::chrono::milliseconds kHandledRecordDeadline{300};

// Ids padded to 20 digits, so that keys sort as their ids do.
std::string keyFor(const char* prefix, int64_t id) {
  std::string digits = std::to_string(id < 0 ? 0 : id);
  return std::string(prefix) + std::string(digits.size() < 20 ? 20 - digits.size() : 0, '0') + digits;
}

// Writes a record and waits for the host's word. `inputEnded` tells that
// the host can no longer answer (its word cannot come).
bool put(Plugin& p, const base::Ctx& ctx, const std::string& key, const Json& value, bool* inputEnded = nullptr) {
  auto r = pluginsdk::PutPluginStorage(*p.sdk, ctx, kUpdateRecordsNamespace, key, base::OJson(value));
  if (!r) {
    if (inputEnded && base::is(r.error(), pluginbus::ErrConnClosed())) *inputEnded = true;
    p.snapshot().log.warn("telegram.update_record_failed", {{"key", key}, {"error", r.error()}});
    return false;
  }
  return true;
}

// Reads one stored record into `out`; false when it is unusable.
bool readRecord(Plugin& p, const pluginsdk::PluginStorageEntry& entry, std::vector<replayedUpdate>& out) {
  const Json& v = entry.value;
  if (!v.is_object()) return false;
  if (const Json& handled = base::member(v, "handled"); handled.is_array()) {
    int64_t maxID = INT64_MIN;
    for (const Json& id : handled) {
      int64_t n = base::toInt(id, INT64_MIN);
      if (n == INT64_MIN) continue;
      p.ledger->admitHandled(n);
      maxID = std::max(maxID, n);
    }
    p.ledger->noteHandledRecord(entry.key, maxID);
    return true;
  }
  const Json& updates = base::member(v, "updates");
  if (!updates.is_array()) return false;
  for (const Json& u : updates) {
    if (!u.is_object()) continue;
    int64_t id = base::toInt(base::member(u, "update_id"), INT64_MIN);
    if (id == INT64_MIN) continue;
    out.push_back({id, std::make_shared<Json>(u), entry.key});
  }
  return true;
}

}  // namespace

size_t recordOpenUpdates(Plugin& p, const base::Ctx& ctx, bool withHandled) {
  if (!p.sdk) return 0;
  int64_t from = p.ledger->confirmable();
  updateLedger::snapshot s = p.ledger->forRecord(from);
  size_t count = 0;
  bool inputEnded = false;
  for (size_t i = 0; i < s.open.size() && !ctx->done();) {
    Json updates = Json::array();
    std::vector<int64_t> ids;
    size_t bytes = 0;
    std::string key = keyFor("updates-", s.open[i].first);
    for (; i < s.open.size() && ids.size() < kRecordUpdates; ++i) {
      size_t size = base::dumpJSON(*s.open[i].second).size();
      if (!ids.empty() && bytes + size > kRecordBytes) break;
      bytes += size;
      updates.push_back(*s.open[i].second);
      ids.push_back(s.open[i].first);
    }
    Json value = Json::object();
    value["updates"] = std::move(updates);
    if (!put(p, ctx, key, value, &inputEnded)) break;
    // Handled while it was written: the record goes at once.
    if (p.ledger->recorded(ids, key)) deleteUpdateRecord(p, key);
    count += ids.size();
  }
  if (withHandled) {
    // Read again: what was handled while the updates were written counts,
    // and what was just recorded may let the offset move further.
    int64_t offset = p.ledger->confirmable();
    updateLedger::snapshot after = p.ledger->forRecord(std::min(from, offset));
    if (after.handledAbove.empty()) return count;
    Json handled = Json::array();
    for (int64_t id : after.handledAbove) handled.push_back(id);
    Json value = {{"offset", offset}, {"handled", handled}};
    std::string key = keyFor("handled-", offset);
    // Updates are recorded only on the host's word (else they stay at
    // Telegram); handled ids may be written blind when the input ended,
    // since a lost one only repeats them.
    auto conn = p.sdk->connection();
    bool ended = inputEnded || (conn && conn->closed());
    if (!ended) {
      // Its own short bound: the updates' writes may have used theirs up.
      base::Ctx handledCtx = base::Context::withTimeout(base::Context::background(), kHandledRecordDeadline);
      (void)put(p, handledCtx, key, value, &ended);
      handledCtx->cancel();
    }
    if (ended) {
      if (auto err = pluginsdk::NotifyPutPluginStorage(*p.sdk, kUpdateRecordsNamespace, key, base::OJson(value))) {
        p.snapshot().log.warn("telegram.update_record_failed", {{"key", key}, {"error", err}});
      }
    }
  }
  return count;
}

std::vector<replayedUpdate> readUpdateRecords(Plugin& p, const base::Ctx& ctx) {
  std::vector<replayedUpdate> found;
  if (!p.sdk) return found;
  std::string cursor;
  for (int page = 0; page < kMaxListPages; ++page) {
    auto r = pluginsdk::ListPluginStorage(*p.sdk, ctx, kUpdateRecordsNamespace, cursor, kListPage);
    // A storage that fails at first is asked again within the bound: the
    // stored updates must run before the chats' newer ones.
    for (auto pause = std::chrono::milliseconds(250); !r && !ctx->done() && !ctx->waitFor(pause); pause *= 2) {
      r = pluginsdk::ListPluginStorage(*p.sdk, ctx, kUpdateRecordsNamespace, cursor, kListPage);
    }
    if (!r) {
      p.snapshot().log.warn("telegram.update_records_unread", {{"error", r.error()}});
      break;
    }
    for (const auto& entry : r->items) {
      if (!readRecord(p, entry, found)) {
        p.snapshot().log.warn("telegram.update_record_unusable", {{"key", entry.key}});
      }
    }
    if (r->nextCursor.empty() || r->nextCursor == cursor) break;
    cursor = r->nextCursor;
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<replayedUpdate> out;
  std::set<std::string> keys, live;
  for (auto& u : found) {
    keys.insert(u.key);
    if (!out.empty() && out.back().id == u.id) continue;
    if (!p.ledger->admitRecorded(u.id, u.key)) continue;
    live.insert(u.key);
    out.push_back(std::move(u));
  }
  // A record whose updates were all handled already (a crash before its
  // delete) goes now.
  for (const auto& key : keys) {
    if (!live.contains(key)) deleteUpdateRecord(p, key);
  }
  return out;
}

void deleteUpdateRecord(Plugin& p, const std::string& key) {
  if (!p.sdk || key.empty()) return;
  auto sdk = p.sdk;
  auto ledger = p.ledger;
  base::Logger log = p.snapshot().log;
  auto run = [sdk, ledger, key, log] {
    base::Ctx ctx = base::Context::withTimeout(base::Context::background(), kDeleteDeadline);
    auto r = pluginsdk::DeletePluginStorage(*sdk, ctx, kUpdateRecordsNamespace, key);
    ctx->cancel();
    // Until its delete is done a stop still names the record's handled ids.
    if (r) {
      ledger->recordDeleted(key);
    } else {
      log.warn("telegram.update_record_delete_failed", {{"key", key}, {"error", r.error()}});
    }
  };
  if (base::spawn(run)) run();
}

}  // namespace telegram
