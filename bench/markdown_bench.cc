// Costs of the outbound text conversions, each against a baseline run on the
// same input in the same process:
//   (a) renderMarkdownToTelegramHTML against cmark-gfm's own HTML renderer
//       (parse with the same four extensions + cmark_render_html);
//   (b) sanitizeTelegramHTML against gumbo's bare parse and teardown;
//   (c) telegramHTMLEscape on text that needs no escaping: heap allocations
//       per call, counted by replacing the global operator new;
//   (d) renderMarkdownToTelegramHTML on a 64 KiB ordinary answer, against
//       cmark-gfm's renderer on the same text;
//   (e) adversarial inputs of 64 KiB that make cmark-gfm's parser slow:
//       time per render (best of 3, wall clock) next to cmark-gfm's own
//       render, and whether the text fell back to escaped plain text. The
//       goal is at most 50 ms per render.
// The ratios are printed after the usual benchmark table.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gumbo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "telegram/text/html_escape.h"
#include "telegram/text/html_sanitize.h"
#include "telegram/text/markdown.h"
#include "telegram/text/markdown_cost.h"
#include "smoke.h"

namespace {

// Tally of calls to the replaced operator new across the whole process. It is never reset, so a
// reader takes the difference of two loads. The constant initial value makes it usable before any
// dynamic initialiser allocates, and it is atomic because operator new can be entered from any
// thread.
std::atomic<long> gAllocations{0};

}  // namespace

// Out of line, so that the compiler does not pair a caller's `new` with the
// free() inside and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Relaxed order is enough: the number is only a tally, and no other memory is published through
  // it.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, while operator new has to
  // give a non-null pointer for size 0 too; hence the one-byte request.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms of delete have to be replaced along with new, since the memory comes from malloc and
// must go back through free. The sized form ignores its size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A lower bound, not an exact size: the corpus loops stop after the first block that reaches
// 307200 bytes, so both texts end slightly above it.
constexpr size_t kCorpusBytes = 300 * 1024;

// Small deterministic generator, so every run measures the same text.
class Rand {
 public:
  // Returns 0 to n-1; n must not be 0, because of the modulo. The state advances modulo 2^64, and
  // the shift by 33 keeps only the top 31 bits, since the low bits of such a generator repeat
  // after short periods.
  unsigned next(unsigned n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(state_ >> 33) % n;
  }
  // N is deduced from the array, so the index is always in range. Adding or removing an entry
  // changes the picks that follow and with them the generated text.
  template <size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[next(N)];
  }

 private:
  // Each corpus function makes its own Rand from this fixed seed, so neither text depends on which
  // of the two is built first.
  unsigned long long state_ = 42;
};

// ASCII words are mixed with Chinese ones of three UTF-8 bytes per character, so the converters
// also run over multi-byte text.
const char* const kWords[] = {"the", "agent", "calls", "a", "tool", "and", "reads", "its", "result", "before",
                              "answering", "chain", "message", "日志", "模型", "会话", "quickly", "then"};

// Joins 6 to 15 words with blanks and adds a full stop. With markup set, each word costs one more
// draw, and seven of the fourteen outcomes decorate it, so about half the words carry inline
// syntax.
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
        // For an ASCII word such as "the" this gives "the & <the>", which Markdown reads as a raw
        // HTML tag; <日志> is not a valid tag name and stays text. Both paths, and the bare
        // ampersand, are thus exercised.
        case 6: w += " & <" + w + ">"; break;
        default: break;
      }
    }
    s += w;
  }
  return s + ".";
}

// Appends one random block per pass. Each block ends with a blank line and has none inside, the
// code block included; answer64K relies on this to cut the text without splitting a block.
std::string markdownCorpus() {
  Rand r;
  std::string md;
  while (md.size() < kCorpusBytes) {
    switch (r.next(7)) {
      case 0:
        md += "## " + sentence(r, false) + "\n\n";
        break;
      case 1:
        // The item count, 2 to 6, is drawn once in the loop's initialiser; drawing it in the
        // condition would give a new limit on every pass.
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
        // The delimiter row makes this a table with a right-aligned middle column. None of the
        // generated cell texts holds a pipe, so every row keeps exactly three cells.
        md += "| name | value | note |\n|---|---:|---|\n";
        for (unsigned i = 0, n = 2 + r.next(6); i < n; ++i) {
          md += "| `k" + std::to_string(i) + "` | " + std::to_string(r.next(1000)) + " | " + sentence(r, true) + " |\n";
        }
        md += "\n";
        break;
      case 4:
        // The code line carries <, && and > so that escaping inside a fenced block is part of the
        // measured work.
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

// Same scheme as markdownCorpus, but every piece is a balanced element or a comment with a line
// break tag. Three of the eight draws fall to the default case, which takes a random simple tag
// pair.
std::string htmlCorpus() {
  Rand r;
  std::string html;
  // open and close are parallel arrays read with one index: entry i of one must match entry i of
  // the other, or the corpus gets mismatched tags.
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

// Built on the first call and kept for the whole run. main prints the corpus sizes before it runs
// the benchmarks, so the building never falls inside a timed loop.
const std::string& markdown() {
  static const std::string s = markdownCorpus();
  return s;
}

// The corpus cut at a blank line to at most 64 KiB: a long, ordinary answer
// of the largest size that is rendered at all.
const std::string& answer64K() {
  static const std::string s = [] {
    // This cut can land inside a block or even inside a multi-byte character; the next line
    // removes that broken tail.
    std::string md = markdown().substr(0, telegram::kMaxMarkdownBytes);
    // Adding 2 keeps the blank line itself: one found at offset 65500 gives 65502 bytes. A blank
    // line must exist in the prefix, which holds because the blocks are far shorter than 64 KiB.
    return md.substr(0, md.rfind("\n\n") + 2);
  }();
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

// cmark-gfm's own parse and HTML render with our extensions and options.
void cmarkRenderHTML(const std::string& text) {
  // Has to come before the lookups below, which find an extension by name only once it is
  // registered.
  cmark_gfm_core_extensions_ensure_registered();
  int options = CMARK_OPT_DEFAULT | CMARK_OPT_STRIKETHROUGH_DOUBLE_TILDE;
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The extension list belongs to the parser, so the parser may be freed only after the rendering.
  char* out = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  benchmark::DoNotOptimize(out);
  // The parser was made with cmark's default allocator, so the rendered string is released with
  // plain free.
  std::free(out);
  cmark_node_free(doc);
  cmark_parser_free(parser);
}

void BM_CmarkRenderHTML(benchmark::State& state) {
  for (auto _ : state) cmarkRenderHTML(markdown());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markdown().size()));
}

void BM_TelegramMarkdown64K(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(telegram::renderMarkdownToTelegramHTML(answer64K()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer64K().size()));
}

void BM_CmarkRenderHTML64K(benchmark::State& state) {
  for (auto _ : state) cmarkRenderHTML(answer64K());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer64K().size()));
}

void BM_SanitizeTelegramHTML(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(telegram::sanitizeTelegramHTML(html()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html().size()));
}

// Parse and teardown are both timed. The same options go to both calls because they carry the
// allocator pair, and the tree points into the input, which html() keeps alive.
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

// Contains none of &, <, > or the double quote. It is far longer than a string's inline buffer, so
// any copy of it would show up as a heap allocation.
std::string plainText() { return std::string(4096, 'x') + " ü 你好 'single quotes' pass"; }

void BM_EscapeNothingToEscape(benchmark::State& state) {
  std::string text = plainText();
  for (auto _ : state) {
    // The result becomes the next input, so one buffer can travel through all iterations. This
    // works only with text that needs no escaping; an ampersand would make the string grow on
    // every pass.
    text = telegram::telegramHTMLEscape(std::move(text));
    benchmark::DoNotOptimize(text.data());
  }
}

// main looks up the times by these function names, so a rename must be repeated in its strings.
// The benchmarks used in ratios must also stay in microseconds, because printRatio labels the
// stored values "us".
BENCHMARK(BM_TelegramMarkdown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CmarkRenderHTML)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TelegramMarkdown64K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CmarkRenderHTML64K)->Unit(benchmark::kMicrosecond);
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
      // Aggregates such as mean or median are skipped, and so are runs without iterations. If a
      // name is reported again, the later time replaces the earlier one.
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
  // A benchmark left out by a command-line filter has no entry; its ratio line is then dropped
  // silently. The last test avoids dividing by zero.
  if (a == rep.times.end() || b == rep.times.end() || b->second <= 0) return;
  double ratio = a->second / b->second;
  std::printf("%-44s %9.1f us vs %9.1f us CPU  ratio %.2f", what, a->second, b->second, ratio);
  // With goal 1.3, 120 us against 100 us gives 1.20 and "met", 140 us gives "MISSED". The verdict
  // is only printed and does not change the exit code.
  if (goal > 0) std::printf("  (goal <= %.2f: %s)", goal, ratio <= goal ? "met" : "MISSED");
  std::printf("\n");
}

// `unit` repeated up to `bytes`, after `head`.
std::string repeated(std::string_view unit, size_t bytes = telegram::kMaxMarkdownBytes, std::string head = {}) {
  while (head.size() + unit.size() <= bytes) head += unit;
  // Only whole units are added, and head counts towards the limit, so the result can fall short:
  // the 6-byte "![[]()" fits 10922 times into 65536, giving 65532 bytes. An empty unit would never
  // end the loop.
  return head;
}

struct Adversary {
  const char* name;
  std::string text;
};

// Every text must stay within kMaxMarkdownBytes; a longer one would be escaped for its size alone
// and say nothing about its syntax. That is why composed entries reserve room, as "table columns"
// does: 32768 + 1 + 32760 = 65529 bytes.
std::vector<Adversary> adversaries() {
  // Without this header and delimiter row the "a|b" lines would be a plain paragraph. Its 20 bytes
  // leave room for 16379 rows of 4 bytes.
  std::string tableRows = "| a | b |\n|---|---|\n";
  return {
      {"![[]() (unclosed images, links)", repeated("![[]()")},
      {"[[]() (unclosed links)", repeated("[[]()")},
      {"[ only", repeated("[")},
      {"a_www. (bare-link domain scan)", repeated("a_www.")},
      {"www.a_ with blanks", repeated("www.a_ ")},
      {"a@b. (e-mail scan)", repeated("a@b.")},
      {"<http://a (angle autolink scan)", repeated("<http://a")},
      {"w only", repeated("w")},
      {": only", repeated(":")},
      {"*a_ (mixed delimiters)", repeated("*a_")},
      {"_a* with blanks", repeated("_a* ")},
      {"a~ (single tildes)", repeated("a~")},
      {"`a`` (code span runs)", repeated("`a``")},
      {"> nested quotes", repeated("> ")},
      {"1. nested lists", repeated("1. ")},
      {"- nested lists", repeated("- ")},
      {"table rows", repeated("a|b\n", telegram::kMaxMarkdownBytes, tableRows)},
      {"table columns", repeated("|", telegram::kMaxMarkdownBytes / 2, "") + "\n" + repeated("|-", telegram::kMaxMarkdownBytes / 2 - 8)},
      {"[a]( unclosed inline links", repeated("[a](")},
      {"[`](`] link text with ](", "[" + repeated("`](`", telegram::kMaxMarkdownBytes - 8) + "](y)"},
      {"**_a_**~~ (matched emphasis)", repeated("**_a_**~~")},
      {"&# entities", repeated("&#")},
      // Near the budgets: many smaller pieces that may still be parsed.
      {"![[]() in 3 KiB paragraphs", repeated(repeated("![[]()", 3072) + "\n\n")},
      {"a_www. in 2 KiB runs", repeated(repeated("a_www.", 2048) + " ")},
      {"<http://a in 4 KiB runs", repeated(repeated("<http://a", 4096) + " ")},
      {"60 pipes per line", repeated(repeated("|a", 120) + "\n")},
  };
}

double millisecondsOf(const std::function<void()>& fn, int runs) {
  // The minimum is kept because other load can only lengthen a run. With runs below 1 this start
  // value would be returned.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// `withCmark`: also time cmark-gfm on each input (seconds on some of them).
void printAdversaries(int runs, bool withCmark) {
  std::printf("\n(e) adversarial inputs (wall clock, best of %d; cmark-gfm once%s):\n", runs,
              withCmark ? "" : ", skipped in smoke mode");
  std::printf("%-36s %7s %10s %10s  %s\n", "input", "bytes", "ours ms", "cmark ms", "rendered as");
  double worst = 0;
  for (const Adversary& a : adversaries()) {
    std::string out;
    double ours = millisecondsOf([&] { out = telegram::renderMarkdownToTelegramHTML(a.text); }, runs);
    // A 0 in the cmark column means not timed, not fast.
    double cmark = withCmark ? millisecondsOf([&] { cmarkRenderHTML(a.text); }, 1) : 0;
    // Judged from the output alone: an input whose Markdown rendering equals its escaped form is
    // also listed as escaped text.
    bool plain = out == telegram::telegramHTMLEscape(a.text);
    worst = std::max(worst, ours);
    std::printf("%-36s %7zu %10.2f %10.2f  %s\n", a.name, a.text.size(), ours, cmark, plain ? "escaped text" : "markdown");
  }
  std::printf("worst render %.2f ms  (goal <= 50 ms: %s)\n", worst, worst <= 50 ? "met" : "MISSED");
}

long allocationsPerEscape() {
  // Created before the counter is read, so its own allocation is not counted.
  std::string text = plainText();
  constexpr int kCalls = 1000;
  long before = gAllocations.load();
  for (int i = 0; i < kCalls; ++i) text = telegram::telegramHTMLEscape(std::move(text));
  // Integer division drops stray allocations: 3 over 1000 calls print as 0, while one per call
  // prints as 1.
  return (gAllocations.load() - before) / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = benchsupport::takeSmokeFlag(argc, argv);
  auto args = benchsupport::benchmarkArgs(argc, argv, smoke);
  // argv now points into args, which therefore has to live until the end of main.
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("corpus: markdown %zu bytes, html %zu bytes, 64 KiB answer %zu bytes\n", markdown().size(), html().size(),
              answer64K().size());
  RecordingReporter reporter;
  // Fills reporter.times, so it must run before the ratio lines below.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  // The 300 KB corpus is over kMaxMarkdownBytes: this line shows the cost of
  // the escaped-text fallback, for information.
  printRatio(reporter, "(a) 300 KB, escaped: ours / cmark", "BM_TelegramMarkdown", "BM_CmarkRenderHTML", 0);
  printRatio(reporter, "(d) 64 KiB answer: ours / cmark", "BM_TelegramMarkdown64K", "BM_CmarkRenderHTML64K", 1.3);
  printRatio(reporter, "(b) sanitizeTelegramHTML / gumbo parse", "BM_SanitizeTelegramHTML", "BM_GumboParse", 1.3);
  printRatio(reporter, "    sanitizeTelegramHTML / gumbo, no errors", "BM_SanitizeTelegramHTML", "BM_GumboParseNoErrors", 0);
  std::printf("(c) telegramHTMLEscape, nothing to escape: %ld allocations per call\n", allocationsPerEscape());
  telegram::MarkdownCost cost = telegram::estimateMarkdownCost(answer64K());
  std::printf("(d) 64 KiB answer cost estimate: delimiters %llu, link scans %llu, table cells %llu\n",
              static_cast<unsigned long long>(cost.delimiters), static_cast<unsigned long long>(cost.linkScans),
              static_cast<unsigned long long>(cost.tableCells));
  // Checks that line (d) compares like with like: if the answer had fallen back to escaping, its
  // ratio would set a mere escape against cmark-gfm's full render.
  std::printf("(d) 64 KiB answer rendered as %s\n",
              telegram::renderMarkdownToTelegramHTML(answer64K()) == telegram::telegramHTMLEscape(answer64K())
                  ? "escaped text (WRONG)"
                  : "markdown");
  printAdversaries(smoke ? 1 : 3, !smoke);
  benchmark::Shutdown();
  return 0;
}
