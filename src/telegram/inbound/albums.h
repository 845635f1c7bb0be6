// Albums: the messages of one chat that share a "media_group_id" come as
// separate updates (often across two getUpdates answers) but are one turn
// for the agent, so they are collected and handled as one perception.
//
// The first message of an album opens it and takes one place in its chat's
// queue (update_queues.h); the later ones join it without a place of their
// own. The album is complete when kAlbumLimit messages came or none came for
// the quiet time; a complete album takes no more messages (a late one opens
// a new album). Its queue job waits for completion on the album's timer,
// holding no thread, then hands the messages to the handling together.
// Every message stays pending in the ledger until the album is handled or
// dropped unrun, so a stop loses none of them.
//
// Thread-safety: every method may be called from any thread; `mu_` is a
// leaf lock, never held across a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/task.h"

namespace telegram {

// Messages an album holds at most (Telegram's own limit).
inline constexpr size_t kAlbumLimit = 10;
// An album is complete once no message joined it for this long.
inline constexpr std::chrono::milliseconds kAlbumQuiet{1000};

// The album ("media_group_id") of an update's new message or channel post,
// empty for anything else (edits included).
std::string albumGroupOf(const base::Json& update);

// Made with make_shared (its timers hold it weakly).
class albumCollector : public std::enable_shared_from_this<albumCollector> {
 public:
  // One message of an album: its update id and the update.
  using part = std::pair<int64_t, std::shared_ptr<base::Json>>;
  struct album;
  using albumPtr = std::shared_ptr<album>;

  explicit albumCollector(std::chrono::milliseconds quiet = kAlbumQuiet) : quiet_(quiet) {}

  // Adds a fetched message to its chat's open album of `group`. Returns the
  // album when this message opened it (the caller queues its job), null when
  // it joined one.
  albumPtr add(const std::string& chat, const std::string& group, int64_t id, std::shared_ptr<base::Json> update);
  // Calls `ready` once with the album's messages, in the order they came,
  // and true when it is complete: at once when it is, else from the thread
  // that completes it (the timer's or the one that adds the last message),
  // so `ready` must not block. False: the album was abandoned first (a
  // stop), and its messages are to come again.
  using readyFn = std::function<void(std::vector<part>, bool complete)>;
  void whenComplete(const albumPtr& a, readyFn ready);
  // Abandons every album still collecting: a stop, after which the rest of
  // their messages would not be fetched. An album whose job waits gets its
  // `ready` with false; one whose job has not reached whenComplete yet gets
  // false there (or keeps its messages for the job's close()).
  void abandonAll();
  // Ends the album now (its job was dropped or refused): no message joins
  // it any more. Its messages.
  std::vector<part> close(const albumPtr& a);

  // Albums still taking messages.
  size_t open() const;

 private:
  // Completes the album when it is quiet; otherwise sets its timer for the
  // rest of the quiet time.
  void check(const albumPtr& a);
  // Under mu_: marks the album complete and takes what is to be called.
  std::function<void()> completeLocked(const albumPtr& a);
  void armLocked(const albumPtr& a, std::chrono::steady_clock::duration delay);

  std::chrono::milliseconds quiet_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, albumPtr> open_;
};

struct albumCollector::album {
  std::pair<std::string, std::string> key;  // chat, group
  std::vector<part> parts;
  bool complete = false;
  bool abandoned = false;  // by a stop: its messages are to come again
  std::chrono::steady_clock::time_point last;  // the latest arrival
  readyFn ready;
  base::Timer timer;
};

}  // namespace telegram
