// A certificate authority made for one test run with the `openssl` command
// line tool, in a temporary directory that goes away with it.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// PEM files of a server: its certificate (signed by the test CA) and key.
struct ServerIdentity {
  std::string certFile;
  std::string keyFile;
};

class TestCa {
 public:
  // Makes the CA key and certificate. Throws std::runtime_error when the
  // `openssl` tool is missing or fails: the tests cannot run without it.
  TestCa();
  ~TestCa();  // removes the directory and everything issued
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate: what a client names in SSL_CERT_FILE to trust it.
  const std::string& CertFile() const { return certFile_; }
  const std::string& Dir() const { return dir_; }

  // A server certificate for `hostName` that is valid for the DNS name and
  // for the address 127.0.0.1 (so a direct connection to the loopback
  // address verifies too). Throws like the constructor.
  ServerIdentity IssueServer(std::string_view hostName);

 private:
  std::string dir_;
  std::string certFile_;
  std::string keyFile_;
  int issued_ = 0;  // numbers the files of each server certificate
};

}  // namespace testsupport
