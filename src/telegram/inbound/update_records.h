// Updates kept in host storage across a stop: the updates a stop could not
// run (and, while running, those a stalled window would hold back), and the
// ids handled above the confirmed offset, so that a graceful restart runs
// every update exactly once.
//
// Namespace kUpdateRecordsNamespace. Keys "updates-<first id>" hold
// {"updates": [update, ...]} in id order, at most kRecordUpdates updates and
// about kRecordBytes each; "handled-<offset>" holds {"offset": o,
// "handled": [id, ...]}. A record of updates is deleted once all its updates
// are handled; a record of handled ids once Telegram's offset has passed
// them. A record that cannot be read stays stored and is logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "telegram/inbound/update_ledger.h"

namespace telegram {

class Plugin;

inline constexpr const char* kUpdateRecordsNamespace = "pending_updates";
inline constexpr size_t kRecordUpdates = 100;
inline constexpr size_t kRecordBytes = 1 << 20;

// Writes the open updates of the ledger (and, with `withHandled`, the
// handled ids at or above the confirmable offset) and marks what was
// written as recorded. Returns how many updates were recorded.
size_t recordOpenUpdates(Plugin& p, const base::Ctx& ctx, bool withHandled);

// One update read back from storage.
struct replayedUpdate {
  int64_t id;
  std::shared_ptr<base::Json> update;
  std::string key;
};
// Reads every record: the ledger learns the handled ids, and the updates to
// run come back in id order (already admitted to the ledger).
std::vector<replayedUpdate> readUpdateRecords(Plugin& p, const base::Ctx& ctx);

// Deletes a record on a task of its own, within a bound.
void deleteUpdateRecord(Plugin& p, const std::string& key);

}  // namespace telegram
