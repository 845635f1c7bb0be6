#include "telegram/inbound/update_ledger.h"

#include <algorithm>
#include <limits>

namespace telegram {

void updateLedger::setState(entry& e, state st) {
  // Queued work counts as in flight: pending entries and recorded ones that
  // a queue still holds.
  bool counts = st == state::pending || (st == state::recorded && e.counted);
  if (e.counted && !counts) --inFlight_;
  if (!e.counted && counts) ++inFlight_;
  e.counted = counts;
  e.st = st;
  if (st == state::handled || st == state::recorded) e.update.reset();
}

updateLedger::admission updateLedger::admit(int64_t id, sharedUpdate update) {
  std::lock_guard lk(mu_);
  if (id < confirmed_) return admission::below;
  auto [it, inserted] = entries_.try_emplace(id);
  entry& e = it->second;
  if (!inserted && e.st != state::unrun && e.st != state::refused) return admission::duplicate;
  e.update = std::move(update);
  setState(e, state::pending);
  next_ = std::max(next_, id == std::numeric_limits<int64_t>::max() ? id : id + 1);
  return admission::fresh;
}

bool updateLedger::admitRecorded(int64_t id, const std::string& key) {
  std::lock_guard lk(mu_);
  size_t& open = recordOpen_[key];  // the record lives until its delete is done
  auto [it, inserted] = entries_.try_emplace(id);
  entry& e = it->second;
  if (!inserted) {
    if (e.st == state::handled) {
      // Handled already: named while the record lives, not run again.
      if (e.record.empty()) e.record = key;
      return false;
    }
    if (e.record == key) {
      // Read back again (a stop and a start in one process).
      if (e.counted) return false;
      e.counted = true;
      ++inFlight_;
      return true;
    }
    if (e.counted) {
      // Already queued (from Telegram, or for another record): it runs once,
      // and for this record too when it had none.
      if (e.record.empty()) {
        e.record = key;
        ++open;
      }
      return false;
    }
    if (!e.record.empty()) {
      if (auto r = recordOpen_.find(e.record); r != recordOpen_.end() && r->second > 0) --r->second;
    }
  }
  e.update.reset();  // stored already
  e.emitting = false;
  e.record = key;
  e.counted = true;
  ++inFlight_;
  e.st = state::recorded;
  ++open;
  return true;
}

void updateLedger::admitHandled(int64_t id) {
  std::lock_guard lk(mu_);
  if (id < confirmed_) return;
  auto [it, inserted] = entries_.try_emplace(id);
  if (inserted) setState(it->second, state::handled);
}

void updateLedger::refuse(int64_t id) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(id); it != entries_.end() && it->second.st == state::pending) {
    setState(it->second, state::refused);
    it->second.update.reset();  // Telegram gives it again
  }
  changed_.notify_all();
}

bool updateLedger::keeps(int64_t id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.update != nullptr;
}

void updateLedger::unrun(int64_t id, sharedUpdate update) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  entry& e = it->second;
  e.emitting = false;
  if (e.st == state::pending) {
    if (!e.update) e.update = std::move(update);
    setState(e, state::unrun);
  } else if (e.st == state::recorded && e.counted) {
    // Still in its record: the next start runs it.
    --inFlight_;
    e.counted = false;
  }
  changed_.notify_all();
}

std::string updateLedger::handled(int64_t id) {
  std::string done;
  {
    std::lock_guard lk(mu_);
    ++progress_;
    if (auto it = entries_.find(id); it != entries_.end()) {
      entry& e = it->second;
      if (e.st != state::handled && !e.record.empty()) {
        // The record is due for deletion; it lives on until that is done.
        if (auto r = recordOpen_.find(e.record); r != recordOpen_.end() && r->second > 0 && --r->second == 0) {
          done = r->first;
        }
      }
      e.emitting = false;
      setState(e, state::handled);
      // Below the offset it is kept only while a stored record names it.
      if (id < confirmed_ && !recordLives(e)) entries_.erase(it);
    }
    // The poll task waits for an idle ledger, or for any progress only
    // when it said so: no wake-up per update otherwise.
    if (inFlight_ != 0 && progressWaiters_ == 0) return done;
  }
  changed_.notify_all();
  return done;
}

bool updateLedger::recorded(const std::vector<int64_t>& ids, const std::string& key) {
  std::lock_guard lk(mu_);
  size_t& open = recordOpen_[key];
  for (int64_t id : ids) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    entry& e = it->second;
    if (e.st == state::handled) {
      // Handled while the record was written: named while it lives.
      if (e.record.empty()) e.record = key;
      continue;
    }
    if (e.st != state::pending && e.st != state::unrun) continue;
    e.record = key;
    ++open;
    setState(e, state::recorded);
  }
  changed_.notify_all();
  return open == 0;
}

void updateLedger::recordDeleted(const std::string& key) {
  std::lock_guard lk(mu_);
  recordOpen_.erase(key);
}

bool updateLedger::recordLives(const entry& e) const { return !e.record.empty() && recordOpen_.contains(e.record); }

void updateLedger::emitting(int64_t id) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.emitting = true;
}

int64_t updateLedger::confirmable() const {
  std::lock_guard lk(mu_);
  int64_t out = std::max(next_, confirmed_);
  for (const auto& [id, e] : entries_) {
    if (id >= out) break;
    if (e.st == state::pending || e.st == state::unrun || e.st == state::refused) return std::max(id, confirmed_);
  }
  return out;
}

void updateLedger::noteHandledRecord(const std::string& key, int64_t maxID) {
  std::lock_guard lk(mu_);
  handledRecords_[key] = maxID;
}

std::vector<std::string> updateLedger::confirmed(int64_t offset) {
  std::lock_guard lk(mu_);
  std::vector<std::string> due;
  for (auto it = handledRecords_.begin(); it != handledRecords_.end();) {
    if (it->second < offset) {
      due.push_back(it->first);
      it = handledRecords_.erase(it);
    } else {
      ++it;
    }
  }
  if (offset <= confirmed_) return due;
  confirmed_ = offset;
  next_ = std::max(next_, offset);
  for (auto it = entries_.begin(); it != entries_.end() && it->first < offset;) {
    // A recorded update still to run stays: its record is deleted when it
    // is. So does a handled one whose record lives on: a stop names it.
    const entry& e = it->second;
    if (e.st == state::handled && !recordLives(e)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

int64_t updateLedger::confirmedOffset() const {
  std::lock_guard lk(mu_);
  return confirmed_;
}

updateLedger::snapshot updateLedger::forRecord(int64_t from) const {
  std::lock_guard lk(mu_);
  snapshot s;
  for (const auto& [id, e] : entries_) {
    // An update whose perception is on its way to the host counts as
    // handled: the host has it, whenever it answers.
    bool delivered = e.st == state::pending && e.emitting;
    if ((e.st == state::pending || e.st == state::unrun) && !delivered && e.update) s.open.emplace_back(id, e.update);
    if (delivered || (e.st == state::handled && (id >= from || recordLives(e)))) s.handledAbove.push_back(id);
  }
  return s;
}

size_t updateLedger::inFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

uint64_t updateLedger::progress() const {
  std::lock_guard lk(mu_);
  return progress_;
}

void updateLedger::wait(const base::Ctx& ctx, std::chrono::steady_clock::time_point until,
                        std::optional<uint64_t> progressSince) {
  std::unique_lock lk(mu_);
  if (progressSince) ++progressWaiters_;
  while (inFlight_ > 0 && !ctx->done() && (!progressSince || progress_ == *progressSince)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Short slices: the context's end is seen without a callback on it.
    changed_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
  }
  if (progressSince) --progressWaiters_;
}

}  // namespace telegram
