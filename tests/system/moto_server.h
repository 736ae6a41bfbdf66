// moto's server mode on a free port of 127.0.0.1, for the tests that speak
// the real APIs of AWS services to it, and its Python helpers run against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace systemtest {

class MotoServer {
 public:
  // Starts the server and waits until it accepts connections; none when it
  // does not (the test's failure says so).
  void Start();

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What `script` ENDPOINT `args`... prints, its final line feeds dropped.
  std::string Helper(const std::string& script, std::vector<std::string> args) const;

 private:
  std::uint16_t port_ = 0;
  std::optional<testsupport::Process> server_;
};

// Whether this build found a python3 with moto and boto3.
bool HaveMoto();

}  // namespace systemtest
