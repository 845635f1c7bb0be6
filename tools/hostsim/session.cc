/*
 * Takes one plugin process through its life: spawn, hello, load, and later unload, end of input
 * and exit. The process is created before the host that uses its stream, and stop() works through
 * the same pair, asking first and killing only after a time-out.
 */
#include "session.h"

namespace hostsim {

using namespace std::chrono_literals;

Session::Session(Transcript& out, testsupport::HostModel& services, bool verbose)
    : out_(out), services_(services), verbose_(verbose) {}

Session::~Session() { stop(); }

base::Error Session::start(PluginProcess::Options process, const base::Json& config) {
  auto p = PluginProcess::spawn(std::move(process));
  if (!p) return p.error();
  process_ = std::move(*p);
  host_ = std::make_unique<SimHost>(process_->stream(), services_, out_, verbose_);
  host_->start();
  // On failure here or in load() the process stays in place, so the caller can still stop it and
  // print its problems.
  if (!host_->waitHello(30s)) return base::Error("the plugin did not say hello");
  return host_->load(config);
}

int Session::stop() {
  // A repeated call, such as the destructor's, returns the first result. If the spawn failed there
  // is no process, and the status is still -1.
  if (stopped_ || !process_) return status_;
  stopped_ = true;
  if (!host_->ended()) {
    if (auto err = host_->unload()) out_.line("⚠ " + err.message());
  }
  process_->closeInput();
  auto status = process_->waitExit(10s);
  if (!status) {
    out_.line("⚠ the plugin did not exit within 10 s of the end of its input; killing it");
    process_->kill();
    // This wait only reaps the killed child; its result is not stored, so the status stays -1.
    process_->waitExit(5s);
  }
  host_->waitEnded(5s);
  status_ = status.value_or(-1);
  return status_;
}

void Session::printProblems() {
  if (!process_) return;
  auto lines = process_->recentProblems();
  if (lines.empty()) return;
  out_.line("recent warnings of the plugin:");
  for (const auto& l : lines) out_.line("  " + l);
}

}  // namespace hostsim
