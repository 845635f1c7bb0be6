// Per-chat update queues: the poll task hands each update to its chat's
// queue and goes on polling; a chat's updates are handled in order, one at a
// time, on a task of that chat's own, so a press or a command whose host
// calls are slow delays only its own chat.
//
// At most one task runs per chat, and only while the chat has queued work:
// an idle chat holds no thread. Bounds: a chat holds at most kChatQueueLimit
// waiting updates and all chats together at most kQueuedLimit; a further
// one is refused (chatFull, busy): the poll task leaves it unconfirmed at
// Telegram, which gives it again, so nothing is lost.
//
// A job may also finish later, on another thread (an AsyncJob: it calls
// `done` when finished). The chat's next job then starts on the thread that
// called `done`: an AsyncJob there (it must not block before it goes
// asynchronous), a plain Job on a new task of the chat's. So a chat whose
// updates wait only on host answers costs no thread between them.
//
// Thread-safety: `mu_` guards the lanes and counters; it is never held while
// a job runs. Jobs run outside it on the chat's task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"

namespace telegram {

inline constexpr size_t kChatQueueLimit = 1024;
inline constexpr size_t kQueuedLimit = 4096;

class updateQueues : public std::enable_shared_from_this<updateQueues> {
 public:
  // A queued piece of work; `run` is false when the work is dropped unrun
  // (its context ended before its turn).
  using Job = std::function<void(bool run)>;
  // The same, finishing when it calls `done` (exactly once, on any thread;
  // it may call it before it returns).
  using AsyncJob = std::function<void(bool run, std::function<void()> done)>;

  enum class offer { queued, chatFull, busy };

  // Queues `job` behind the chat's earlier work and starts the chat's task
  // when it has none. `ctx` is the context the job belongs to: once it has
  // ended, a job still waiting is dropped (called with run=false).
  // `job` is taken only when queued; refused, it stays with the caller.
  offer push(const std::string& chat, const base::Ctx& ctx, Job&& job);
  // `beyondLimits` queues it whatever the bounds (updates read back from
  // storage, which hold no other place).
  offer pushAsync(const std::string& chat, const base::Ctx& ctx, AsyncJob&& job, bool beyondLimits = false);

  // Waits until fewer than kQueuedLimit jobs wait, or `ctx` ends. True when
  // there is room.
  bool waitForRoom(const base::Ctx& ctx);
  // Takes every job that waits for its turn (running ones go on) and calls
  // it with run=false, outside the lock. Returns how many there were.
  size_t takeWaiting();
  // Waits until no job waits or runs, at most `timeout`. True when idle.
  bool waitIdle(std::chrono::steady_clock::duration timeout);

  // Jobs waiting or running.
  size_t pending() const;

 private:
  struct entry {
    base::Ctx ctx;
    Job job;
    AsyncJob async;  // set instead of `job`
  };
  struct lane {
    std::deque<entry> jobs;
    bool running = false;
  };

  offer add(const std::string& chat, entry&& e, bool beyondLimits = false);
  // Runs the chat's jobs in order until it has none or one goes
  // asynchronous. With `mayBlock` false a plain Job is left to a new task.
  void drain(const std::string& chat, bool mayBlock);
  // Starts the chat's task (or, when no thread can be had, drains here).
  void startTask(const std::string& chat);
  void finished();
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, lane> lanes_;  // only chats with work or a running task
  size_t pending_ = 0;
};

}  // namespace telegram
