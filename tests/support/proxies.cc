#include "support/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Binds port 0 on loopback and returns the port the kernel chose; the socket
// stays open (and the port taken) until `fd` is closed.
int boundPort(int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

int freePort() {
  int fd = -1;
  int port = boundPort(&fd);
  if (fd >= 0) ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int closedPort() { return freePort(); }

bool haveBinary(const std::string& name) { return !findProgram(name).empty(); }

ProxyProcess::~ProxyProcess() { stop(); }

std::string ProxyProcess::log() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ProxyProcess::stop() {
  if (child_) child_->stop(std::chrono::seconds(3));
  child_.reset();
}

bool ProxyProcess::launch(std::vector<std::string> argv, const std::string& outputFile,
                          const std::function<void(int port)>& configure) {
  // A port can be taken between choosing and binding it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = freePort();
    if (port <= 0) return false;
    if (configure) configure(port);
    std::vector<std::string> args = argv;
    for (auto& a : args) {
      if (auto pos = a.find("{port}"); pos != std::string::npos) a.replace(pos, 6, std::to_string(port));
    }
    ChildOptions o{.path = args[0], .args = {args.begin() + 1, args.end()}};
    o.in = ChildOptions::Stream::Null;
    o.out = o.err = ChildOptions::Stream::File;
    o.outFile = o.errFile = outputFile;
    auto child = ChildProcess::spawn(std::move(o));
    if (!child) return false;
    child_ = std::move(*child);

    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (accepts(port)) {
        port_ = port;
        return true;
      }
      if (child_->wait(std::chrono::milliseconds(10))) break;  // exited: port taken?
    }
    stop();
  }
  return false;
}

std::unique_ptr<SocksProxy> SocksProxy::start(std::string user, std::string password) {
  if (!haveBinary("microsocks")) return nullptr;
  std::unique_ptr<SocksProxy> p(new SocksProxy());
  p->user_ = std::move(user);
  p->password_ = std::move(password);
  p->logFile_ = p->dir_.file("microsocks.log");
  if (!p->launch({"microsocks", "-i", "127.0.0.1", "-p", "{port}", "-u", p->user_, "-P", p->password_},
                 p->logFile_)) {
    return nullptr;
  }
  return p;
}

std::string SocksProxy::url(const std::string& scheme) const { return urlWith(scheme, user_, password_); }

std::string SocksProxy::urlWith(const std::string& scheme, const std::string& user,
                                const std::string& password) const {
  return scheme + "://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port());
}

std::unique_ptr<HttpProxy> HttpProxy::start() {
  if (!haveBinary("tinyproxy")) return nullptr;
  std::unique_ptr<HttpProxy> p(new HttpProxy());
  std::string conf = p->dir_.file("tinyproxy.conf");
  std::string log = p->logFile_ = p->dir_.file("tinyproxy.log");
  auto configure = [&](int port) {
    std::ofstream out(conf, std::ios::trunc);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "MaxClients 64\n"
        << "Allow 127.0.0.1\n"
        << "DisableViaHeader Yes\n"
        << "LogLevel Connect\n"
        << "LogFile \"" << log << "\"\n";
  };
  if (!p->launch({"tinyproxy", "-d", "-c", conf}, p->dir_.file("tinyproxy.out"), configure)) {
    return nullptr;
  }
  return p;
}

std::string HttpProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void ProxyTest::SetUp() {
  socks_ = SocksProxy::start(kUser, kPassword);
  if (!socks_) GTEST_SKIP() << "microsocks is not available";
  http_ = HttpProxy::start();
  if (!http_) GTEST_SKIP() << "tinyproxy is not available";
}

}  // namespace testsupport
