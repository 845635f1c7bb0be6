/*
 * Puts a 👀 reaction on a message passed to markPerceived and takes it off when
 * clearStatusReactions is called for the chat, when the table pushes the mark out, or when a timer
 * finds it past its age. The table only remembers which marks are set; sendReaction makes the
 * actual change through the chat's action lane in the outbox. Table and timer share one state
 * guarded by its mu: each path changes the table under that lock, releases it, and then sends.
 * Failures come back through reactionFailed, which corrects the table.
 */
#include "telegram/outbound/status_reactions.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "telegram/outbound/async_call.h"
#include "telegram/outbound/outbox.h"
#include "telegram/plugin.h"

namespace telegram {

// Returns true only when the mark is new, and the caller then sends the reaction. Marks pushed out
// to make room are appended to `evicted`; they are no longer in the table, so the caller has to
// clear them.
bool statusMarkTable::add(const std::string& chatID, int64_t messageID, Clock::time_point at,
                          std::vector<mark>* evicted) {
  if (refused_.contains(chatID)) return false;
  auto it = chats_.find(chatID);
  if (it == chats_.end()) {
    // The front of recency_ is the chat marked longest ago, and it gives up its place with all its
    // marks. The empty check keeps front() from being called on an empty list.
    if (chats_.size() >= chatsMax_ && !recency_.empty()) {
      auto least = chats_.find(recency_.front());
      for (const auto& m : least->second.marks) {
        if (evicted) evicted->push_back({least->first, m.first});
      }
      erase(least);
    }
    recency_.push_back(chatID);
    it = chats_.emplace(chatID, chatMarks{{}, std::prev(recency_.end())}).first;
  } else {
    auto& marks = it->second.marks;
    // A repeated message leaves both its time and the chat's place in recency_ as they were, so
    // repeats cannot postpone the expiry.
    if (std::any_of(marks.begin(), marks.end(), [&](const auto& m) { return m.first == messageID; })) return false;
    // splice moves the list node itself, so the iterator stored in the chat's entry stays valid.
    recency_.splice(recency_.end(), recency_, it->second.recency);
  }
  auto& marks = it->second.marks;
  marks.emplace_back(messageID, at);
  // Oldest go first: with kept_ at 2 and marks 7 and 8, adding 9 pushes out 7.
  while (marks.size() > kept_) {
    if (evicted) evicted->push_back({chatID, marks.front().first});
    marks.pop_front();
  }
  return true;
}

std::vector<int64_t> statusMarkTable::take(const std::string& chatID) {
  std::vector<int64_t> out;
  auto it = chats_.find(chatID);
  if (it == chats_.end()) return out;
  // The latest ones; older marks wait for their age.
  auto& marks = it->second.marks;
  // With perChat_ at 3 and five marks, from is 2: the last three are returned and removed, and the
  // first two stay for the expiry pass.
  size_t from = marks.size() > perChat_ ? marks.size() - perChat_ : 0;
  for (size_t i = from; i < marks.size(); ++i) out.push_back(marks[i].first);
  marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(from), marks.end());
  if (marks.empty()) erase(it);
  return out;
}

void statusMarkTable::drop(const std::string& chatID, int64_t messageID) {
  auto it = chats_.find(chatID);
  if (it == chats_.end()) return;
  auto& marks = it->second.marks;
  std::erase_if(marks, [&](const auto& m) { return m.first == messageID; });
  if (marks.empty()) erase(it);
}

std::vector<statusMarkTable::mark> statusMarkTable::takeMadeBy(Clock::time_point cutoff) {
  std::vector<mark> out;
  for (auto it = chats_.begin(); it != chats_.end();) {
    auto& marks = it->second.marks;
    // Marks are appended with a clock read under the lock, so each chat's deque is in time order
    // and the scan can stop at the first mark younger than the cutoff.
    while (!marks.empty() && marks.front().second <= cutoff) {
      out.push_back({it->first, marks.front().first});
      marks.pop_front();
    }
    // The successor is fetched first because erase invalidates `it`.
    auto next = std::next(it);
    if (marks.empty()) erase(it);
    it = next;
  }
  return out;
}

std::optional<statusMarkTable::Clock::time_point> statusMarkTable::oldest() const {
  std::optional<std::chrono::steady_clock::time_point> out;
  for (const auto& [chat, c] : chats_) {
    if (!c.marks.empty() && (!out || c.marks.front().second < *out)) out = c.marks.front().second;
  }
  return out;
}

// True only the first time, which keeps the caller's warning to one per refusal. The refused set
// is bounded by chatsMax_ too: past that the earliest refusal is forgotten, and that chat may be
// tried again. The chat's remaining marks are dropped without being sent anywhere.
bool statusMarkTable::refuse(const std::string& chatID) {
  if (!refused_.insert(chatID).second) return false;
  refusedOrder_.push_back(chatID);
  if (refusedOrder_.size() > chatsMax_) {
    refused_.erase(refusedOrder_.front());
    refusedOrder_.pop_front();
  }
  if (auto it = chats_.find(chatID); it != chats_.end()) erase(it);
  return true;
}

void statusMarkTable::erase(std::map<std::string, chatMarks>::iterator it) {
  // Must come first: the recency iterator lives in the map entry that the next line destroys.
  recency_.erase(it->second.recency);
  chats_.erase(it);
}

namespace {

std::atomic<int64_t> testExpiryMs{0};

std::chrono::milliseconds expiryFromEnv() {
  // The environment is read once per process; an unset, non-numeric or non-positive value gives
  // kStatusMarkExpiry.
  static const std::chrono::milliseconds expiry = [] {
    const char* v = std::getenv("TELEGRAM_TEST_STATUS_REACTION_EXPIRY_MS");
    int64_t ms = v ? std::atoll(v) : 0;
    return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(kStatusMarkExpiry);
  }();
  return expiry;
}

// Marks due together are taken off in one pass: a pass runs up to this long
// after the oldest mark's expiry (a twentieth of it, at most a second).
std::chrono::milliseconds expirySlack() {
  // An expiry of 10 s gives 500 ms of slack; one of 60 s would give 3 s and is cut to 1 s.
  return std::min<std::chrono::milliseconds>(statusReactionExpiry() / 20, std::chrono::seconds(1));
}

// A 400 about one message (it is gone, or its id is wrong) says nothing
// about the chat's reactions.
bool aboutOneMessage(const base::Error& err) {
  const std::string& m = err.message();
  for (const char* word : {"message to react not found", "MESSAGE_ID_INVALID", "message not found"}) {
    if (m.find(word) != std::string::npos) return true;
  }
  return false;
}

bool refusesReactions(const base::Error& err) {
  return err.message().starts_with("telegram api error 400:") && !aboutOneMessage(err);
}

void reactionFailed(Plugin& p, const std::string& chatID, int64_t messageID, bool set, const base::Error& err) {
  auto& s = *p.reactions;
  if (refusesReactions(err)) {
    bool first = false;
    {
      std::lock_guard lk(s.mu);
      first = s.table.refuse(chatID);
    }
    if (first) p.snapshot().log.warn("telegram.status_reaction_refused", {{"chat_id", chatID}, {"error", err}});
    return;
  }
  // A mark that did not go needs no clearing (nor another try).
  if (set) {
    // The mark was recorded before its call went out, so a failed set has to be undone here. A
    // failed clear needs nothing, since its mark left the table before the call.
    std::lock_guard lk(s.mu);
    s.table.drop(chatID, messageID);
  }
}

// Queues one setMessageReaction in the chat's action lane: 👀 when `set`,
// none otherwise.
void sendReaction(Plugin& p, botAPI api, const std::string& chatID, int64_t messageID, bool set) {
  OutboxPtr outbox = std::exchange(api.outbox, nullptr);  // a queued call must not keep its outbox alive
  if (!outbox || !api.client) return;
  base::Json reaction = set ? base::Json::array({{{"type", "emoji"}, {"emoji", "👀"}}}) : base::Json::array();
  base::Json payload = {{"chat_id", chatID}, {"message_id", messageID}, {"reaction", std::move(reaction)}};
  // Bounds the wait for the turn and the transfer together; the transfer's own deadline is derived
  // from it and can only be shorter.
  auto wait = base::Context::withTimeout(base::Context::background(), kStatusCallWait);
  auto start = [wait, api = std::move(api), payload = std::move(payload)](std::function<void(base::Error)> finish) {
    auto transfer = base::Context::withTimeout(wait, laneDeadline(Lane::kAction));
    callTelegramAsync(transfer, api, "setMessageReaction", payload,
                      [transfer, finish = std::move(finish)](base::Result<base::Json> r) {
                        transfer->cancel();
                        finish(r ? base::Error() : r.error());
                      });
  };
  // Holds the plugin weakly, so a queued reaction does not keep it alive; if it is gone, the
  // outcome is dropped.
  auto done = [weak = p.weak_from_this(), wait, chatID, messageID, set](base::Error err) {
    wait->cancel();
    auto self = weak.lock();
    if (err && self) reactionFailed(*self, chatID, messageID, set, err);
  };
  outbox->submit(OutboxCall{wait, Lane::kAction, chatID, /*retryFlood*/ false, /*costsChat*/ false,
                            /*startInline*/ true, std::move(start), std::move(done)});
}

void expireMarks(const std::weak_ptr<Plugin>& weak);

// Sets the expiry pass for `at` unless one comes by then. Under mu.
void armExpiryLocked(const std::weak_ptr<Plugin>& weak, statusReactions& s,
                     std::chrono::steady_clock::time_point at) {
  // An earlier pass rearms itself for what is left. With a 10 s expiry and 0.5 s slack, a mark at
  // 0 s arms 10.5 s; one at 4 s asks for 14.5 s and returns here, and the pass at 10.5 s then sets
  // 14.5 s.
  if (s.armedAt <= at) return;
  s.expiry.stop();
  s.armedAt = at;
  auto delay = std::max(at - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  s.expiry = base::afterFunc(delay, [weak] { expireMarks(weak); });
}

// The timer's pass: takes off the marks past their age and sets the timer
// for the oldest one left.
void expireMarks(const std::weak_ptr<Plugin>& weak) {
  auto p = weak.lock();
  if (!p) return;
  auto& s = *p->reactions;
  std::vector<statusMarkTable::mark> due;
  {
    std::lock_guard lk(s.mu);
    // The timer has fired, so nothing is armed; with the old time left in place, armExpiryLocked
    // would take it for a pass still to come and return early.
    s.armedAt = std::chrono::steady_clock::time_point::max();
    due = s.table.takeMadeBy(std::chrono::steady_clock::now() - statusReactionExpiry());
    if (auto oldest = s.table.oldest()) armExpiryLocked(weak, s, *oldest + statusReactionExpiry() + expirySlack());
  }
  if (due.empty()) return;
  apiSnapshot snap = p->snapshot();
  if (!snap.cfg.statusReactions) return;  // switched off meanwhile: forgotten
  // Sent after the lock is released, because a call can end on this very thread and reactionFailed
  // takes the same mutex.
  for (const auto& m : due) sendReaction(*p, snap.api, m.chatID, m.messageID, false);
}

}  // namespace

perceivedMessage perceivedMessageOf(const base::Json& record) {
  return {base::stringMember(record, "chat_id"),
          base::toInt64(base::member(base::member(record, "raw_data"), "message_id"))};
}

void markPerceived(Plugin& p, const perceivedMessage& m) {
  if (m.chatID.empty() || m.messageID <= 0 || !p.reactions) return;
  {
    // Every emission passes here: the switch is read before a snapshot is
    // copied.
    std::lock_guard lk(p.mu);
    if (!p.cfg.statusReactions) return;
  }
  apiSnapshot snap = p.snapshot();
  if (!snap.cfg.statusReactions || !snap.api.ready()) return;
  auto& s = *p.reactions;
  std::vector<statusMarkTable::mark> evicted;
  {
    std::lock_guard lk(s.mu);
    auto now = std::chrono::steady_clock::now();
    // Recorded before sending, so that a failure finds the mark to drop; a duplicate or a chat
    // that refuses reactions ends here without a call.
    if (!s.table.add(m.chatID, m.messageID, now, &evicted)) return;
    armExpiryLocked(p.weak_from_this(), s, now + statusReactionExpiry() + expirySlack());
  }
  // Marks pushed out of the table come off now: nothing would take them
  // off later.
  for (const auto& e : evicted) sendReaction(p, snap.api, e.chatID, e.messageID, false);
  sendReaction(p, std::move(snap.api), m.chatID, m.messageID, true);
}

void clearStatusReactions(Plugin& p, const std::string& chatID) {
  if (!p.reactions) return;
  std::vector<int64_t> marked;
  {
    std::lock_guard lk(p.reactions->mu);
    // Taking the marks out under the lock means two concurrent clears cannot both send for the
    // same message.
    marked = p.reactions->table.take(chatID);
  }
  if (marked.empty()) return;
  apiSnapshot snap = p.snapshot();
  if (!snap.cfg.statusReactions) return;  // switched off meanwhile: forgotten
  for (int64_t id : marked) sendReaction(p, snap.api, chatID, id, false);
}

std::chrono::milliseconds statusReactionExpiry() {
  // A positive test value overrides the environment and is read at each call, so it also applies
  // to marks already in the table at the next pass.
  int64_t ms = testExpiryMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : expiryFromEnv();
}

void setStatusReactionExpiryForTest(std::chrono::milliseconds expiry) { testExpiryMs = expiry.count(); }

}  // namespace telegram
