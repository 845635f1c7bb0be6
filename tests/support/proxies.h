// Local proxies for tests: microsocks (SOCKS5 with user name and password)
// and tinyproxy (HTTP, logging every request), each a child process on a free
// loopback port, stopped when the object goes away.
//
// start() returns null when the binary is not installed or does not come up;
// ProxyTest skips its tests then. Thread-safety: one thread per object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace testsupport {

// True when `name` is an executable file in a directory of $PATH.
bool haveBinary(const std::string& name);

// A child process that listens on a loopback port.
class ProxyProcess {
 public:
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int port() const { return port_; }
  // Everything the process wrote to its log so far.
  std::string log() const;
  // Stops the process (SIGTERM, then SIGKILL); idempotent.
  void stop();

 protected:
  ProxyProcess() = default;
  // Starts argv (with "{port}" replaced by a free port), its output going to
  // `outputFile`, and waits until the port accepts connections. `configure`
  // may write files for the port first.
  bool launch(std::vector<std::string> argv, const std::string& outputFile,
              const std::function<void(int port)>& configure = nullptr);

  TempDir dir_;
  std::string logFile_;  // what log() reads

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

class SocksProxy : public ProxyProcess {
 public:
  static std::unique_ptr<SocksProxy> start(std::string user, std::string password);
  // scheme://user:password@127.0.0.1:port; other credentials when given.
  std::string url(const std::string& scheme = "socks5h") const;
  std::string urlWith(const std::string& scheme, const std::string& user,
                      const std::string& password) const;

 private:
  std::string user_, password_;
};

class HttpProxy : public ProxyProcess {
 public:
  static std::unique_ptr<HttpProxy> start();
  std::string url() const;  // http://127.0.0.1:port
};

// Starts both proxies, or skips the test when either cannot run.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override;

  static constexpr const char* kUser = "tg-user";
  static constexpr const char* kPassword = "s3cret-pass";
  std::unique_ptr<SocksProxy> socks_;
  std::unique_ptr<HttpProxy> http_;
};

// A loopback port on which nothing listens.
int closedPort();

}  // namespace testsupport
