// The real telegram-bot binary's threads and memory under answers that wait
// and under a long run of answers, against the fake Bot API:
//   1. waiting: N chats (default 1,000) each get one "transmission.send"
//      while every sendMessage meets a 60 s hold (429 with retry_after 60),
//      so every answer waits; the plugin's threads and RSS are sampled every
//      100 ms for 5 s;
//   2. sends: S answers (default 100,000) into 100 private chats, 32 in
//      flight, the outbox's pacing scaled down (a test-only setting) so that
//      the sends, not the budgets, are timed; RSS after every S/10 sends,
//      once with MALLOC_ARENA_MAX=1 in the child's environment and once
//      without. The run is flat after warm-up when RSS grows by at most
//      64 KiB per 10,000 sends over its second half (6.5 bytes a send:
//      allocator noise, nothing kept per send).
// The host is lean: a pluginbus::Conn on the child's pipes, answering the
// plugin's own calls with empty results, recording nothing.
//
// Usage: outbox_load_bench [--smoke] [chats [sends]]   (smoke: 200 chats, 2 s,
//        10,000 sends). Exit status 1 when the plugin could not be driven
//        (no start, a send that failed); the figures are printed, not judged.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "pluginbus/conn.h"
#include "pluginbus/stream.h"
#include "proc_usage.h"
#include "smoke.h"
#include "support/child_process.h"
#include "support/fake_bot_api.h"
#include "support/host_model.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using pluginbus::Envelope;
using testsupport::BotReply;
using testsupport::BotRequest;
using testsupport::HostAnswer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "4242:outbox-load-bench";

// The plugin binary on pipes with a Conn whose read loop runs on a thread of
// its own; the plugin's calls are answered on tasks.
class LeanHost {
 public:
  static std::unique_ptr<LeanHost> spawn(const std::vector<std::string>& env) {
    auto child = testsupport::ChildProcess::spawn(
        {.path = testsupport::botBinary(), .env = env, .err = testsupport::ChildOptions::Stream::TempFile});
    if (!child) {
      std::fprintf(stderr, "cannot start the plugin: %s\n", child.error().message().c_str());
      return nullptr;
    }
    std::unique_ptr<LeanHost> h(new LeanHost());
    h->child_ = std::move(*child);
    h->stream_ = pluginbus::pipeStream(h->child_->takeStdout(), h->child_->takeStdin());
    // The handler answers through the connection it belongs to.
    auto weak = std::make_shared<std::weak_ptr<pluginbus::Conn>>();
    h->conn_ = std::make_shared<pluginbus::Conn>("bench-host", h->stream_, [weak](Envelope env) { answer(*weak, std::move(env)); });
    *weak = h->conn_;
    h->reader_ = std::thread([conn = h->conn_] { conn->ReadLoop(); });
    return h;
  }
  ~LeanHost() {
    (void)stream_->close();
    if (!child_->wait(15s)) {
      std::fprintf(stderr, "the plugin did not exit within 15 s after the end of its input\n");
      child_->kill();
      child_->wait(5s);
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return child_->pid(); }
  std::string log() const { return child_->capturedStderr(); }
  pluginbus::CallReply call(const std::string& method, std::optional<Json> params, std::chrono::milliseconds timeout) {
    return conn_->CallStream(base::Context::background(), method, std::move(params), timeout);
  }
  void callAsync(const std::string& method, Json params, std::chrono::milliseconds timeout,
                 pluginbus::Conn::ReplyCallback done) {
    conn_->CallAsync(base::Context::background(), method, std::move(params), timeout, std::move(done));
  }
  // Loads the plugin against `api`; false (with the log) when it fails.
  bool load(const testsupport::FakeBotApi& api, const testsupport::TempDir& dir) {
    Json config = {{"bot_token", kToken}, {"api_base", api.baseURL()}, {"download_dir", dir.path()},
                   {"auto_delete_delay_seconds", 0}};
    auto r = call("lifecycle.load", Json{{"config", config}}, 15s);
    if (r.err || !r.envelope || r.envelope->kind != pluginbus::kResponse) {
      std::fprintf(stderr, "lifecycle.load failed: %s; the plugin's log:\n%s\n", r.err.message().c_str(), log().c_str());
      return false;
    }
    return true;
  }

 private:
  LeanHost() = default;

  static void answer(const std::weak_ptr<pluginbus::Conn>& weak, Envelope req) {
    if (req.kind != pluginbus::kRequest) return;
    (void)base::spawn([weak, req = std::move(req)] {
      auto conn = weak.lock();
      if (!conn) return;
      Json result = Json::object();
      if (req.method == "system.hello") {
        result = {{"protocol_version", 1}, {"caps_granted", Json::array()}};
      } else if (req.method == "event.subscribe" || req.method == "agent.event.subscribe") {
        result = {{"subscription_id", "sub-" + base::toString(base::member(req.params.value_or(Json()), "pattern"))}};
      }
      (void)conn->Send(testsupport::answerEnvelope(req, HostAnswer::ok(std::move(result))));
    });
  }

  std::unique_ptr<testsupport::ChildProcess> child_;
  std::shared_ptr<pluginbus::Stream> stream_;
  std::shared_ptr<pluginbus::Conn> conn_;
  std::thread reader_;
};

Json sendParams(const std::string& chat, const std::string& text) {
  return {{"target", {{"platform", "telegram"}, {"platform_chat_id", chat}}},
          {"message", {{"parts", {{{"type", "text"}, {"text", text}}}}}}};
}

// Samples the child's threads and RSS every 100 ms for `span`.
void sampleWaiting(pid_t pid, std::chrono::milliseconds span, long& peakThreads, long& peakRSS) {
  for (auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    peakThreads = std::max(peakThreads, bench::procStatusKiB(pid, "Threads"));
    peakRSS = std::max(peakRSS, bench::procStatusKiB(pid, "VmRSS"));
  }
}

bool runWaiting(int chats, std::chrono::milliseconds span) {
  testsupport::FakeBotApi api;
  testsupport::TempDir dir;
  std::mutex mu;
  std::set<std::string> tried;
  api.on("sendMessage", [&](const BotRequest& r) {
    std::lock_guard lk(mu);
    tried.insert(base::toString(r.params()["chat_id"]));
    return BotReply::tooManyRequests(60);
  });
  auto answered = std::make_shared<std::atomic<int>>(0);
  long idleThreads = 0, idleRSS = 0, peakThreads = 0, peakRSS = 0;
  int answeredInTime = 0;
  {
    auto host = LeanHost::spawn({});
    if (!host || !host->load(api, dir)) return false;
    std::this_thread::sleep_for(500ms);  // started: polling, subscriptions
    idleThreads = bench::procStatusKiB(host->pid(), "Threads");
    idleRSS = bench::procStatusKiB(host->pid(), "VmRSS");
    for (int i = 0; i < chats; ++i) {
      host->callAsync("transmission.send", sendParams(std::to_string(30000 + i), "waiting"), 300s,
                      [answered](pluginbus::CallReply) { ++*answered; });
    }
    sampleWaiting(host->pid(), span, peakThreads, peakRSS);
    answeredInTime = answered->load();
  }
  std::lock_guard lk(mu);
  std::printf("%d chats each with an answer waiting (every send held 60 s), sampled for %.1f s:\n", chats,
              std::chrono::duration<double>(span).count());
  std::printf("  threads: %ld idle, peak %ld      (goal: at most 12)\n", idleThreads, peakThreads);
  std::printf("  RSS:     %ld KiB idle, peak %ld KiB   (goal: under 61440 KiB)\n", idleRSS, peakRSS);
  std::printf("  chats tried at Telegram: %zu of %d; answered before the end: %d\n", tried.size(), chats,
              answeredInTime);
  return true;
}

// One run of `sends` answers; false when the plugin could not be driven.
bool runSends(long sends, bool oneArena) {
  testsupport::FakeBotApi api;
  testsupport::TempDir dir;
  std::vector<std::string> env = {benchsupport::kNoPacingEnv};
  if (oneArena) env.push_back("MALLOC_ARENA_MAX=1");
  auto host = LeanHost::spawn(env);
  if (!host || !host->load(api, dir)) return false;
  constexpr int kInFlight = 32, kChats = 100;
  const long step = sends / 10;
  std::atomic<long> next{0}, done{0}, failed{0};
  std::string firstFailure;
  std::mutex mu;
  std::vector<std::thread> senders;
  auto start = Clock::now();
  for (int t = 0; t < kInFlight; ++t) {
    senders.emplace_back([&] {
      for (long n; (n = next++) < sends;) {
        auto r = host->call("transmission.send", sendParams(std::to_string(1000 + n % kChats), "answer " + std::to_string(n)), 30s);
        bool ok = !r.err && r.envelope && r.envelope->result && base::member(*r.envelope->result, "success") == true;
        if (!ok) {
          ++failed;
          std::lock_guard lk(mu);
          if (firstFailure.empty()) firstFailure = r.err ? r.err.message() : (r.envelope && r.envelope->result ? r.envelope->result->dump() : "no result");
        }
        ++done;
      }
    });
  }
  std::vector<long> rss;
  for (long mark = step; mark <= sends; mark += step) {
    while (done < mark && failed == 0) std::this_thread::sleep_for(2ms);
    if (failed > 0) break;
    rss.push_back(bench::procStatusKiB(host->pid(), "VmRSS"));
    api.clearRequests();  // the fake's record would grow with the run
  }
  for (auto& t : senders) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long threads = bench::procStatusKiB(host->pid(), "Threads");
  std::printf("%ld sends into %d chats, %d in flight%s: %.1f s (%.0f a second), %ld failed, %ld threads at the end\n",
              sends, kChats, kInFlight, oneArena ? ", MALLOC_ARENA_MAX=1" : "", secs, static_cast<double>(done) / secs,
              failed.load(), threads);
  if (failed > 0) {
    std::fprintf(stderr, "a send failed: %s\n", firstFailure.c_str());
    return false;
  }
  std::printf("  RSS (KiB) every %ld sends:", step);
  for (long v : rss) std::printf(" %ld", v);
  std::printf("\n");
  if (rss.size() >= 6) {
    // The growth per step over the second half of the run, after warm-up.
    size_t half = rss.size() / 2;
    double perStep = static_cast<double>(rss.back() - rss[half - 1]) / static_cast<double>(rss.size() - half);
    bool flat = perStep <= 64.0 * static_cast<double>(step) / 10000;
    std::printf("  flat after warm-up: %s (%+.0f KiB per %ld sends over the second half, %.1f bytes a send; "
                "flat: at most 64 KiB per 10,000)\n",
                flat ? "yes" : "no", perStep, step, perStep * 1024 / static_cast<double>(step));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  int chats = argc > 1 ? std::atoi(argv[1]) : (smoke ? 200 : 1000);
  long sends = argc > 2 ? std::atol(argv[2]) : (smoke ? 10000 : 100000);
  if (chats <= 0 || sends < 10) {
    std::fprintf(stderr, "usage: outbox_load_bench [--smoke] [chats [sends]]\n");
    return 2;
  }
  bench::printMachine();
  bool ok = runWaiting(chats, smoke ? 2s : 5s);
  ok = runSends(sends, true) && ok;
  ok = runSends(sends, false) && ok;
  return ok ? 0 : 1;
}
