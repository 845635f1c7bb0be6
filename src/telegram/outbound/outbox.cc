#include "telegram/outbound/outbox.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>
#include <mutex>
#include <utility>

#include "base/task.h"
#include "telegram/outbound/flood_hold.h"

namespace telegram {

using base::Error;
using Clock = std::chrono::steady_clock;

const char* laneName(Lane lane) {
  switch (lane) {
    case Lane::kAnswer: return "answer";
    case Lane::kPanel: return "panel";
    case Lane::kLive: return "live";
    case Lane::kAction: return "action";
    case Lane::kDeletion: return "deletion";
    default: return "auto";
  }
}

Lane defaultLaneFor(std::string_view method) {
  if (method == "sendChatAction") return Lane::kAction;
  if (method == "deleteMessage" || method == "deleteMessages") return Lane::kDeletion;
  if (method == "answerCallbackQuery" || method.starts_with("edit")) return Lane::kPanel;
  return Lane::kAnswer;
}

std::chrono::milliseconds laneDeadline(Lane lane) {
  switch (lane) {
    case Lane::kDeletion: return std::chrono::seconds(10);
    case Lane::kLive: return std::chrono::seconds(15);
    case Lane::kAction: return std::chrono::seconds(5);
    default: return std::chrono::milliseconds(0);
  }
}

namespace {

// One call or job waiting for (or holding) its chat's turn.
struct Ticket {
  Lane lane = Lane::kAnswer;
  std::string chatID;
  std::string key;                 // coalescing key of a job; empty: none
  std::function<Error()> job;      // a posted job; empty for run()
  bool granted = false;            // run(): the turn came (guarded by State::mu)
  bool costsChat = true;           // takes a token of the chat's budget

  // A submitted call (OutboxCall); `start` empty otherwise.
  std::function<void(std::function<void(Error)>)> start;
  std::function<void(Error)> done;
  base::Ctx ctx;
  // Set by submit() after the ticket is queued, so a worker may settle it
  // meanwhile: whichever of the two comes second removes the registration.
  std::atomic<base::Context::CallbackId> cancelReg{0};
  bool retries = false;
  bool startInline = false;
  bool inDeadlines = false;        // listed in State::deadlines (guarded by State::mu)
  Error last;                      // the 429 that sent it back to its lane
  std::atomic<bool> settled{false};

  bool queuedJob() const { return static_cast<bool>(job) || static_cast<bool>(start); }
};
using TicketPtr = std::shared_ptr<Ticket>;

struct Bucket {
  double tokens = 0;
  Clock::time_point at{};

  void refill(const OutboxBudget& b, Clock::time_point now) {
    if (b.interval.count() <= 0) {
      tokens = b.burst;
    } else if (now > at) {
      tokens = std::min(b.burst, tokens + std::chrono::duration<double>(now - at) /
                                              std::chrono::duration<double>(b.interval));
    }
    at = now;
  }
  // When the bucket holds one token (now when it does).
  Clock::time_point nextToken(const OutboxBudget& b) const {
    if (tokens >= 1) return at;
    return at + std::chrono::duration_cast<Clock::duration>((1 - tokens) * std::chrono::duration<double>(b.interval));
  }
};

struct ChatState {
  std::array<std::deque<TicketPtr>, kLaneCount> lanes;
  bool inFlight = false;
  Clock::time_point holdUntil{};
  Clock::time_point reservedUntil{};  // only answers go until then
  Bucket bucket;

  bool queued() const {
    return std::any_of(lanes.begin(), lanes.end(), [](const auto& q) { return !q.empty(); });
  }
};

// The turn the current thread holds, for nested calls.
thread_local const Outbox::State* tlsState = nullptr;
thread_local const std::string* tlsChat = nullptr;
thread_local Lane tlsLane = Lane::kAnswer;

struct TurnScope {
  const Outbox::State* prevState;
  const std::string* prevChat;
  Lane prevLane;
  TurnScope(const Outbox::State* s, const std::string* chat, Lane lane)
      : prevState(tlsState), prevChat(tlsChat), prevLane(tlsLane) {
    tlsState = s;
    tlsChat = chat;
    tlsLane = lane;
  }
  ~TurnScope() {
    tlsState = prevState;
    tlsChat = prevChat;
    tlsLane = prevLane;
  }
};

bool isGroup(const std::string& chatID) { return !chatID.empty() && chatID.front() == '-'; }

}  // namespace

struct Outbox::State {
  OutboxOptions opt;

  mutable std::mutex mu;  // guards everything below
  // Wakes callers of run() waiting for their turn, who meanwhile run ready
  // jobs themselves (so that a job never waits for a thread they hold).
  std::condition_variable helpCv;
  size_t drains = 0;  // pool tasks running ready jobs
  // Submitted calls waiting in a lane, by the end of their context: the
  // scheduler ends those whose deadline passed (no timer per call).
  std::multimap<Clock::time_point, TicketPtr> deadlines;
  // Granted calls whose start runs right after the pass, outside the lock.
  std::vector<TicketPtr> startNow;
  // The scheduler runs on the timer thread: `schedTimer` fires at `schedAt`
  // (max: not set) and grants what may go.
  base::Timer schedTimer;
  Clock::time_point schedAt = Clock::time_point::max();
  std::map<std::string, ChatState> chats;
  std::deque<TicketPtr> ready;  // posted jobs whose turn came, for the workers
  Bucket bot;
  Clock::time_point botHoldUntil{};
  bool botProbe = false;  // after a bot-wide hold: one call at a time until one succeeds
  size_t botInFlight = 0;
  size_t queuedTickets = 0;  // in every chat's lanes
  bool stopping = false;
  std::string cursor;  // the chat served last, for round robin
  Clock::time_point lastSweep{};
  OutboxStats stats;

  std::weak_ptr<State> self_;  // set once, before the state is shared

  std::mutex holdCbMu;  // guards calls of opt.onHold against its reset
  bool holdCbOn = true;

  OutboxBudget scaled(const OutboxBudget& b) const {
    if (!opt.timeScale) return b;
    OutboxBudget out = b;
    out.interval = std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(b.interval.count()) * opt.timeScale()));
    return out;
  }
  OutboxBudget budgetOf(const std::string& chatID) const {
    return scaled(isGroup(chatID) ? opt.group : opt.privateChat);
  }

  ChatState& chat(const std::string& chatID) {
    auto [it, fresh] = chats.try_emplace(chatID);
    if (fresh) {
      it->second.bucket.tokens = budgetOf(chatID).burst;
      it->second.bucket.at = Clock::now();
    }
    return it->second;
  }

  // A job whose turn came: run by a drain task of the shared pool, or by a
  // caller of run() that waits meanwhile.
  void readyLocked(TicketPtr t) {
    ready.push_back(std::move(t));
    helpCv.notify_all();
    if (drains >= kWorkers) return;
    ++drains;
    std::weak_ptr<State> weak = self_;
    if (base::spawn([weak] {
          if (auto st = weak.lock()) st->drain();
        })) {
      --drains;  // no task now: the next ready job or a waiting caller tries again
    }
  }

  // Chat actions, bot-wide calls and tickets that put no message into the
  // chat take none of its budget.
  static bool chargesChat(bool botWide, Lane lane, bool ticketCosts) {
    return ticketCosts && !botWide && lane != Lane::kAction;
  }

  // Spends what a granted turn costs and marks it in flight.
  void takeTurn(ChatState& c, bool botWide, bool costsChat) {
    if (costsChat) c.bucket.tokens -= 1;
    if (!botWide) c.inFlight = true;
    bot.tokens -= 1;
    ++botInFlight;
    ++stats.granted;
  }

  // Grants every turn that may go now; the time of the next possible grant.
  Clock::time_point grant(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    const OutboxBudget botBudget = scaled(opt.bot);
    bot.refill(botBudget, now);
    if (chats.empty()) return next;
    auto start = chats.upper_bound(cursor);
    size_t n = chats.size();
    auto it = start == chats.end() ? chats.begin() : start;
    for (size_t i = 0; i < n; ++i, it = std::next(it) == chats.end() ? chats.begin() : std::next(it)) {
      const std::string& id = it->first;
      ChatState& c = it->second;
      bool botWide = id.empty();
      if ((!botWide && c.inFlight) || !c.queued()) continue;
      if (c.holdUntil > now) {
        next = std::min(next, c.holdUntil);
        continue;
      }
      int lane = 0;
      while (c.lanes[lane].empty()) ++lane;
      if (lane != 0 && c.reservedUntil > now) {
        next = std::min(next, c.reservedUntil);
        continue;
      }
      if (botHoldUntil > now) return std::min(next, botHoldUntil);
      if (botProbe && botInFlight > 0) return next;  // woken by the probe's outcome
      const bool costsChat = chargesChat(botWide, static_cast<Lane>(lane), c.lanes[lane].front()->costsChat);
      if (costsChat) {
        const OutboxBudget budget = budgetOf(id);
        c.bucket.refill(budget, now);
        if (c.bucket.tokens < 1) {
          next = std::min(next, c.bucket.nextToken(budget));
          continue;
        }
      }
      if (bot.tokens < 1) return std::min(next, bot.nextToken(botBudget));
      TicketPtr t = std::move(c.lanes[lane].front());
      c.lanes[lane].pop_front();
      --queuedTickets;
      takeTurn(c, botWide, costsChat);
      cursor = id;
      forgetDeadlineLocked(*t);
      if (t->start && t->startInline) {
        startNow.push_back(std::move(t));
      } else if (t->queuedJob()) {
        readyLocked(std::move(t));
      } else {
        t->granted = true;
        helpCv.notify_all();
      }
      if (botProbe) return next;
      if (botWide && c.queued()) next = now;  // more bot-wide calls may go at once
    }
    return next;
  }

  // A call that may go now, with nothing queued anywhere (so that it passes
  // nobody) takes its turn at once, without the scheduler thread.
  bool grantAtOnce(const std::string& id, Lane lane, bool costs, Clock::time_point now) {
    if (queuedTickets > 0 || botHoldUntil > now || botProbe) return false;
    const bool botWide = id.empty();
    // With no chat known the scheduler waits without a time-out.
    const bool schedulerIdle = chats.empty();
    ChatState& c = chat(id);
    if ((!botWide && c.inFlight) || c.holdUntil > now) return false;
    if (lane != Lane::kAnswer && c.reservedUntil > now) return false;
    const OutboxBudget botBudget = scaled(opt.bot);
    bot.refill(botBudget, now);
    if (bot.tokens < 1) return false;
    const bool costsChat = chargesChat(botWide, lane, costs);
    if (costsChat) {
      c.bucket.refill(budgetOf(id), now);
      if (c.bucket.tokens < 1) return false;
    }
    takeTurn(c, botWide, costsChat);
    // Woken, it sweeps this chat's state once the chat is idle again.
    if (schedulerIdle) wakeAtLocked(now + std::chrono::seconds(2));
    return true;
  }

  // Drops the state of chats that need none: nothing queued or in flight, no
  // hold or reservation, a full budget.
  void sweep(Clock::time_point now) {
    if (now - lastSweep < std::chrono::seconds(2)) return;
    lastSweep = now;
    for (auto it = chats.begin(); it != chats.end();) {
      ChatState& c = it->second;
      bool idle = !c.inFlight && !c.queued() && c.holdUntil <= now && c.reservedUntil <= now;
      if (idle) c.bucket.refill(budgetOf(it->first), now);
      it = idle && c.bucket.tokens >= budgetOf(it->first).burst ? chats.erase(it) : std::next(it);
    }
  }

  // Makes the scheduler look again now.
  void wakeLocked() { wakeAtLocked(Clock::now()); }
  // Makes the scheduler look again by `at`.
  void wakeAtLocked(Clock::time_point at) {
    if (stopping || schedAt <= at) return;
    schedTimer.stop();
    schedAt = at;
    Clock::duration delay = std::max(at - Clock::now(), Clock::duration::zero());
    std::weak_ptr<State> weak = self_;
    schedTimer = base::afterFunc(delay, [weak] {
      if (auto st = weak.lock()) st->schedule();
    });
  }

  // One pass of the scheduler (on the timer thread): grants every turn that
  // may go and sets the timer for the next possible grant. Idle chats still
  // wait to be swept.
  void schedule() {
    std::vector<TicketPtr> starts, expired;
    {
      std::lock_guard lk(mu);
      schedAt = Clock::time_point::max();
      if (stopping) return;
      Clock::time_point now = Clock::now();
      expired = expireLocked(now);
      Clock::time_point next = grant(now);
      sweep(now);
      if (!deadlines.empty()) next = std::min(next, deadlines.begin()->first);
      if (next == Clock::time_point::max() && !chats.empty()) next = now + std::chrono::seconds(2);
      if (next != Clock::time_point::max()) wakeAtLocked(std::max(next, now));
      starts.swap(startNow);
    }
    for (auto& t : expired) settle(t, t->last ? t->last : t->ctx->err());
    for (auto& t : starts) startSubmitted(t);
  }

  // Takes the submitted calls whose deadline passed out of their lanes.
  std::vector<TicketPtr> expireLocked(Clock::time_point now) {
    std::vector<TicketPtr> out;
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      TicketPtr t = std::move(deadlines.begin()->second);
      deadlines.erase(deadlines.begin());
      t->inDeadlines = false;
      auto it = chats.find(t->chatID);
      if (it != chats.end() && std::erase(it->second.lanes[static_cast<int>(t->lane)], t) > 0) {
        --queuedTickets;
        out.push_back(std::move(t));
      }
    }
    return out;
  }

  void forgetDeadlineLocked(Ticket& t) {
    if (!t.inDeadlines) return;
    t.inDeadlines = false;
    auto deadline = t.ctx->deadline();
    for (auto [it, end] = deadlines.equal_range(*deadline); it != end; ++it) {
      if (it->second.get() == &t) {
        deadlines.erase(it);
        return;
      }
    }
  }

  // Queues a submitted call in its lane (at the head when it goes again
  // after a 429) and sets the scheduler for the earliest it may go.
  void enqueueLocked(const TicketPtr& t, bool front) {
    auto& c = chat(t->chatID);
    auto& q = c.lanes[static_cast<int>(t->lane)];
    if (front) {
      q.push_front(t);
    } else {
      q.push_back(t);
    }
    ++queuedTickets;
    if (auto d = t->ctx->deadline(); d && !t->inDeadlines) {
      deadlines.emplace(*d, t);
      t->inDeadlines = true;
      wakeAtLocked(*d);
    }
    wakeForLocked(t->chatID, c, t->lane, t->costsChat);
  }

  // Sets the scheduler for the earliest moment a call of the chat in
  // `lane` may go: when its hold, its token or the bot's comes. A chat with
  // a call in flight is looked at again when that call ends.
  void wakeForLocked(const std::string& chatID, ChatState& c, Lane lane, bool costs) {
    if (!chatID.empty() && c.inFlight) return;
    Clock::time_point now = Clock::now();
    Clock::time_point at = std::max({now, c.holdUntil, botHoldUntil});
    if (lane != Lane::kAnswer) at = std::max(at, c.reservedUntil);
    if (chargesChat(chatID.empty(), lane, costs)) {
      const OutboxBudget budget = budgetOf(chatID);
      c.bucket.refill(budget, now);
      at = std::max(at, c.bucket.nextToken(budget));
    }
    const OutboxBudget botBudget = scaled(opt.bot);
    bot.refill(botBudget, now);
    at = std::max(at, bot.nextToken(botBudget));
    wakeAtLocked(at);
  }

  // Runs ready jobs until none is left (a pool task).
  void drain() {
    std::unique_lock lk(mu);
    while (!stopping && !ready.empty()) {
      TicketPtr t = std::move(ready.front());
      ready.pop_front();
      lk.unlock();
      runReady(t);
      lk.lock();
    }
    --drains;
  }

  // Runs one job in its turn and records its outcome. Without the lock.
  void runReady(const TicketPtr& t) {
    if (t->start) return startSubmitted(t);
    Error err;
    {
      TurnScope scope(this, &t->chatID, t->lane);
      err = t->job();
    }
    t->job = nullptr;  // the job's captures go now, outside the lock
    std::chrono::seconds hold;
    {
      std::lock_guard lk(mu);
      hold = finishLocked(t->chatID, t->lane, err);
    }
    if (hold.count() > 0) notifyHold(t->chatID, t->lane, hold);
  }

  // Runs a submitted call's start in its turn; a call whose context ended
  // while it waited for a worker ends at once.
  void startSubmitted(const TicketPtr& t) {
    auto self = self_.lock();
    if (!self) return;
    if (t->ctx->done()) {
      finishSubmitted(t, t->last ? t->last : t->ctx->err());
      return;
    }
    auto start = t->start;  // kept for a start again after a 429
    TurnScope scope(this, &t->chatID, t->lane);
    start([self, t](Error err) { self->finishSubmitted(t, std::move(err)); });
  }

  // The outcome of a submitted call: back to the head of its lane after a
  // 429 it may wait out, else its completion.
  void finishSubmitted(const TicketPtr& t, Error err) {
    std::unique_lock lk(mu);
    auto hold = finishLocked(t->chatID, t->lane, err);
    bool again = false;
    if (hold.count() > 0 && t->retries && !stopping && !t->ctx->done()) {
      auto deadline = t->ctx->deadline();
      again = !deadline || Clock::now() + std::chrono::seconds(retryAfterOf(err)) <= *deadline;
    }
    if (again) {
      t->last = err;
      enqueueLocked(t, true);
    }
    lk.unlock();
    if (hold.count() > 0) notifyHold(t->chatID, t->lane, hold);
    if (!again) settle(t, std::move(err));
  }

  // Gives a submitted call its completion, once.
  static void settle(const TicketPtr& t, Error err) {
    if (t->settled.exchange(true)) return;
    if (auto reg = t->cancelReg.exchange(0)) t->ctx->removeOnDone(reg);
    auto done = std::move(t->done);
    t->start = nullptr;
    if (done) done(std::move(err));
  }

  // Records the outcome of a call; the hold it started (zero: none).
  std::chrono::seconds finishLocked(const std::string& chatID, Lane lane, const Error& err) {
    Clock::time_point now = Clock::now();
    auto it = chats.find(chatID);
    const bool probing = botProbe;
    if (botInFlight > 0) --botInFlight;
    const int64_t asked = retryAfterOf(err);
    const std::chrono::seconds hold = asked > 0 ? floodHoldFor(asked) : std::chrono::seconds(0);
    if (it != chats.end()) {
      ChatState& c = it->second;
      if (!chatID.empty()) c.inFlight = false;
      if (hold.count() > 0 && !chatID.empty()) {
        c.holdUntil = std::max(c.holdUntil, now + hold);
        // A refused call sent nothing: the hold, not the budget, spaces the next one.
        c.bucket.tokens = std::min(budgetOf(chatID).burst, c.bucket.tokens + 1);
      }
      if (!err && lane == Lane::kAnswer) c.reservedUntil = now + opt.answerLinger;
    }
    if (hold.count() > 0) {
      ++stats.floods;
      if (chatID.empty()) {
        botHoldUntil = std::max(botHoldUntil, now + hold);
        botProbe = true;
      }
    } else if (!err) {
      botProbe = false;
    }
    // The scheduler has work only when a call waits or a hold began: at
    // once for a hold or the bot's probe, else when this chat's next call
    // may go (other chats' waits are set already).
    if (hold.count() > 0 || ((probing || chatID.empty()) && queuedTickets > 0)) {
      wakeLocked();
    } else if (it != chats.end() && it->second.queued()) {
      int first = 0;
      while (it->second.lanes[first].empty()) ++first;
      wakeForLocked(chatID, it->second, static_cast<Lane>(first), it->second.lanes[first].front()->costsChat);
    }
    return hold;
  }

  // The end of the chat's hold or the bot's, whichever is later.
  Clock::time_point heldUntil(const std::string& chatID) const {
    Clock::time_point until = botHoldUntil;
    if (auto it = chats.find(chatID); it != chats.end()) until = std::max(until, it->second.holdUntil);
    return until;
  }

  void notifyHold(const std::string& chatID, Lane lane, std::chrono::seconds wait) {
    std::lock_guard lk(holdCbMu);
    if (holdCbOn && opt.onHold) opt.onHold(chatID, lane, wait);
  }
};

Outbox::Outbox(OutboxOptions options) : state_(std::make_shared<State>()) {
  state_->opt = std::move(options);
  state_->self_ = state_;
  state_->bot.tokens = state_->opt.bot.burst;
  state_->bot.at = Clock::now();
}

Outbox::~Outbox() { stop(); }

void Outbox::stop() {
  {
    std::lock_guard lk(state_->holdCbMu);
    state_->holdCbOn = false;
  }
  std::vector<TicketPtr> submitted;  // settled outside the lock
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    state_->schedTimer.stop();
    state_->helpCv.notify_all();
    for (auto& [id, c] : state_->chats) {
      for (auto& q : c.lanes) {
        for (auto& t : q) {
          if (t->start) submitted.push_back(t);
        }
        std::erase_if(q, [](const TicketPtr& t) { return t->start != nullptr; });
      }
    }
    state_->deadlines.clear();
    for (auto& t : state_->ready) {
      if (t->start) submitted.push_back(t);
    }
    for (auto& t : state_->startNow) submitted.push_back(t);
    state_->startNow.clear();
    std::erase_if(state_->ready, [](const TicketPtr& t) { return t->start != nullptr; });
  }
  for (auto& t : submitted) State::settle(t, Error("telegram outbox stopped"));
}

void Outbox::submit(OutboxCall call) {
  const auto& s = state_;
  auto t = std::make_shared<Ticket>();
  t->lane = call.lane;
  t->chatID = std::move(call.chatID);
  t->costsChat = call.costsChat;
  t->retries = call.retryFlood && (call.lane == Lane::kAnswer || call.lane == Lane::kPanel);
  t->ctx = call.ctx ? std::move(call.ctx) : base::Context::background();
  t->start = std::move(call.start);
  t->done = std::move(call.done);
  t->startInline = call.startInline;
  if (t->ctx->done()) return State::settle(t, t->ctx->err());
  bool granted = false;
  {
    std::unique_lock lk(s->mu);
    if (s->stopping) {
      lk.unlock();
      return State::settle(t, Error("telegram outbox stopped"));
    }
    // A hold that outlasts the caller's deadline fails the call at once.
    Clock::time_point now = Clock::now();
    Clock::time_point until = s->heldUntil(t->chatID);
    if (auto deadline = t->ctx->deadline(); deadline && until > *deadline) {
      lk.unlock();
      return State::settle(t, heldChatError(until - now));
    }
    if (s->grantAtOnce(t->chatID, t->lane, t->costsChat, now)) {
      granted = t->startInline;
      if (!granted) s->readyLocked(t);
    } else {
      s->enqueueLocked(t, false);
    }
  }
  if (granted) return s->startSubmitted(t);
  // A call that waits ends with its context: cancelled, it leaves its lane
  // at once; its deadline is the scheduler's to watch.
  std::weak_ptr<State> weakState = s;
  std::weak_ptr<Ticket> weakTicket = t;
  auto reg = t->ctx->onCancel([weakState, weakTicket] {
    auto st = weakState.lock();
    auto tk = weakTicket.lock();
    if (!st || !tk) return;
    bool removed = false;
    {
      std::lock_guard lk(st->mu);
      auto it = st->chats.find(tk->chatID);
      if (it != st->chats.end() && std::erase(it->second.lanes[static_cast<int>(tk->lane)], tk) > 0) {
        --st->queuedTickets;
        removed = true;
        st->forgetDeadlineLocked(*tk);
        st->wakeLocked();
      }
    }
    if (removed) State::settle(tk, tk->last ? tk->last : tk->ctx->err());
  });
  t->cancelReg.store(reg);
  // Settled meanwhile (its turn came and it ended): nothing more to cancel.
  if (t->settled.load()) {
    if (auto late = t->cancelReg.exchange(0)) t->ctx->removeOnDone(late);
  }
}

namespace {

// Waits for the scheduler to grant `t` its turn, running ready jobs
// meanwhile; false when the context or the outbox ended first (the ticket
// then leaves its queue).
bool awaitTurn(const std::shared_ptr<Outbox::State>& s, const TicketPtr& t, const base::Ctx& ctx) {
  auto wake = ctx->onCancel([s] {
    std::lock_guard lk(s->mu);
    s->helpCv.notify_all();
  });
  bool granted = false;
  {
    std::unique_lock lk(s->mu);
    for (;;) {
      auto woken = [&] { return t->granted || ctx->done() || s->stopping || !s->ready.empty(); };
      if (auto d = ctx->deadline()) {
        s->helpCv.wait_until(lk, *d, woken);
      } else {
        s->helpCv.wait(lk, woken);
      }
      if (t->granted || ctx->done() || s->stopping || s->ready.empty()) break;
      TicketPtr job = std::move(s->ready.front());
      s->ready.pop_front();
      lk.unlock();
      s->runReady(job);
      lk.lock();
    }
    granted = std::exchange(t->granted, false);
    if (!granted) {
      auto it = s->chats.find(t->chatID);
      if (it != s->chats.end() && std::erase(it->second.lanes[static_cast<int>(t->lane)], t) > 0) --s->queuedTickets;
      s->wakeLocked();
    }
  }
  ctx->removeOnDone(wake);
  return granted;
}

}  // namespace

Error Outbox::run(const base::Ctx& ctx, Lane lane, const std::string& chatID,
                  const std::function<Error()>& call, bool retryFlood, bool costsChat) {
  const auto& s = state_;
  if (ctx->done()) return ctx->err();
  auto t = std::make_shared<Ticket>();
  t->lane = lane;
  t->chatID = chatID;
  t->costsChat = costsChat;
  const bool retries = retryFlood && (lane == Lane::kAnswer || lane == Lane::kPanel);
  const auto deadline = ctx->deadline();
  Error last;
  for (bool front = false;; front = true) {
    bool granted = false;
    {
      std::unique_lock lk(s->mu);
      if (s->stopping) return last ? last : Error("telegram outbox stopped");
      // A hold that outlasts the caller's deadline fails the call at once.
      Clock::time_point now = Clock::now();
      if (Clock::time_point until = s->heldUntil(chatID); deadline && until > *deadline) {
        return last ? last : heldChatError(until - now);
      }
      if (!front && s->grantAtOnce(chatID, lane, costsChat, Clock::now())) {
        granted = true;
      } else {
        auto& c = s->chat(chatID);
        auto& q = c.lanes[static_cast<int>(lane)];
        if (front) {
          q.push_front(t);
        } else {
          q.push_back(t);
        }
        ++s->queuedTickets;
        s->wakeForLocked(chatID, c, lane, costsChat);
      }
    }
    if (!granted) granted = awaitTurn(s, t, ctx);
    if (!granted) {
      if (last) return last;
      return s->stopping ? Error("telegram outbox stopped") : ctx->err();
    }
    Error err;
    {
      TurnScope scope(s.get(), &chatID, lane);
      err = call();
    }
    std::chrono::seconds hold;
    {
      std::lock_guard lk(s->mu);
      hold = s->finishLocked(chatID, lane, err);
    }
    if (hold.count() > 0) s->notifyHold(chatID, lane, hold);
    if (hold.count() == 0 || !retries || ctx->done()) return err;
    // A wait beyond the deadline is not worth starting.
    if (deadline && Clock::now() + std::chrono::seconds(retryAfterOf(err)) > *deadline) return err;
    last = err;
  }
}

bool Outbox::post(Lane lane, const std::string& chatID, const std::string& key, std::function<Error()> job) {
  const auto& s = state_;
  std::function<Error()> replaced;  // destroyed outside the lock
  std::lock_guard lk(s->mu);
  if (s->stopping) return false;
  auto& q = s->chat(chatID).lanes[static_cast<int>(lane)];
  if (!key.empty()) {
    for (auto& t : q) {
      if (t->key == key) {
        replaced = std::exchange(t->job, std::move(job));
        ++s->stats.coalesced;
        return true;
      }
    }
  }
  auto t = std::make_shared<Ticket>();
  t->lane = lane;
  t->chatID = chatID;
  t->key = key;
  t->costsChat = lane != Lane::kDeletion;
  t->job = std::move(job);
  q.push_back(std::move(t));
  ++s->queuedTickets;
  s->wakeForLocked(chatID, s->chat(chatID), lane, lane != Lane::kDeletion);
  return true;
}

bool Outbox::holdsTurn(const std::string& chatID) const {
  return tlsState == state_.get() && tlsChat && *tlsChat == chatID;
}

void Outbox::noteNested(const std::string& chatID, const Error& err) {
  const int64_t asked = retryAfterOf(err);
  if (asked <= 0) return;
  const std::chrono::seconds hold = floodHoldFor(asked);
  {
    std::lock_guard lk(state_->mu);
    Clock::time_point until = Clock::now() + hold;
    ++state_->stats.floods;
    if (chatID.empty()) {
      state_->botHoldUntil = std::max(state_->botHoldUntil, until);
      state_->botProbe = true;
    } else {
      ChatState& c = state_->chat(chatID);
      c.holdUntil = std::max(c.holdUntil, until);
    }
  }
  state_->notifyHold(chatID, tlsLane, hold);
}

Clock::duration Outbox::holdRemaining(const std::string& chatID) const {
  Clock::time_point now = Clock::now();
  std::lock_guard lk(state_->mu);
  Clock::time_point until = state_->heldUntil(chatID);
  return until > now ? until - now : Clock::duration::zero();
}

bool Outbox::idle() const {
  std::lock_guard lk(state_->mu);
  return state_->queuedTickets == 0 && state_->ready.empty() && state_->botInFlight == 0;
}

OutboxStats Outbox::stats() const {
  std::lock_guard lk(state_->mu);
  OutboxStats out = state_->stats;
  out.chats = state_->chats.size();
  return out;
}

}  // namespace telegram
