// FakeHost plays the agent host for tests: it speaks the bus over real
// pipes to the telegram-bot binary, or over a socket pair to an SDK in this
// process. It answers the plugin's host calls from per-method handlers, then
// from an attached HostModel, then with defaults; records every envelope
// (and raw frame) it receives, and can call the plugin and deliver events.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "pluginbus/conn.h"
#include "support/child_process.h"
#include "pluginsdk/sdk.h"
#include "support/host_model.h"

namespace testsupport {

using base::Json;
using pluginbus::Envelope;
using namespace std::chrono_literals;

// Polls `pred` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

class FakeHost {
 public:
  ~FakeHost();

  // Starts the built telegram-bot binary with pipes on its standard streams.
  // `env` entries ("NAME=value") are added to the environment.
  // `handlers` are in place before the plugin can send anything.
  static std::unique_ptr<FakeHost> spawnBinary(const std::vector<std::string>& env = {},
                                               std::map<std::string, HostHandler> handlers = {},
                                               const std::string& binary = "");
  // Serves `sdk` in this process over a socket pair (ServeRW on a thread).
  static std::unique_ptr<FakeHost> serveSDK(std::shared_ptr<pluginsdk::SDK> sdk,
                                            std::map<std::string, HostHandler> handlers = {});

  // Answers calls of `method` with `handler` (run on a task of its own).
  // Defaults: "system.hello" grants nothing; "tool.register" and other
  // methods answer {}.
  void handle(const std::string& method, HostHandler handler);

  // Answers the methods the model serves (where no handler is set) and
  // delivers the model's published events to the plugin.
  void attach(std::shared_ptr<HostModel> model);

  // Calls the plugin.
  pluginbus::CallReply call(const std::string& method, std::optional<Json> params,
                            std::chrono::milliseconds timeout = 10s);
  base::Error send(const Envelope& env);
  // Writes raw bytes to the plugin's input.
  void writeRaw(const std::string& bytes);
  // Sends an "event.deliver" event.
  void deliverEvent(const std::string& subscriptionID, const Json& event);

  // Everything the plugin sent, in order (envelopes and raw frame texts).
  std::vector<Envelope> received() const;
  std::vector<std::string> rawFrames() const;
  // Requests the plugin made for `method`.
  std::vector<Envelope> requests(const std::string& method) const;
  // Waits until `pred` holds for the received envelopes.
  bool waitFor(const std::function<bool(const std::vector<Envelope>&)>& pred,
               std::chrono::milliseconds timeout = 10s) const;
  // Waits until the plugin has called `method` at least `n` times.
  bool waitForRequest(const std::string& method, size_t n = 1, std::chrono::milliseconds timeout = 10s) const;

  // Stops (true) or resumes (false) reading the plugin's output, as a host
  // that does not drain its end of the pipe; the destructor resumes it.
  void pauseReading(bool paused);
  // Closes the plugin's input (end of stream).
  void closeInput();
  // Child only: waits for exit; returns the status, or nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  // Child only: sends `sig` to the plugin.
  void signal(int sig);
  // Child only: its process id (-1 in-process).
  int pid() const { return child_ ? child_->pid() : -1; }
  // Child only: what the plugin wrote to standard error so far.
  std::string stderrText() const;
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;
  // In-process only: ServeRW's result once it returned.
  std::optional<base::Error> serveResult(std::chrono::milliseconds timeout = 10s);

  // Loads the plugin with `config` and answers the hello; returns the reply.
  pluginbus::CallReply load(const Json& config = Json::object());

 private:
  FakeHost();
  void start(std::shared_ptr<pluginbus::Stream> stream);
  void readLoop(std::shared_ptr<pluginbus::Stream> stream);
  void onRequest(Envelope env);

  // Answers requests on workers of its own: a plugin served in this process
  // may hold every worker of the shared pool while it waits for an answer.
  std::shared_ptr<base::WorkerPool> answering_ =
      std::make_shared<base::WorkerPool>(base::kSharedWorkers, 1 << 20, "fake-host");
  std::shared_ptr<pluginbus::Conn> conn_;
  std::shared_ptr<pluginbus::Stream> stream_;
  std::thread reader_;
  std::unique_ptr<ChildProcess> child_;
  std::thread stderrReader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Envelope> received_;
  std::vector<std::string> raw_;
  std::string stderr_;
  std::map<std::string, HostHandler> handlers_;
  std::optional<base::Error> serveResult_;
  std::shared_ptr<pluginsdk::SDK> sdk_;
  std::shared_ptr<HostModel> model_;
  bool inProcess_ = false;
  bool paused_ = false;  // readLoop reads no further frame while set
};

}  // namespace testsupport
