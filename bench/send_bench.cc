// "transmission.send" of one Markdown text part through the real
// telegram-bot binary into a fake Bot API on loopback, against a bare
// sendMessage POST of the same body to the same server from this process:
//   1. send: the host calls "transmission.send" over the pipes; the plugin
//      renders the Markdown to HTML and POSTs sendMessage; timed from the
//      call to its answer. The host is HostDriver, a single-threaded driver
//      as lean as a real host;
//   2. bare POST: the body the plugin sent (taken from the fake server's
//      record) POSTed with libcurl on one reused easy handle (keep-alive);
//   3. bus round trip: "lifecycle.config.get" through the same driver, to
//      show how much of a send is the bus.
// The three run in alternating rounds so that they see the same load; p50 and
// p99 of each, and the ratio of the p50s. The fake server notes when each
// sendMessage arrives, which splits a send and a bare POST into the way there
// (up to the server's handler) and the way back; the plugin's CPU time and
// context switches per send and per bus round trip show where the rest goes.
// The physical limit of a send is one bus round trip plus one bare POST; the
// send is set against the bare POST and against that sum.
//   send_bench [--smoke] [N]   (iterations of each; default 2000, smoke 20)
//
// Every send must succeed and every sendMessage of the plugin must carry the
// same body as the first; the bare POSTs must get an "ok" answer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "base/json.h"
#include "base/task.h"
#include "host_driver.h"
#include "proc_usage.h"
#include "smoke.h"
#include "support/fake_bot_api.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace {

using base::Json;
using bench::HostDriver;
using bench::micros;
using bench::percentile;
using bench::Usage;
using bench::UsageMeter;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "4242:send-bench-token";
// Marks the bench's own POSTs in the fake server's record.
constexpr const char* kBareHeader = "X-Bench-Bare: 1";

// About 420 bytes of what an agent writes: emphasis, code, a link, a list.
constexpr const char* kMarkdown =
    "Here is the **weekly summary** for the `telegram-bot` rollout. Most checks passed; see the "
    "[dashboard](https://example.com/dash?id=42&view=full) for the details.\n\n"
    "- **latency**: p50 steady at `12 ms` on the busiest chat\n"
    "- errors dropped below 0.1% after the *retry* fix\n"
    "- the long poll reconnects within `2 s` after a proxy restart\n\n"
    "Next: compare `v1.4` with `v1.5` and flag any change < 5% or > 10% in either direction.";

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// sendMessage POSTs of a fixed body on one easy handle, which keeps its
// connection between requests.
class BarePost {
 public:
  BarePost(const std::string& url, std::string body, const std::string& contentType) : body_(std::move(body)) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, ("Content-Type: " + contentType).c_str());
    headers_ = curl_slist_append(headers_, kBareHeader);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  }
  ~BarePost() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }

  // One POST; false (with a message) unless the server answered 200 "ok".
  bool post() {
    answer_.clear();
    CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200 || answer_.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "bare POST: %s, status %ld, answer %s\n", curl_easy_strerror(rc), status,
                   answer_.c_str());
      return false;
    }
    return true;
  }

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string answer_;
};

// When the latest sendMessage reached the fake server's handler; the
// requests come one at a time.
class Arrival {
 public:
  void mark() {
    std::lock_guard lk(mu_);
    at_ = Clock::now();
  }
  Clock::time_point at() const {
    std::lock_guard lk(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point at_{};
};

struct Rig {
  testsupport::TempDir dir;
  testsupport::FakeBotApi bot;
  std::shared_ptr<Arrival> arrival = std::make_shared<Arrival>();
  std::unique_ptr<HostDriver> host;
  pid_t pid = -1;


  bool start() {
    if (!bot.ok()) {
      std::fprintf(stderr, "fake Bot API: %s\n", bot.error().c_str());
      return false;
    }
    // The fake's own answer for sends, with the arrival noted first.
    auto arrivalRef = arrival;
    auto nextID = std::make_shared<std::atomic<int64_t>>(1);
    bot.on("sendMessage", [arrivalRef, nextID](const testsupport::BotRequest& r) {
      arrivalRef->mark();
      Json p = r.params();
      return testsupport::BotReply::ok({{"message_id", nextID->fetch_add(1)},
                                        {"date", 1700000000},
                                        {"chat", {{"id", base::toInt64(base::member(p, "chat_id"))}}},
                                        {"text", base::member(p, "text")}});
    });
    // The fake server keeps no budgets: Telegram's pacing is scaled down
    // (test-only setting) so that the figures are the plugin's own work.
    host = HostDriver::spawn(testsupport::botBinary(), {std::string(benchsupport::kNoPacingEnv)}, true);
    if (!host) {
      std::fprintf(stderr, "cannot start the telegram-bot binary\n");
      return false;
    }
    pid = host->pid();
    Json config = {{"bot_token", kToken},
                   {"api_base", bot.baseURL()},
                   {"download_dir", dir.path()},
                   {"auto_delete_delay_seconds", 0}};
    // Polling, and done with the start-up calls.
    return bench::loadPlugin(*host, config, [&] {
      return bot.requests("getUpdates").size() >= 1 && bot.requests("setMyCommands").size() >= 1;
    });
  }

  // One "transmission.send" of the Markdown part into chat -42.
  bool send() {
    Json params = {{"target", {{"platform", "telegram"}, {"platform_chat_id", "-42"}}},
                   {"message",
                    {{"parts", Json::array({{{"type", "text"}, {"text", kMarkdown}}})}, {"metadata", Json::object()}}}};
    auto r = host->call("transmission.send", params, 10s);
    const Json result = r && r->result ? *r->result : Json();
    if (!r || r->kind != pluginbus::kResponse || base::member(result, "success") != true ||
        !base::member(result, "platform_message_id").is_string()) {
      std::string why = !r ? r.error().message() : r->error ? r->kind + " " + r->error->code + ": " + r->error->message : r->kind;
      std::fprintf(stderr, "transmission.send failed: %s, result %s\n", why.c_str(), result.dump().c_str());
      return false;
    }
    return true;
  }

  bool roundTrip() { return bench::bareRoundTrip(*host); }

  bool shutdown() { return bench::endPlugin(*host); }
};

struct Series {
  std::vector<double> total, there, back;  // back: the server's arrival to the end
};

// `n` timed calls of `f`; with `arrival`, each is split at the server's
// arrival time, which must fall inside the call.
template <typename F>
bool timed(int n, Series* into, const Arrival* arrival, F&& f) {
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    if (!f()) return false;
    auto end = Clock::now();
    if (!into) continue;
    into->total.push_back(micros(end - start));
    if (!arrival) continue;
    auto at = arrival->at();
    if (at < start || at > end) {
      std::fprintf(stderr, "the request did not reach the fake server's sendMessage during the call\n");
      return false;
    }
    into->there.push_back(micros(at - start));
    into->back.push_back(micros(end - at));
  }
  return true;
}

void row(const char* name, const std::vector<double>& v) {
  std::printf("  %-28s %8.1f %8.1f %8.1f %9.1f\n", name, percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99),
              percentile(v, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  base::ignoreSigpipe();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init failed\n");
    return 1;
  }
  // Smoke mode: a few iterations of each measurement, figures printed.
  const bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  const int defaultN = smoke ? 20 : 2000;
  int n = argc > 1 ? std::atoi(argv[1]) : defaultN;
  if (n <= 0) n = defaultN;
  bench::printMachine();

  Rig rig;
  if (!rig.start()) return 1;

  // A first send shows what the plugin puts on the wire and which host
  // services it asks for on the way.
  auto hostCalls0 = rig.host->requestCounts();
  if (!rig.send()) return 1;
  std::map<std::string, long> hostCalls;
  for (const auto& [method, count] : rig.host->requestCounts()) {
    long before = hostCalls0.count(method) ? hostCalls0.at(method) : 0;
    if (count > before) hostCalls[method] = count - before;
  }
  auto first = rig.bot.last("sendMessage");
  if (!first) {
    std::fprintf(stderr, "the send reached no sendMessage\n");
    return 1;
  }
  const std::string wireBody = first->body;
  std::string text = base::toString(base::member(first->json, "text"));
  for (const char* tag : {"<b>", "<code>", "<a href="}) {
    if (text.find(tag) == std::string::npos) {
      std::fprintf(stderr, "the sent text lacks %s: %s\n", tag, wireBody.c_str());
      return 1;
    }
  }
  std::string contentType = first->header("Content-Type");
  std::printf("one text part: %zu bytes of Markdown -> sendMessage body of %zu bytes (%s)\n", std::strlen(kMarkdown),
              wireBody.size(), contentType.c_str());
  std::printf("host calls of the plugin during a send:");
  if (hostCalls.empty()) std::printf(" none");
  for (const auto& [method, count] : hostCalls) std::printf(" %s x%ld", method.c_str(), count);
  std::printf("\n");

  long sends = 1, bares = 0;
  {
    BarePost bare(rig.bot.baseURL() + "/bot" + kToken + "/sendMessage", wireBody,
                  contentType.empty() ? "application/json" : contentType);
    auto sendFn = [&] {
      ++sends;
      return rig.send();
    };
    auto bareFn = [&] {
      ++bares;
      return bare.post();
    };
    auto busFn = [&] { return rig.roundTrip(); };
    int warmup = std::min(n / 10 + 1, 200);
    const Arrival* at = rig.arrival.get();
    if (!timed(warmup, nullptr, at, sendFn) || !timed(warmup, nullptr, at, bareFn) ||
        !timed(warmup, nullptr, nullptr, busFn)) {
      return 1;
    }

    constexpr int kRounds = 10;
    Series sendS, bareS, busS;
    Usage sendUsage, busUsage;  // the plugin's
    for (int round = 0; round < kRounds; ++round) {
      int k = n / kRounds + (round < n % kRounds);
      {
        UsageMeter meter(rig.pid, &sendUsage);
        if (!timed(k, &sendS, at, sendFn)) return 1;
      }
      if (!timed(k, &bareS, at, bareFn)) return 1;
      UsageMeter meter(rig.pid, &busUsage);
      if (!timed(k, &busS, nullptr, busFn)) return 1;
    }
    const auto &sendT = sendS.total, &bareT = bareS.total, &busT = busS.total;

    // The plugin's bodies, and the connections each side opened (a request
    // from another client port than the side's previous one).
    long pluginSends = 0, pluginConns = 0, bareConns = 0;
    int pluginPort = -1, barePort = -1;
    for (const auto& r : rig.bot.requests("sendMessage")) {
      if (!r.header("X-Bench-Bare").empty()) {
        bareConns += r.remotePort != barePort;
        barePort = r.remotePort;
        continue;
      }
      ++pluginSends;
      pluginConns += r.remotePort != pluginPort;
      pluginPort = r.remotePort;
      if (r.body != wireBody) {
        std::fprintf(stderr, "a sendMessage body differs from the first:\n%s\n%s\n", r.body.c_str(), wireBody.c_str());
        return 1;
      }
    }
    if (pluginSends != sends) {
      std::fprintf(stderr, "%ld sends made %ld sendMessage requests\n", sends, pluginSends);
      return 1;
    }

    double sendP50 = percentile(sendT, 0.5), bareP50 = percentile(bareT, 0.5), busP50 = percentile(busT, 0.5);
    std::printf("\n%d of each, %d alternating rounds:\n", n, kRounds);
    std::printf("  %-28s %8s %8s %8s %9s\n", "", "p50 us", "p90 us", "p99 us", "max us");
    row("transmission.send", sendT);
    row("  call -> server's handler", sendS.there);
    row("  server's handler -> answer", sendS.back);
    row("bare sendMessage POST", bareT);
    row("  POST -> server's handler", bareS.there);
    row("  server's handler -> answer", bareS.back);
    row("bus round trip (config.get)", busT);
    std::printf("  connections opened: plugin %ld for %ld sends, bare POST %ld for %ld posts\n", pluginConns,
                pluginSends, bareConns, bares);
    if (rig.pid > 0) {
      double timedSends = static_cast<double>(sendT.size()), trips = static_cast<double>(busT.size());
      std::printf("  plugin CPU %.1f us and %.1f context switches per send; %.1f us and %.1f per bus round trip\n",
                  sendUsage.cpuMicros / timedSends, static_cast<double>(sendUsage.switches) / timedSends,
                  busUsage.cpuMicros / trips, static_cast<double>(busUsage.switches) / trips);
    }
    std::printf("  send p50 = bus %.1f + bare POST %.1f + rest %.1f us\n", busP50, bareP50, sendP50 - busP50 - bareP50);
    std::printf("  physical limit: bus round trip p50 + bare POST p50 = %.1f us\n", busP50 + bareP50);
    double ratio = sendP50 / bareP50;
    std::printf("  p50 send / bare POST %.2f (goal <= 1.5x: %s)\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
    std::printf("  p99 send / bare POST %.2f\n", percentile(sendT, 0.99) / percentile(bareT, 0.99));
    std::printf("  p50 send / (bus + bare POST) %.2f\n", sendP50 / (busP50 + bareP50));
  }
  if (!rig.shutdown()) return 1;
  curl_global_cleanup();
  return 0;
}
