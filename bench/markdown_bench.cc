// Costs of the outbound text conversions, each against a baseline run on the
// same input in the same process:
//   (a) renderMarkdownToTelegramHTML against cmark-gfm's own HTML renderer
//       (parse with the same four extensions + cmark_render_html);
//   (b) sanitizeTelegramHTML against gumbo's bare parse and teardown;
//   (c) telegramHTMLEscape on text that needs no escaping: heap allocations
//       per call, counted by replacing the global operator new.
// The ratios are printed after the usual benchmark table.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "telegram/text/html_escape.h"
#include "telegram/text/html_sanitize.h"
#include "telegram/text/markdown.h"

namespace {

std::atomic<long> gAllocations{0};

}  // namespace

// Out of line, so that the compiler does not pair a caller's `new` with the
// free() inside and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr size_t kCorpusBytes = 300 * 1024;

// Small deterministic generator, so every run measures the same text.
class Rand {
 public:
  unsigned next(unsigned n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(state_ >> 33) % n;
  }
  template <size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[next(N)];
  }

 private:
  unsigned long long state_ = 42;
};

const char* const kWords[] = {"the", "agent", "calls", "a", "tool", "and", "reads", "its", "result", "before",
                              "answering", "chain", "message", "日志", "模型", "会话", "quickly", "then"};

std::string sentence(Rand& r, bool markup) {
  std::string s;
  unsigned n = 6 + r.next(10);
  for (unsigned i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    std::string w = r.pick(kWords);
    if (markup) {
      switch (r.next(14)) {
        case 0: w = "**" + w + "**"; break;
        case 1: w = "*" + w + "*"; break;
        case 2: w = "`" + w + "()`"; break;
        case 3: w = "[" + w + "](https://example.com/" + w + "?q=1&p=2)"; break;
        case 4: w = "~~" + w + "~~"; break;
        case 5: w = "https://example.org/docs/" + w; break;
        case 6: w += " & <" + w + ">"; break;
        default: break;
      }
    }
    s += w;
  }
  return s + ".";
}

std::string markdownCorpus() {
  Rand r;
  std::string md;
  while (md.size() < kCorpusBytes) {
    switch (r.next(7)) {
      case 0:
        md += "## " + sentence(r, false) + "\n\n";
        break;
      case 1:
        for (unsigned i = 0, n = 2 + r.next(5); i < n; ++i) md += "- " + sentence(r, true) + "\n";
        md += "\n";
        break;
      case 2:
        for (unsigned i = 0, n = 2 + r.next(4); i < n; ++i) {
          md += std::to_string(i + 1) + ". " + (r.next(2) ? "[x] " : "[ ] ") + sentence(r, true) + "\n";
        }
        md += "\n";
        break;
      case 3:
        md += "| name | value | note |\n|---|---:|---|\n";
        for (unsigned i = 0, n = 2 + r.next(6); i < n; ++i) {
          md += "| `k" + std::to_string(i) + "` | " + std::to_string(r.next(1000)) + " | " + sentence(r, true) + " |\n";
        }
        md += "\n";
        break;
      case 4:
        md += "```go\nfunc main() {\n\tfmt.Println(\"a < b && c > d\")\n";
        for (unsigned i = 0, n = 1 + r.next(8); i < n; ++i) md += "\tx := " + std::to_string(i) + " // " + sentence(r, false) + "\n";
        md += "}\n```\n\n";
        break;
      case 5:
        md += "> " + sentence(r, true) + "\n> " + sentence(r, true) + "\n\n";
        break;
      default:
        md += sentence(r, true) + " " + sentence(r, true) + "\n" + sentence(r, true) + "\n\n";
        break;
    }
  }
  return md;
}

std::string htmlCorpus() {
  Rand r;
  std::string html;
  const char* const open[] = {"<b>", "<i>", "<u>", "<s>", "<code>", "<strong>", "<em>", "<p>", "<div class=\"x\">"};
  const char* const close[] = {"</b>", "</i>", "</u>", "</s>", "</code>", "</strong>", "</em>", "</p>", "</div>"};
  while (html.size() < kCorpusBytes) {
    switch (r.next(8)) {
      case 0:
        html += "<a href=\"https://example.com/?a=1&amp;b=2\" target=\"_blank\">" + sentence(r, false) + "</a> ";
        break;
      case 1:
        html += "<span class=\"tg-spoiler\">" + sentence(r, false) + "</span> ";
        break;
      case 2:
        html += "<pre><code class=\"language-go\">x := a &lt; b\n" + sentence(r, false) + "</code></pre>\n";
        break;
      case 3:
        html += "<!-- " + sentence(r, false) + " --><br/>\n";
        break;
      case 4:
        html += "<blockquote>" + sentence(r, false) + "</blockquote>\n";
        break;
      default: {
        unsigned k = r.next(sizeof open / sizeof open[0]);
        html += std::string(open[k]) + sentence(r, false) + " &amp; more" + close[k] + " ";
        break;
      }
    }
  }
  return html;
}

const std::string& markdown() {
  static const std::string s = markdownCorpus();
  return s;
}
const std::string& html() {
  static const std::string s = htmlCorpus();
  return s;
}

void BM_TelegramMarkdown(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(telegram::renderMarkdownToTelegramHTML(markdown()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markdown().size()));
}

void BM_CmarkRenderHTML(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
      cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    }
    cmark_parser_feed(parser, markdown().data(), markdown().size());
    cmark_node* doc = cmark_parser_finish(parser);
    char* out = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(out);
    std::free(out);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markdown().size()));
}

void BM_SanitizeTelegramHTML(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(telegram::sanitizeTelegramHTML(html()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html().size()));
}

void gumboParse(benchmark::State& state, const GumboOptions& options) {
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, html().data(), html().size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html().size()));
}

void BM_GumboParse(benchmark::State& state) { gumboParse(state, kGumboDefaultOptions); }

// The parse the sanitiser runs, error recording off, for reference.
void BM_GumboParseNoErrors(benchmark::State& state) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  gumboParse(state, options);
}

std::string plainText() { return std::string(4096, 'x') + " ü 你好 'single quotes' pass"; }

void BM_EscapeNothingToEscape(benchmark::State& state) {
  std::string text = plainText();
  for (auto _ : state) {
    text = telegram::telegramHTMLEscape(std::move(text));
    benchmark::DoNotOptimize(text.data());
  }
}

BENCHMARK(BM_TelegramMarkdown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CmarkRenderHTML)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SanitizeTelegramHTML)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GumboParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GumboParseNoErrors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EscapeNothingToEscape)->Unit(benchmark::kNanosecond);

// Keeps the CPU time per iteration of every finished run, by name. CPU time
// rather than wall time: the ratios should not depend on other load.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Prints ours/base; `goal` 0 means the line is for information only.
void printRatio(const RecordingReporter& rep, const char* what, const std::string& ours, const std::string& base,
                double goal) {
  auto a = rep.times.find(ours), b = rep.times.find(base);
  if (a == rep.times.end() || b == rep.times.end() || b->second <= 0) return;
  double ratio = a->second / b->second;
  std::printf("%-44s %9.1f us vs %9.1f us CPU  ratio %.2f", what, a->second, b->second, ratio);
  if (goal > 0) std::printf("  (goal <= %.2f: %s)", goal, ratio <= goal ? "met" : "MISSED");
  std::printf("\n");
}

long allocationsPerEscape() {
  std::string text = plainText();
  constexpr int kCalls = 1000;
  long before = gAllocations.load();
  for (int i = 0; i < kCalls; ++i) text = telegram::telegramHTMLEscape(std::move(text));
  return (gAllocations.load() - before) / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("corpus: markdown %zu bytes, html %zu bytes\n", markdown().size(), html().size());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  printRatio(reporter, "(a) renderMarkdownToTelegramHTML / cmark", "BM_TelegramMarkdown", "BM_CmarkRenderHTML", 1.3);
  printRatio(reporter, "(b) sanitizeTelegramHTML / gumbo parse", "BM_SanitizeTelegramHTML", "BM_GumboParse", 1.3);
  printRatio(reporter, "    sanitizeTelegramHTML / gumbo, no errors", "BM_SanitizeTelegramHTML", "BM_GumboParseNoErrors", 0);
  std::printf("(c) telegramHTMLEscape, nothing to escape: %ld allocations per call\n", allocationsPerEscape());
  benchmark::Shutdown();
  return 0;
}
