#include "support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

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

bool haveBinary(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

ProxyProcess::~ProxyProcess() { stop(); }

std::string ProxyProcess::log() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ProxyProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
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
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pid_ = pid;

    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (accepts(port)) {
        port_ = port;
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // exited: port taken?
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
