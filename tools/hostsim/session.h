// Session: one run of the plugin under SimHost, shared by both modes. It
// starts the plugin process, answers its hello, loads it with a
// configuration, and at the end unloads it, ends its input and waits for it
// to exit.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "support/host_model.h"
#include "plugin_process.h"
#include "sim_host.h"
#include "transcript.h"

namespace hostsim {

class Session {
 public:
  Session(Transcript& out, testsupport::HostModel& services, bool verbose);
  ~Session();

  // Starts the plugin and loads it; the error says which step failed.
  base::Error start(PluginProcess::Options process, const base::Json& config);
  // The host end of the bus; null before start() got that far.
  SimHost* host() { return host_.get(); }
  bool running() const { return host_ && !host_->ended(); }
  // Unloads the plugin (when it still runs) and waits for its exit.
  // Returns its exit status, -1 when it had to be killed or never started.
  int stop();
  // Prints the plugin's recent warnings and errors.
  void printProblems();

 private:
  Transcript& out_;
  testsupport::HostModel& services_;
  const bool verbose_;
  std::unique_ptr<PluginProcess> process_;
  std::unique_ptr<SimHost> host_;
  bool stopped_ = false;
  int status_ = -1;
};

}  // namespace hostsim
