// SimHost is the host end of the bus to one plugin process. It answers the
// plugin's hello and host calls (from the HostModel), plays the echo agent on
// every perception, drives the plugin's lifecycle, and notes what the host
// sees in the transcript.
//
// Each request of the plugin runs on a task of its own. Thread-safe: `mu_`
// guards the counters and the condition the waits use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "echo_agent.h"
#include "support/host_model.h"
#include "pluginbus/conn.h"
#include "transcript.h"

namespace hostsim {

class SimHost {
 public:
  // `verbose` notes every host call, not only those that change state.
  SimHost(std::shared_ptr<pluginbus::Stream> stream, testsupport::HostModel& services, Transcript& out, bool verbose);
  ~SimHost();

  // Starts reading the plugin's frames.
  void start();
  // Waits for the plugin's "system.hello"; false when it did not come.
  bool waitHello(std::chrono::milliseconds timeout);
  // "lifecycle.load" with `config`; prints what the plugin registered.
  base::Error load(const base::Json& config);
  base::Error unload();
  // Waits until no echo transmission is in flight; false on time-out.
  bool waitIdle(std::chrono::milliseconds timeout);
  // True once the plugin's output ended.
  bool ended() const;
  bool waitEnded(std::chrono::milliseconds timeout);

  int perceptions() const;
  int transmissionsDelivered() const;
  int transmissionsFailed() const;

 private:
  void onIncoming(pluginbus::Envelope env);
  void answer(const pluginbus::Envelope& request);
  // Answers a perception and starts the echo agent's reply.
  base::Json perceive(const base::Json& params);
  // Publishes the agent's work events, paced by their pauses.
  void showWork(const std::vector<AgentEvent>& work, const std::string& chain);
  void echo(base::Json transmission);

  std::shared_ptr<pluginbus::Conn> conn_;
  testsupport::HostModel& services_;
  Transcript& out_;
  const bool verbose_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hello_ = false;
  bool ended_ = false;
  int tasks_ = 0;     // request tasks running
  int inFlight_ = 0;  // echo transmissions not yet answered
  int perceptions_ = 0;
  int delivered_ = 0;
  int failed_ = 0;
};

}  // namespace hostsim
