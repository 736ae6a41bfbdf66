#include "tests/system/moto_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback_http.h"

namespace systemtest {
namespace {

using namespace std::chrono_literals;

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The inodes of the sockets listening on `port` of 127.0.0.1 or of any
// address (/proc/net/tcp: "sl local_address rem_address st ... inode").
std::vector<std::string> ListeningInodes(std::uint16_t port) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && local.ends_with(wanted)) inodes.push_back(inode);
  }
  return inodes;
}

// Whether the process `pid` itself listens on `port`: another test's
// server may have taken the free port first, and would answer for it.
bool ListensOn(pid_t pid, std::uint16_t port) {
  const std::vector<std::string> inodes = ListeningInodes(port);
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

std::vector<std::string> Python() {
  return testsupport::InheritedEnvironment({"PATH", "HOME", "PYTHONPATH"});
}

}  // namespace

bool HaveMoto() {
  return !std::string(MOTO_PYTHON).empty();
}

void MotoServer::Start() {
  // A few ports, in case another test's server takes the one chosen first.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server_.reset();
    const testsupport::Listener free = testsupport::ListenOnLoopback(1);
    port_ = free.port;
    ::close(free.fd);
    server_.emplace(testsupport::Process::Start(
        MOTO_PYTHON, {"-m", "moto.server", "-p", std::to_string(port_)}, Python()));
    for (int i = 0; i < 200 && !ListensOn(server_->pid(), port_); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (ListensOn(server_->pid(), port_) && Accepts(port_)) return;
  }
  FAIL() << "moto's server did not start";
}

std::string MotoServer::Helper(const std::string& script, std::vector<std::string> args) const {
  args.insert(args.begin(), {script, Endpoint()});
  auto result = testsupport::Process::Start(MOTO_PYTHON, args, Python()).Wait(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

}  // namespace systemtest
