// The two ways hostsim runs: the scripted demo against the in-process fake
// Bot API, and the live run against the real Bot API.
#pragma once

#include <string>

#include "stop_signal.h"

namespace hostsim {

struct Options {
  std::string plugin;       // the plugin binary
  bool verbose = false;     // every host call, button data, raw HTML
  std::string pluginLog;    // the plugin's log file; "-": every line to stderr
  std::string downloadDir;  // empty: the mode's default
  bool keep = false;        // demo: keep its work directory
  int autoDelete = 3;       // demo: seconds before command answers delete themselves
  bool ansi = false;
  bool forum = false;       // demo: go on in the topics of a forum group
  bool drafts = false;      // demo: stream into the private chat as message drafts
};

// Plays the short conversation and prints the transcript; 0 when the plugin
// loaded, ran and exited cleanly.
int runDemo(const Options& options, const StopSignal& stop);

// Runs the plugin against the real Bot API with `token` until a stop is
// requested or the plugin ends.
int runLive(const Options& options, const std::string& token, const StopSignal& stop);

}  // namespace hostsim
