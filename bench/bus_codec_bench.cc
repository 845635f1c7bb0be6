// Throughput of the envelope codec for envelopes of about 200 B, 4 KiB and
// 1 MiB, each against a bare nlohmann::json parse + dump of the same bytes in
// the same run:
//   codec    decodeEnvelope(text) then encodeEnvelope(decoded)
//   baseline Json::parse(text) then dump()
// Decode and encode are also timed apart (against parse and dump), and the
// frame path (FrameWriter + FrameReader over an in-memory stream) is shown
// for reference. The ratios are printed after the usual benchmark table.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"
#include "smoke.h"

namespace {

using base::Json;
using pluginbus::Envelope;

// Small deterministic generator, so every run measures the same envelopes.
class Rand {
 public:
  unsigned next(unsigned n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(state_ >> 33) % n;
  }

 private:
  unsigned long long state_ = 7;
};

const char* const kWords[] = {"the",   "agent", "calls", "a",    "tool",  "and",  "reads", "its",   "result",
                              "chain", "日志",  "模型",  "会话", "回复",  "quote\"d", "tab\there", "line\nbreak",
                              "url",   "https://example.com/a?b=1&c=2", "<b>bold</b>"};

std::string sentence(Rand& r, unsigned minWords, unsigned spread) {
  std::string s;
  for (unsigned i = 0, n = minWords + r.next(spread); i < n; ++i) {
    if (i) s += ' ';
    s += kWords[r.next(sizeof kWords / sizeof kWords[0])];
  }
  return s;
}

// One content part of a transmitted message: text, an image with metadata,
// or a tool result with nested arguments.
Json part(Rand& r, int i) {
  switch (r.next(3)) {
    case 0:
      return {{"type", "text"}, {"text", sentence(r, 20, 60)}};
    case 1:
      return {{"type", "image"},
              {"path", "/var/lib/bot/downloads/-100123456/" + std::to_string(1000 + i) + ".jpg"},
              {"mime", "image/jpeg"},
              {"size", 48213 + r.next(100000)},
              {"width", 1280},
              {"height", 720},
              {"ratio", 1.7777777777777777}};
    default:
      return {{"type", "tool_result"},
              {"tool", "telegram_download"},
              {"call_id", "call_" + std::to_string(r.next(1000000))},
              {"arguments", {{"file_id", "AgACAgIAAxkBAAI" + std::to_string(r.next(99999))}, {"retries", 3}}},
              {"result", {{"success", true}, {"elapsed_ms", 12.5 + r.next(1000)}, {"note", sentence(r, 3, 8)}}}};
  }
}

// The host's answer to a storage read, about 200 bytes: a nested value with
// strings, a boolean and a number.
std::string smallEnvelope() {
  Envelope env{.jsonrpc = "2.0", .id = "7f1c2a9e-4b3d-4e8a-9c61-0d2f5b7a8e13", .kind = "RESPONSE"};
  env.result = Json{{"found", true},
                    {"value", {{"chat_id", "-1001234"}, {"enabled", true}, {"n", 3.5}, {"at", "2026-01-02T15:04:05Z"}}}};
  return pluginbus::encodeEnvelope(env);
}

// A "transmission.send" request whose encoding is about `target` bytes:
// parts are added until the next would pass the target.
std::string largeEnvelope(size_t target) {
  Rand r;
  Envelope env{.jsonrpc = "2.0", .id = "7f1c2a9e-4b3d-4e8a-9c61-0d2f5b7a8e13", .kind = "REQUEST",
               .method = "transmission.send"};
  env.meta.pluginID = "telegram-bot";
  env.meta.caps = {"storage", "chain.read"};
  Json params = {{"target", {{"platform", "telegram"}, {"chat_id", "-100123456"}, {"reply_to", 42}}},
                 {"message", {{"chain_id", "main"}, {"parts", Json::array()}}}};
  Json& parts = params["message"]["parts"];
  // Sizes are added up part by part (re-encoding the whole envelope for each
  // part took minutes for 1 MiB); the encoding may differ from the sum by
  // its escapes, so the target is approximate.
  env.params = params;
  size_t size = pluginbus::encodeEnvelope(env).size();
  for (int i = 0;; ++i) {
    Json p = part(r, i);
    size_t add = p.dump().size() + (i > 0 ? 1 : 0);
    if (i > 0 && size + add > target) break;
    size += add;
    parts.push_back(std::move(p));
  }
  env.params = std::move(params);
  return pluginbus::encodeEnvelope(env);
}

struct Size {
  const char* label;
  size_t bytes;
};
const Size kSizes[] = {{"200B", 200}, {"4KiB", 4096}, {"1MiB", 1 << 20}};

const std::string& envelopeText(size_t i) {
  static std::vector<std::string> texts = [] {
    std::vector<std::string> v;
    for (const auto& s : kSizes) v.push_back(s.bytes < 1024 ? smallEnvelope() : largeEnvelope(s.bytes));
    return v;
  }();
  return texts[i];
}

void setBytes(benchmark::State& state, size_t i) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * envelopeText(i).size()));
}

void BM_Codec(benchmark::State& state, size_t i) {
  const std::string& text = envelopeText(i);
  std::string out;
  for (auto _ : state) {
    auto env = pluginbus::decodeEnvelope(text);
    if (!env) state.SkipWithError(env.error().message().c_str());
    out.clear();
    pluginbus::encodeEnvelope(*env, out);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, i);
}

void BM_Baseline(benchmark::State& state, size_t i) {
  const std::string& text = envelopeText(i);
  for (auto _ : state) {
    Json j = Json::parse(text);
    std::string out = j.dump();
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, i);
}

void BM_Decode(benchmark::State& state, size_t i) {
  const std::string& text = envelopeText(i);
  for (auto _ : state) {
    auto env = pluginbus::decodeEnvelope(text);
    benchmark::DoNotOptimize(env);
  }
  setBytes(state, i);
}

void BM_Parse(benchmark::State& state, size_t i) {
  const std::string& text = envelopeText(i);
  for (auto _ : state) {
    Json j = Json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  setBytes(state, i);
}

void BM_Encode(benchmark::State& state, size_t i) {
  auto env = pluginbus::decodeEnvelope(envelopeText(i));
  for (auto _ : state) {
    std::string out = pluginbus::encodeEnvelope(*env);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, i);
}

void BM_Dump(benchmark::State& state, size_t i) {
  Json j = Json::parse(envelopeText(i));
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, i);
}

// A stream that reads back what was written to it; one thread only.
class MemoryStream : public pluginbus::Stream {
 public:
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    return take;
  }
  base::Error write(const char* buf, size_t n) override {
    data_.append(buf, n);
    return {};
  }
  base::Error close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Writes the decoded envelope as a frame and reads it back.
void BM_Frames(benchmark::State& state, size_t i) {
  auto env = pluginbus::decodeEnvelope(envelopeText(i));
  auto stream = std::make_shared<MemoryStream>();
  pluginbus::FrameWriter writer(stream);
  pluginbus::FrameReader reader(stream);
  for (auto _ : state) {
    if (auto err = writer.WriteEnvelope(*env)) state.SkipWithError(err.message().c_str());
    auto back = reader.ReadEnvelope();
    if (!back) state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back);
  }
  setBytes(state, i);
}

void registerAll(int repetitions) {
  struct Bench {
    const char* name;
    void (*fn)(benchmark::State&, size_t);
  };
  const Bench benches[] = {{"Codec", BM_Codec},   {"Baseline", BM_Baseline}, {"Decode", BM_Decode},
                           {"Parse", BM_Parse},   {"Encode", BM_Encode},     {"Dump", BM_Dump},
                           {"Frames", BM_Frames}};
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    for (const auto& b : benches) {
      auto* reg = benchmark::RegisterBenchmark((std::string(b.name) + "/" + kSizes[i].label).c_str(), b.fn, i);
      reg->Unit(i == 2 ? benchmark::kMillisecond : benchmark::kMicrosecond)->Repetitions(repetitions)->ReportAggregatesOnly(true);
    }
  }
}

// Keeps the CPU time per iteration of every finished run, by name; with
// repetitions, the median. CPU time rather than wall time, and medians, so
// that the ratios depend less on other load on the machine.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.run_name.function_name;
      double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[name] = seconds;
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians.count(name)) {
        times[name] = seconds;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // seconds per iteration
  std::set<std::string> medians;
};

double threadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void codecOnce(const std::string& text, std::string& out) {
  auto env = pluginbus::decodeEnvelope(text);
  out.clear();
  if (env) pluginbus::encodeEnvelope(*env, out);
  benchmark::DoNotOptimize(out.data());
}

void baselineOnce(const std::string& text, std::string& out) {
  out = Json::parse(text).dump();
  benchmark::DoNotOptimize(out.data());
}

// Codec and baseline timed in alternating short rounds of about 20 ms each,
// so that both see the same load; the ratio is the median of the rounds'
// ratios (thread CPU time).
double pairedRatio(size_t i, int rounds) {
  const std::string& text = envelopeText(i);
  std::string out;
  int reps = std::max(1, static_cast<int>(200000 / (text.size() + 100)));
  auto timeRound = [&](void (*fn)(const std::string&, std::string&)) {
    double start = threadCPUSeconds();
    for (int k = 0; k < reps; ++k) fn(text, out);
    return threadCPUSeconds() - start;
  };
  timeRound(codecOnce);
  timeRound(baselineOnce);
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double c = timeRound(codecOnce);
    double b = timeRound(baselineOnce);
    ratios.push_back(c / b);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Prints ours/base for one size from the benchmark table.
void printRatio(const RecordingReporter& rep, const std::string& ours, const std::string& base, size_t i) {
  std::string suffix = std::string("/") + kSizes[i].label;
  auto a = rep.times.find(ours + suffix), b = rep.times.find(base + suffix);
  if (a == rep.times.end() || b == rep.times.end() || b->second <= 0) return;
  double mb = static_cast<double>(envelopeText(i).size()) / (1 << 20);
  std::printf("%-6s %-7s / %-8s %6.0f MiB/s vs %6.0f MiB/s  ratio %.2f\n", kSizes[i].label, ours.c_str(),
              base.c_str(), mb / a->second, mb / b->second, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  auto args = benchsupport::benchmarkArgs(argc, argv, smoke);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    std::printf("envelope %s: %zu bytes\n", kSizes[i].label, envelopeText(i).size());
  }
  registerAll(smoke ? 1 : 5);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nFrom the table (CPU time, medians of %d runs):\n", smoke ? 1 : 5);
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    for (auto [ours, base] : {std::pair{"Codec", "Baseline"}, {"Decode", "Parse"}, {"Encode", "Dump"},
                              {"Frames", "Baseline"}}) {
      printRatio(reporter, ours, base, i);
    }
  }
  std::printf("\ncodec (decode + encode) / nlohmann parse + dump, alternating rounds:\n");
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    double r = pairedRatio(i, smoke ? 3 : 41);
    std::printf("%-6s %8zu bytes  ratio %.2f  (goal <= 1.30: %s)\n", kSizes[i].label, envelopeText(i).size(), r,
                r <= 1.3 ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
