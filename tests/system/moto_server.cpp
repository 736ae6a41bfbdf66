#include "tests/system/moto_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::vector<std::string> Python() {
  return testsupport::InheritedEnvironment({"PATH", "HOME", "PYTHONPATH"});
}

}  // namespace

bool HaveMoto() {
  return !std::string(MOTO_PYTHON).empty();
}

void MotoServer::Start() {
  const testsupport::Listener free = testsupport::ListenOnLoopback(1);
  port_ = free.port;
  ::close(free.fd);
  server_.emplace(testsupport::Process::Start(
      MOTO_PYTHON, {"-m", "moto.server", "-p", std::to_string(port_)}, Python()));
  for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(Accepts(port_)) << "moto's server did not start";
}

std::string MotoServer::Helper(const std::string& script, std::vector<std::string> args) const {
  args.insert(args.begin(), {script, Endpoint()});
  auto result = testsupport::Process::Start(MOTO_PYTHON, args, Python()).Wait(60s);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

}  // namespace systemtest
