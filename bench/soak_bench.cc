// Soak of the real telegram-bot binary as a deployment lives it: users of
// many private chats write without pause while the host answers every
// perception with a transmission, Telegram fails now and then, and the plugin
// process is restarted several times on one fake Telegram (FakeBotApi, with
// its offset rule) and one host storage (HostModel), as a real host's would
// persist.
//   - a pusher thread pushes text updates at R per second in total, each into
//     one of M chats picked at random, for the whole run;
//   - the host (FakeHost) answers "perception.emit" after 0-50 ms on a task
//     of its own and queues one "transmission.send" answer ("answer <n>")
//     into the perception's chat; a pool of sender threads makes those calls
//     on the live process (30 s time-out) and records each result;
//   - the fake Telegram fails about 1 % of sendMessage/editMessageText calls
//     with a transient fault, cycling through a 500 JSON error, a proxy's
//     HTML 502 page and a 2 s slow (but good) answer; the 10th, 20th and
//     30th calls get one of each, so a short run sees them all;
//   - the main thread restarts the plugin at 1/5, 2/5, 3/5 and 4/5 of the
//     run: lifecycle.unload then end of input, SIGTERM, SIGKILL, end of
//     input. Before a graceful stop the host sends no new answers and waits
//     for those in flight (a host unloading a plugin stops using it first);
//     a SIGKILL cuts whatever is in flight;
//   - a sampler thread reads Threads and VmRSS of the live child every second.
// After the pushes end, the last process drains (every pushed update emitted,
// every answer back), then stops at the end of its input.
// Printed: perceptions pushed, emitted, lost, repeated (split by whether a
// SIGKILL came between), per-chat order violations of first emissions, the
// delay from push to first emission; the answers sent, succeeded, failed on
// an injected fault, failed otherwise, unanswered, cut by the SIGKILL, shown
// in Telegram twice, their latency (answers over 1.5 s that met no fault
// waited for their chat's budget of about one message a second); each stop's
// duration, exit status and wait for the answers in flight; peak threads and
// RSS; the plugin's WARN/ERROR log events.
//   soak_bench [--smoke] [seconds [chats [rate]]]   (default 60 20 10;
//                                                     smoke: 8 s)
// SOAK_SEED=<n> fixes the random choices; SOAK_LOG=1 prints the children's
// whole logs. Exit status 1 when perceptions were lost, repeated after a
// graceful stop or out of order, an answer failed on an injected fault or
// went unanswered, or a stop did not end as it should.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "proc_usage.h"
#include "smoke.h"
#include "support/fake_bot_api.h"
#include "support/fake_host.h"
#include "support/host_model.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using pluginbus::Envelope;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::FakeHost;
using testsupport::HostAnswer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "4242:soak-bench-token";
constexpr int kSenders = 32;
enum class Stop { unload, sigterm, sigkill, endOfInput };
const char* stopName(Stop s) {
  static const char* names[] = {"unload", "SIGTERM", "SIGKILL", "end of input"};
  return names[static_cast<int>(s)];
}

struct Emission {
  int64_t update, chat;
  Clock::time_point at;
};
struct Answer {
  int64_t chat;
  std::string text;
};

class Soak {
 public:
  Soak(int chats, double rate, unsigned seed) : chats_(chats), rate_(rate), rng_(seed), seed_(seed) {}

  bool init() {
    if (!api_.ok()) return std::fprintf(stderr, "fake Bot API: %s\n", api_.error().c_str()), false;
    for (const char* m : {"sendMessage", "editMessageText"}) {
      api_.on(m, [this](const BotRequest& r) { return telegramSend(r); });
    }
    return true;
  }

  // Starts a new plugin process on the same Telegram and storage.
  bool start() {
    auto h = FakeHost::spawnBinary({}, {{"perception.emit", [this](const Envelope& e) { return emitted(e); }}});
    if (!h) return std::fprintf(stderr, "cannot start the telegram-bot binary\n"), false;
    std::shared_ptr<FakeHost> host(h.release());
    host->attach(model_);
    if (!host->waitForRequest("system.hello")) return std::fprintf(stderr, "no system.hello\n"), false;
    Json config = {{"bot_token", kToken}, {"api_base", api_.baseURL()}, {"download_dir", dir_.path()},
                   {"auto_delete_delay_seconds", 0}};
    auto r = host->load(config);
    if (r.err) {
      std::fprintf(stderr, "lifecycle.load: %s\n%s", r.err.message().c_str(), host->stderrText().c_str());
      return false;
    }
    std::lock_guard lk(mu_);
    gens_.push_back({host, host->pid()});
    live_ = host;
    accepting_ = true;
    cv_.notify_all();
    return true;
  }

  // Stops the live process the way `how` says; false when it did not end as
  // it should.
  bool stop(Stop how) {
    std::shared_ptr<FakeHost> host;
    auto asked = Clock::now();
    {
      std::unique_lock lk(mu_);
      accepting_ = false;  // no new answers; a SIGKILL cuts those in flight
      if (how != Stop::sigkill) {
        if (!cv_.wait_for(lk, 40s, [&] { return inFlight_ == 0; })) std::fprintf(stderr, "answers still in flight\n");
      }
      host = live_;
      if (!host) return false;
      stops_.push_back({how, Clock::now(), 0, -1, bench::micros(Clock::now() - asked) / 1000});
    }
    auto t0 = Clock::now();
    switch (how) {
      case Stop::unload: {
        auto r = host->call("lifecycle.unload", std::nullopt);
        if (r.err) std::fprintf(stderr, "lifecycle.unload: %s\n", r.err.message().c_str());
        host->waitForStderr("telegram.unloaded", 10s);
        host->closeInput();
        break;
      }
      case Stop::sigterm: host->signal(SIGTERM); break;
      case Stop::sigkill: host->signal(SIGKILL); break;
      case Stop::endOfInput: host->closeInput(); break;
    }
    auto status = host->waitExit(15s);
    std::lock_guard lk(mu_);
    accepting_ = false;
    live_.reset();
    auto& s = stops_.back();
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    s.status = status.value_or(-1);
    return status && *status == (how == Stop::sigkill ? 128 + SIGKILL : 0);
  }

  // Pushes updates at the rate until `until`, in a Poisson stream.
  void push(Clock::time_point until) {
    std::exponential_distribution<double> gap(rate_);
    std::uniform_int_distribution<int> pick(1, chats_);
    auto next = Clock::now();
    for (int n = 1; Clock::now() < until; ++n) {
      int64_t chat;
      {
        std::lock_guard lk(mu_);
        chat = 100000 + pick(rng_);
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(rng_)));
      }
      std::this_thread::sleep_until(next);
      Json u = {{"message", {{"message_id", n}, {"date", 1700000000},
                             {"chat", {{"id", chat}, {"type", "private"}, {"first_name", "U"}}},
                             {"from", {{"id", chat}, {"is_bot", false}, {"first_name", "U"}}},
                             {"text", "hello " + std::to_string(n)}}}};
      std::lock_guard lk(mu_);  // held so that no emission is seen before its push is noted
      int64_t id = api_.pushUpdate(std::move(u));
      pushed_[id] = {chat, Clock::now()};
    }
  }

  // One sender: takes queued answers while a process accepts them.
  void sender() {
    for (;;) {
      Answer a;
      std::shared_ptr<FakeHost> host;
      size_t gen;  // the process called, stopped by stops_[gen]
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return quit_ || (accepting_ && live_ && !answers_.empty()); });
        if (quit_ && (answers_.empty() || !accepting_ || !live_)) return;
        a = std::move(answers_.front());
        answers_.pop_front();
        host = live_;
        gen = gens_.size() - 1;
        ++inFlight_;
        ++sent_;
      }
      Json params = {{"target", {{"platform", "telegram"}, {"platform_chat_id", std::to_string(a.chat)}}},
                     {"message", {{"parts", Json::array({{{"type", "text"}, {"text", a.text}}})}}}};
      auto t0 = Clock::now();
      auto r = host->call("transmission.send", params, 30s);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::lock_guard lk(mu_);
      --inFlight_;
      cv_.notify_all();
      answerMillis_.push_back(ms);
      if (ms > 1500 && !faulted_.count(a.text)) ++slowClean_;
      std::string why;
      if (r.err) {
        if (base::is(r.err, base::ErrDeadlineExceeded())) {
          ++unanswered_;
          continue;
        }
        why = r.err.message();
        if (gen < stops_.size() && stops_[gen].how == Stop::sigkill) {
          ++cutByKill_;
          continue;
        }
      } else if (r.envelope->error) {
        why = r.envelope->error->code + ": " + r.envelope->error->message;
      } else {
        const Json res = r.envelope->result.value_or(Json());
        if (base::member(res, "success").is_boolean() && base::member(res, "success").get<bool>()) {
          ++succeeded_;
          continue;
        }
        why = base::toString(base::member(res, "error"));
      }
      (faulted_.count(a.text) ? faultFailures_ : otherFailures_)[why]++;
    }
  }

  // Peak threads and RSS of the live child, read every second.
  void sample() {
    while (!quit_) {
      pid_t pid = -1;
      {
        std::lock_guard lk(mu_);
        if (live_) pid = live_->pid();
      }
      if (pid > 0) {
        long threads = bench::procStatusKiB(pid, "Threads"), rss = bench::procStatusKiB(pid, "VmRSS");
        std::lock_guard lk(mu_);
        peakThreads_ = std::max(peakThreads_, threads);
        peakRSS_ = std::max(peakRSS_, rss);
      }
      std::this_thread::sleep_for(1s);
    }
  }

  // True once every pushed update was emitted and every answer came back.
  bool drained() {
    std::lock_guard lk(mu_);
    return firstEmit_.size() >= pushed_.size() && answers_.empty() && inFlight_ == 0;
  }

  void finish() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
      cv_.notify_all();
    }
  }

  int report(double seconds);

 private:
  HostAnswer emitted(const Envelope& req) {
    const Json params = req.params.value_or(Json());
    const Json& raw = base::member(base::member(params, "message"), "raw_data");
    int64_t id = base::toInt64(base::member(raw, "update_id"));
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(mu_);
      auto it = pushed_.find(id);
      int64_t chat = it == pushed_.end() ? 0 : it->second.first;
      emissions_.push_back({id, chat, Clock::now()});
      firstEmit_.emplace(id, Clock::now());
      delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 50)(rng_));
      answers_.push_back({chat, "answer " + std::to_string(++answerSeq_)});
      cv_.notify_all();
    }
    std::this_thread::sleep_for(delay);
    return HostAnswer::ok();
  }

  BotReply telegramSend(const BotRequest& r) {
    Json p = r.params();
    std::string text = base::toString(base::member(p, "text"));
    int kind = -1;
    {
      std::lock_guard lk(mu_);
      long n = ++sendCalls_;
      if (n % 10 == 0 && n <= 30) {
        kind = static_cast<int>(n / 10 - 1);
      } else if (std::uniform_real_distribution<double>(0, 1)(rng_) < 0.01) {
        kind = nextFault_++ % 3;
      }
      if (kind >= 0) {
        ++faults_[kind];
        faulted_.insert(text);
      }
      if (kind != 0 && kind != 1 && r.method == "sendMessage") ++shown_[text];
    }
    if (kind == 0) return BotReply::apiError(500, "Internal Server Error");
    if (kind == 1) return BotReply::badGateway();
    int64_t messageID = r.method == "editMessageText" ? base::toInt64(base::member(p, "message_id")) : ++nextMessage_;
    BotReply ok = BotReply::ok({{"message_id", messageID}, {"date", 1700000000},
                                {"chat", {{"id", base::toInt64(base::member(p, "chat_id"))}, {"type", "private"}}},
                                {"text", text}});
    return kind == 2 ? std::move(ok).after(2s) : ok;
  }

  struct Gen {
    std::shared_ptr<FakeHost> host;
    pid_t pid;
  };
  struct StopRec {
    Stop how;
    Clock::time_point at;
    double seconds;
    int status;
    double drainMillis;  // waiting for the answers in flight first
  };

  testsupport::FakeBotApi api_;
  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::HostModel> model_ = testsupport::HostModel::make();
  const int chats_;
  const double rate_;

  std::mutex mu_;
  std::condition_variable cv_;  // answers queued, a process accepting, in-flight calls back, quit
  std::mt19937 rng_;
  unsigned seed_;
  std::vector<Gen> gens_;
  std::shared_ptr<FakeHost> live_;
  bool accepting_ = false;
  std::atomic<bool> quit_{false};
  std::vector<StopRec> stops_;
  std::map<int64_t, std::pair<int64_t, Clock::time_point>> pushed_;  // update id -> chat, push time
  std::vector<Emission> emissions_;
  std::map<int64_t, Clock::time_point> firstEmit_;
  std::deque<Answer> answers_;
  long slowClean_ = 0;  // answers over 1.5 s that met no fault
  long answerSeq_ = 0, sent_ = 0, succeeded_ = 0, unanswered_ = 0, cutByKill_ = 0;
  int inFlight_ = 0;
  std::map<std::string, long> faultFailures_, otherFailures_;  // error text -> count
  std::vector<double> answerMillis_;
  long sendCalls_ = 0, faults_[3] = {0, 0, 0}, nextFault_ = 0;
  int64_t nextMessage_ = 0;
  std::set<std::string> faulted_;  // texts that met an injected fault
  std::map<std::string, int> shown_;  // text -> sendMessage calls answered with a message
  long peakThreads_ = -1, peakRSS_ = -1;
};

// A SIGKILL between two instants.
bool killBetween(const std::vector<Clock::time_point>& kills, Clock::time_point a, Clock::time_point b) {
  for (auto k : kills) {
    if (k >= a && k <= b) return true;
  }
  return false;
}

int Soak::report(double seconds) {
  std::lock_guard lk(mu_);
  std::vector<Clock::time_point> kills;
  for (const auto& s : stops_) {
    if (s.how == Stop::sigkill) kills.push_back(s.at);
  }
  // Perceptions.
  std::map<int64_t, std::vector<Clock::time_point>> byUpdate;
  for (const auto& e : emissions_) byUpdate[e.update].push_back(e.at);
  long lost[2] = {0, 0}, repeated[2] = {0, 0}, extra = 0;
  for (const auto& [id, pc] : pushed_) {
    auto it = byUpdate.find(id);
    if (it == byUpdate.end()) {
      ++lost[killBetween(kills, pc.second, Clock::now())];
      continue;
    }
    if (it->second.size() > 1) {
      ++repeated[killBetween(kills, it->second.front(), it->second.back())];
      extra += static_cast<long>(it->second.size()) - 1;
    }
  }
  std::map<int64_t, int64_t> newest;  // chat -> newest update emitted first so far
  std::set<int64_t> seen;
  long disorder = 0;
  for (const auto& e : emissions_) {
    if (!seen.insert(e.update).second) continue;
    if (newest.count(e.chat) && e.update < newest[e.chat]) ++disorder;
    newest[e.chat] = std::max(newest[e.chat], e.update);
  }
  std::vector<double> delays;
  for (const auto& [id, at] : firstEmit_) {
    if (pushed_.count(id)) delays.push_back(bench::micros(at - pushed_[id].second) / 1000);
  }
  std::printf("\nsoak of %.0f s: %d private chats, %.1f updates/s, seed %u, %zu processes\n", seconds, chats_, rate_,
              seed_, gens_.size());
  std::printf("stops:");
  for (const auto& s : stops_) {
    std::printf("  %s %.0f ms (status %d, after %.0f ms for answers in flight)", stopName(s.how), s.seconds * 1000,
                s.status, s.drainMillis);
  }
  std::printf("\nperceptions: pushed %zu, emitted distinct %zu (%zu emissions)\n", pushed_.size(), firstEmit_.size(),
              emissions_.size());
  std::printf("  lost %ld (+%ld pushed before a SIGKILL), repeated %ld after graceful stops only, %ld with a SIGKILL "
              "between (%ld extra emissions)\n",
              lost[0], lost[1], repeated[0], repeated[1], extra);
  std::printf("  per-chat order violations (first emissions) %ld\n", disorder);
  std::printf("  push -> first emit ms: p50 %.1f p99 %.1f max %.1f\n", bench::percentile(delays, 0.5),
              bench::percentile(delays, 0.99), bench::percentile(delays, 1.0));
  long faultFailed = 0, otherFailed = 0;
  for (auto& [w, n] : faultFailures_) faultFailed += n;
  for (auto& [w, n] : otherFailures_) otherFailed += n;
  std::printf("answers: queued %ld, sent %ld, succeeded %ld, failed on an injected fault %ld, failed otherwise %ld, "
              "unanswered %ld, cut by the SIGKILL %ld, never sent %zu\n",
              answerSeq_, sent_, succeeded_, faultFailed, otherFailed, unanswered_, cutByKill_, answers_.size());
  for (auto& [w, n] : faultFailures_) std::printf("  on a fault: %ld x \"%s\"\n", n, w.c_str());
  for (auto& [w, n] : otherFailures_) std::printf("  otherwise: %ld x \"%s\"\n", n, w.c_str());
  long twice = 0;
  for (auto& [text, n] : shown_) twice += n > 1;
  std::printf("  shown in Telegram more than once %ld (a send tried again after a slow answer or a cut transfer)\n",
              twice);
  std::printf("  call -> result ms: p50 %.1f p99 %.1f max %.1f; over 1.5 s without meeting a fault %ld\n",
              bench::percentile(answerMillis_, 0.5), bench::percentile(answerMillis_, 0.99),
              bench::percentile(answerMillis_, 1.0), slowClean_);
  std::printf("telegram: %ld sendMessage/editMessageText calls, faults injected: %ld x 500, %ld x HTML 502, %ld x slow "
              "2 s; %zu getUpdates, %zu sendChatAction\n",
              sendCalls_, faults_[0], faults_[1], faults_[2], api_.requests("getUpdates").size(),
              api_.requests("sendChatAction").size());
  std::printf("plugin: peak %ld threads, peak VmRSS %ld KiB; pending_updates left in storage %zu\n", peakThreads_,
              peakRSS_, model_->keys("pending_updates").size());
  // The children's WARN and ERROR lines, counted by event.
  std::map<std::string, long> events;
  std::vector<std::string> samples;
  bool tokenLeak = false;
  const bool wholeLog = std::getenv("SOAK_LOG") != nullptr;
  for (size_t g = 0; g < gens_.size(); ++g) {
    std::string text = gens_[g].host->stderrText();
    tokenLeak = tokenLeak || text.find(kToken) != std::string::npos;
    if (wholeLog) std::fprintf(stderr, "--- process %zu (pid %d)\n%s", g, gens_[g].pid, text.c_str());
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      for (const char* level : {" WARN ", " ERROR "}) {
        size_t at = line.find(level);
        if (at == std::string::npos || at > 24) continue;
        size_t from = at + std::strlen(level), sp = line.find(' ', from);
        std::string ev = line.substr(from, sp == std::string::npos ? std::string::npos : sp - from);
        if (events[std::string(level + 1) + ev]++ < 2) samples.push_back("[" + std::to_string(g) + "] " + line);
      }
    }
  }
  std::printf("plugin log, WARN/ERROR events:%s\n", events.empty() ? " none" : "");
  for (auto& [ev, n] : events) std::printf("  %ld x %s\n", n, ev.c_str());
  for (auto& s : samples) std::printf("    %s\n", s.c_str());

  bool badStop = false;
  for (const auto& s : stops_) badStop = badStop || s.status != (s.how == Stop::sigkill ? 128 + SIGKILL : 0);
  bool failed = lost[0] + lost[1] > 0 || repeated[0] > 0 || disorder > 0 || faultFailed > 0 || unanswered_ > 0 ||
                !answers_.empty() || badStop || tokenLeak;
  if (tokenLeak) std::printf("FAILED: the token reached the log\n");
  std::printf("%s\n", failed ? "FAILED" : "ok");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::ignoreSigpipe();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  double seconds = argc > 1 ? std::atof(argv[1]) : (smoke ? 8 : 60);
  int chats = argc > 2 ? std::atoi(argv[2]) : 20;
  double rate = argc > 3 ? std::atof(argv[3]) : 10;
  if (seconds <= 0 || chats <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: soak_bench [--smoke] [seconds [chats [rate]]]\n");
    return 2;
  }
  const char* seedEnv = std::getenv("SOAK_SEED");
  unsigned seed = seedEnv ? static_cast<unsigned>(std::strtoul(seedEnv, nullptr, 10)) : std::random_device{}();

  Soak soak(chats, rate, seed);
  if (!soak.init() || !soak.start()) return 1;
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::thread pusher([&] { soak.push(until); });
  std::thread sampler([&] { soak.sample(); });
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) senders.emplace_back([&] { soak.sender(); });

  bool ok = true;
  const Stop plan[] = {Stop::unload, Stop::sigterm, Stop::sigkill, Stop::endOfInput};
  const auto period = (until - t0) / 5;
  auto started = t0;
  for (int i = 0; i < 4 && ok; ++i) {
    // On time, but every process lives at least half a period (a slow
    // drain must not put two stops back to back).
    std::this_thread::sleep_until(std::max(t0 + period * (i + 1), started + period / 2));
    ok = soak.stop(plan[i]) && soak.start();
    started = Clock::now();
  }
  pusher.join();
  // The last process drains; anything repeated would come in the quiet second after.
  if (ok) ok = testsupport::eventually([&] { return soak.drained(); }, 60s);
  if (ok) std::this_thread::sleep_for(1s);
  if (!soak.stop(Stop::endOfInput)) ok = false;
  soak.finish();
  for (auto& t : senders) t.join();
  sampler.join();
  if (!ok) std::printf("the run did not complete: a start, a stop or the final drain failed\n");
  int rc = soak.report(std::chrono::duration<double>(until - t0).count());
  return ok ? rc : 1;
}
