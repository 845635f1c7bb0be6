// The ledger of fetched updates: what the poll task has taken from Telegram
// and what became of it, and from that the offset that may be confirmed.
//
// Telegram forgets an update once a getUpdates names a higher offset, so the
// offset moves only past updates that are handled (their perception answered,
// their command or press finished, or dropped by a filter) or recorded in
// host storage (update_records.h), where the next process finds them. An
// update still queued, running, refused by a full queue or left unrun by a
// stop holds the offset: Telegram gives it again, and the ledger tells the
// poll task that it already has it.
//
// Every update the ledger holds is at or above the confirmed offset, or
// recorded and not yet handled. Pending, unrun and refused entries keep the
// update (shared with its queue job) so that a stop can record it.
//
// Thread-safety: `mu_` guards everything; it is a leaf lock, never held
// across a call out. Waiters are woken on every change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace telegram {

using sharedUpdate = std::shared_ptr<const base::Json>;

class updateLedger {
 public:
  enum class state {
    pending,   // queued or running
    unrun,     // not run before a stop; kept for the stop's record
    refused,   // a full queue turned it away: Telegram gives it again
    recorded,  // in host storage, not yet handled
    handled,
  };

  enum class admission { fresh, duplicate, below };

  // A fetched update. `fresh`: now pending (also when it was unrun or
  // refused before); `duplicate`: already queued, recorded or handled;
  // `below`: under the confirmed offset (Telegram should not give it).
  admission admit(int64_t id, sharedUpdate update);
  // A recorded update (read back from storage, record `key`): queued under
  // that record unless the ledger has it already. True when it is to run.
  bool admitRecorded(int64_t id, const std::string& key);
  // Ids handled before a restart: when Telegram gives them again they are
  // duplicates.
  void admitHandled(int64_t id);

  void refuse(int64_t id);
  // Not run before a stop; `update` is kept for the record when the ledger
  // had no copy.
  void unrun(int64_t id, sharedUpdate update = nullptr);
  // True while the ledger holds a copy of the update.
  bool keeps(int64_t id) const;
  // The update is over. Returns the key of its record when that record has
  // nothing left to handle (the caller deletes it), else "".
  std::string handled(int64_t id);
  // The updates were written to storage under `key`. True when all of them
  // were handled meanwhile (the caller deletes the record).
  bool recorded(const std::vector<int64_t>& ids, const std::string& key);
  // The record's delete is done: the ids it named may go.
  void recordDeleted(const std::string& key);
  // The update's perception is being written to the host: a stop counts it
  // as handled (an unrun() undoes it when it was not written).
  void emitting(int64_t id);

  // The offset that may be sent to Telegram: the lowest update that is
  // neither handled nor recorded, else one past the highest fetched one.
  int64_t confirmable() const;
  // Telegram accepted a getUpdates with `offset`: entries below it go
  // (except recorded ones not yet handled). Never lowers the offset.
  // Returns the records of handled ids that are no longer needed.
  std::vector<std::string> confirmed(int64_t offset);
  // A record of handled ids up to `maxID`, needed until the offset passes it.
  void noteHandledRecord(const std::string& key, int64_t maxID);
  int64_t confirmedOffset() const;

  // Updates neither handled nor recorded, in id order, with what a record
  // needs; and the handled ids at or above `from` or in a record that is
  // still stored.
  struct snapshot {
    std::vector<std::pair<int64_t, sharedUpdate>> open;
    std::vector<int64_t> handledAbove;
  };
  snapshot forRecord(int64_t from) const;

  // Pending updates (queued or running, recorded or not).
  size_t inFlight() const;
  // A counter bumped on every handled update.
  uint64_t progress() const;
  // Waits until nothing is in flight, or (with `progressSince`) an update is
  // handled after that count, or `until` passes or `ctx` ends.
  void wait(const base::Ctx& ctx, std::chrono::steady_clock::time_point until,
            std::optional<uint64_t> progressSince);

 private:
  struct entry {
    state st = state::pending;
    sharedUpdate update;  // kept until handled or recorded
    std::string record;   // the record it came from or went to
    bool counted = false; // counted in inFlight_
    bool emitting = false;  // its perception went to the host
  };
  void setState(entry& e, state st);
  bool recordLives(const entry& e) const;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, entry> entries_;
  // Stored records, until their delete is done -> updates not yet handled.
  std::map<std::string, size_t> recordOpen_;
  std::map<std::string, int64_t> handledRecords_;  // record key -> highest id it names
  int64_t confirmed_ = 0;
  int64_t next_ = 0;  // one past the highest update fetched from Telegram
  size_t inFlight_ = 0;
  uint64_t progress_ = 0;
  size_t progressWaiters_ = 0;  // waiters woken by any progress
};

}  // namespace telegram
