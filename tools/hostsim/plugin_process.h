// PluginProcess runs the plugin binary as a child process: the bus on its
// standard input and output, its log on standard error. Log lines go to a
// file (when one is named) and warnings and errors also to our standard
// error, prefixed "plugin: " (every line with `echoAll`).
//
// The child (a testsupport::ChildProcess) runs in a process group of its own
// with no blocked signals, so a Ctrl-C at the terminal reaches hostsim only,
// which then unloads the plugin in order. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "pluginbus/stream.h"
#include "support/child_process.h"

namespace hostsim {

class PluginProcess {
 public:
  struct Options {
    std::string binary;
    std::vector<std::string> env;  // "NAME=value", added to ours (replacing a variable of that name)
    std::vector<std::string> unsetEnv;
    std::string logFile;  // empty: no file
    bool echoAll = false;
  };

  static base::Result<std::unique_ptr<PluginProcess>> spawn(Options options);
  ~PluginProcess();

  // The bus: reads the plugin's output, writes its input. close() ends the
  // plugin's input.
  std::shared_ptr<pluginbus::Stream> stream() const { return stream_; }
  void closeInput();
  // Waits for the exit; the status (128 + signal when killed), or nullopt
  // when `timeout` passed first.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void kill();
  // The last warning and error lines of the plugin's log.
  std::vector<std::string> recentProblems() const;

 private:
  PluginProcess() = default;
  void readLog(int fd);

  std::unique_ptr<testsupport::ChildProcess> child_;
  std::shared_ptr<pluginbus::Stream> stream_;
  std::thread logReader_;
  Options options_;
  mutable std::mutex mu_;  // guards problems_
  std::deque<std::string> problems_;
};

}  // namespace hostsim
