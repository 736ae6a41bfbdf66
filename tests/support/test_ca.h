// A certificate authority made for one test run with the `openssl` command
// line tool, in a temporary directory that goes away with it.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// PEM files of a server: its certificate (signed by the test CA) and key.
// The certificate file may go on with the chain the server sends.
struct ServerIdentity {
  std::string certFile;
  std::string keyFile;
};

// PEM files of a certificate authority: its certificate and key.
struct Authority {
  std::string certFile;
  std::string keyFile;
};

// An authority to make beside the test CA, to build chains of any shape.
struct AuthorityPlan {
  std::string subject{};              // as openssl's -subj: "/CN=Name/O=Org"
  const Authority* issuer = nullptr;  // null: self-signed (a root)
  std::string keyFile{};          // empty: a new key; else this one (a renewed root keeps its key)
  bool printableStrings = false;  // the subject's strings as PrintableString, not UTF8String
  bool expired = false;           // its validity ended a day ago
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
  Authority Root() const { return {certFile_, keyFile_}; }

  // A server certificate for `hostName` that is valid for the DNS name and
  // for the address 127.0.0.1 (so a direct connection to the loopback
  // address verifies too). Throws like the constructor.
  ServerIdentity IssueServer(std::string_view hostName);
  // The same, signed by `issuer`; with `sendIssuer` the certificate file
  // also holds the issuer's certificate, which the server then sends.
  ServerIdentity IssueServer(std::string_view hostName, const Authority& issuer, bool sendIssuer);

  Authority IssueAuthority(const AuthorityPlan& plan);

 private:
  std::string dir_;
  std::string certFile_;
  std::string keyFile_;
  int issued_ = 0;  // numbers the files of each certificate issued
};

}  // namespace testsupport
