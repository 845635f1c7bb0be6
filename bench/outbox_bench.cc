// The outbox under a busy deployment's load, in process, against the fake
// Bot API with Telegram's flood control (tests/support/fake_flood.h):
// 20 chats (15 private, 5 groups), 10 answers a second spread over them
// (a group gets a quarter of a private chat's share, within its budget),
// and 5 live streams posting an edit of their message every 400 ms
// (coalesced by the outbox). Answers run as blocking calls on 40 "host
// request" threads, as the SDK runs them; the edits are posted jobs.
//
// Prints: answers sent and delivered, 429s met and calls during a hold,
// answer latency p50/p99 (from when the answer was due), stream edits per
// chat per minute, and the process's threads and RSS.
//
// Usage: outbox_bench [seconds]   (default 60; 600 for the 10-minute run)
//        outbox_bench --smoke     (3 s)
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/task.h"
#include "proc_usage.h"
#include "smoke.h"
#include "support/fake_bot_api.h"
#include "support/fake_flood.h"
#include "telegram/outbound/api.h"
#include "telegram/outbound/outbox.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Answer {
  std::string chat;
  Clock::time_point due;
};

struct Figures {
  std::mutex mu;
  std::vector<double> latencyMs;
  int64_t delivered = 0, failed = 0;
  std::map<std::string, int64_t> edits;  // chat -> edits delivered
};

}  // namespace

int main(int argc, char** argv) {
  bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  auto duration = std::chrono::seconds(smoke ? 3 : (argc > 1 ? std::atoi(argv[1]) : 60));
  if (duration.count() <= 0) duration = 60s;

  testsupport::FakeBotApi::Options opt;
  opt.strict = false;
  testsupport::FakeBotApi bot(opt);
  if (!bot.ok()) {
    std::fprintf(stderr, "fake Bot API: %s\n", bot.error().c_str());
    return 1;
  }
  auto flood = std::make_shared<testsupport::FakeFlood>();
  bot.setFlood(flood);

  Figures fig;
  bot.on("editMessageText", [&](const testsupport::BotRequest& r) {
    std::lock_guard lk(fig.mu);
    ++fig.edits[base::toString(r.params()["chat_id"])];
    return testsupport::BotReply::ok(true);
  });

  telegram::botAPI api;
  api.client = telegram::newHTTPClient("");
  api.base = bot.baseURL();
  api.token = "1:bench";
  api.outbox = std::make_shared<telegram::Outbox>();

  std::vector<std::string> chats;
  for (int i = 0; i < 15; ++i) chats.push_back(std::to_string(1000 + i));
  for (int i = 0; i < 5; ++i) chats.push_back(std::to_string(-2000 - i));
  std::vector<double> weights;
  for (const auto& c : chats) weights.push_back(c.starts_with("-") ? 0.25 : 1.0);
  std::vector<std::string> streamChats = {chats[0], chats[1], chats[2], chats[15], chats[16]};

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Answer> queue;
  bool closing = false;
  std::vector<std::thread> answerers;
  for (int i = 0; i < 40; ++i) {
    answerers.emplace_back([&] {
      for (;;) {
        Answer a;
        {
          std::unique_lock lk(qmu);
          qcv.wait(lk, [&] { return closing || !queue.empty(); });
          if (queue.empty()) return;
          a = std::move(queue.front());
          queue.pop_front();
        }
        auto ctx = base::Context::withTimeout(base::Context::background(), 5min);
        base::Error err = telegram::callTelegramJSON(ctx, api.in(telegram::Lane::kAnswer), "sendMessage",
                                                     {{"chat_id", a.chat}, {"text", "an answer"}}, nullptr);
        ctx->cancel();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - a.due).count();
        std::lock_guard lk(fig.mu);
        if (err) {
          ++fig.failed;
        } else {
          ++fig.delivered;
          fig.latencyMs.push_back(ms);
        }
      }
    });
  }

  std::mt19937 rng(7);
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  auto start = Clock::now();
  int64_t sent = 0;
  int tick = 0;
  for (auto next = start; next - start < duration; next += 100ms, ++tick) {
    std::this_thread::sleep_until(next);
    {
      std::lock_guard lk(qmu);
      queue.push_back({chats[pick(rng)], next});  // 10 answers a second
      ++sent;
    }
    qcv.notify_one();
    if (tick % 4 == 0) {  // every 400 ms, each stream's latest text
      for (size_t s = 0; s < streamChats.size(); ++s) {
        const std::string chat = streamChats[s];
        int64_t messageID = static_cast<int64_t>(s) + 1;
        std::string text = "stream text " + std::to_string(tick);
        api.outbox->post(telegram::Lane::kLive, chat, "edit:" + std::to_string(messageID),
                         [&api, chat, messageID, text] {
                           return telegram::callTelegramJSON(
                               base::Context::background(), api.in(telegram::Lane::kLive), "editMessageText",
                               {{"chat_id", chat}, {"message_id", messageID}, {"text", text}}, nullptr);
                         });
      }
    }
  }
  {
    std::lock_guard lk(qmu);
    closing = true;
  }
  qcv.notify_all();
  for (auto& t : answerers) t.join();
  double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;

  long threads = bench::procStatusKiB(getpid(), "Threads");
  long rss = bench::procStatusKiB(getpid(), "VmRSS");
  auto stats = flood->stats();
  auto box = api.outbox->stats();
  std::lock_guard lk(fig.mu);
  std::printf("outbox_bench: %lld s of load, 20 chats (5 groups), 10 answers/s, 5 streams\n",
              static_cast<long long>(duration.count()));
  std::printf("answers sent %lld, delivered %lld, failed %lld\n", static_cast<long long>(sent),
              static_cast<long long>(fig.delivered), static_cast<long long>(fig.failed));
  std::printf("429s met %lld, calls during a hold %lld (outbox saw %llu floods, coalesced %llu edits)\n",
              static_cast<long long>(stats.refused), static_cast<long long>(stats.duringHold),
              static_cast<unsigned long long>(box.floods), static_cast<unsigned long long>(box.coalesced));
  std::printf("answer latency p50 %.0f ms, p99 %.0f ms\n", bench::percentile(fig.latencyMs, 0.5),
              bench::percentile(fig.latencyMs, 0.99));
  for (const auto& c : streamChats) {
    std::printf("stream edits into %s: %.1f per minute\n", c.c_str(), static_cast<double>(fig.edits[c]) / minutes);
  }
  std::printf("threads %ld (outbox: %zu, the rest are this bench's 40 answerers and the fake server), RSS %ld KiB\n",
              threads, 1 + telegram::Outbox::kWorkers, rss);
  // Jobs may still be queued; the process ends without running destructors
  // under them.
  base::exitProcess(0);
}
