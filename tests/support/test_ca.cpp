#include "tests/support/test_ca.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {
namespace {

constexpr std::chrono::seconds kOpensslTimeout{30};

// Extensions for the CA and for server certificates; the subject comes from
// the command line. P-256 keys keep generation to milliseconds.
constexpr std::string_view kConfigHead = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
)";

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/test-ca-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string FindOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  throw std::runtime_error("cannot find " + std::string(program) + " (is it installed?)");
}

void RunOpenssl(const std::vector<std::string>& args) {
  auto openssl = Process::Start(FindOnPath("openssl"), args, InheritedEnvironment({"PATH"}));
  const ProcessResult result = openssl.Wait(kOpensslTimeout);
  if (result.exitCode != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
  }
}

std::vector<std::string> NewKeyAndCert(const std::string& keyFile, const std::string& certFile,
                                       const std::string& configFile, std::string_view subject,
                                       std::string_view extensions) {
  return {"req",
          "-x509",
          "-new",
          "-newkey",
          "ec",
          "-pkeyopt",
          "ec_paramgen_curve:prime256v1",
          "-noenc",
          "-keyout",
          keyFile,
          "-out",
          certFile,
          "-days",
          "2",
          "-subj",
          std::string(subject),
          "-config",
          configFile,
          "-extensions",
          std::string(extensions)};
}

}  // namespace

TestCa::TestCa() : dir_(MakeTempDir()) {
  certFile_ = dir_ + "/ca.crt";
  keyFile_ = dir_ + "/ca.key";
  const std::string config = dir_ + "/ca.cnf";
  try {
    WriteFile(config, kConfigHead);
    RunOpenssl(NewKeyAndCert(keyFile_, certFile_, config, "/CN=Local Test CA", "ca_ext"));
  } catch (...) {
    std::filesystem::remove_all(dir_);
    throw;
  }
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

ServerIdentity TestCa::IssueServer(std::string_view hostName) {
  const std::string stem = dir_ + "/server" + std::to_string(++issued_);
  const std::string config = stem + ".cnf";
  WriteFile(config, std::string(kConfigHead) + "subjectAltName = DNS:" + std::string(hostName) +
                        ",IP:127.0.0.1\n");
  ServerIdentity identity{stem + ".crt", stem + ".key"};
  auto args = NewKeyAndCert(identity.keyFile, identity.certFile, config,
                            "/CN=" + std::string(hostName), "server_ext");
  args.insert(args.end(), {"-CA", certFile_, "-CAkey", keyFile_});
  RunOpenssl(args);
  return identity;
}

}  // namespace testsupport
