#include "tests/support/test_ca.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
[issued_ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
)";

// openssl req's choice of string type for names it makes: PrintableString
// where the characters allow it, rather than UTF8String always.
constexpr std::string_view kPrintableStrings = "[req]\nstring_mask = default\n";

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

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> NewKey(const std::string& keyFile) {
  return {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-out",    keyFile};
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
  return IssueServer(hostName, Root(), false);
}

ServerIdentity TestCa::IssueServer(std::string_view hostName, const Authority& issuer,
                                   bool sendIssuer) {
  const std::string stem = dir_ + "/server" + std::to_string(++issued_);
  const std::string config = stem + ".cnf";
  WriteFile(config, std::string(kConfigHead) + "subjectAltName = DNS:" + std::string(hostName) +
                        ",IP:127.0.0.1\n");
  ServerIdentity identity{stem + ".crt", stem + ".key"};
  auto args = NewKeyAndCert(identity.keyFile, identity.certFile, config,
                            "/CN=" + std::string(hostName), "server_ext");
  args.insert(args.end(), {"-CA", issuer.certFile, "-CAkey", issuer.keyFile});
  RunOpenssl(args);
  if (sendIssuer) {
    WriteFile(identity.certFile, ReadWhole(identity.certFile) + ReadWhole(issuer.certFile));
  }
  return identity;
}

// openssl x509 rather than req -x509: only it sets a validity that ended
// before it began.
Authority TestCa::IssueAuthority(const AuthorityPlan& plan) {
  const std::string stem = dir_ + "/authority" + std::to_string(++issued_);
  const std::string config = stem + ".cnf";
  WriteFile(config, (plan.printableStrings ? std::string(kPrintableStrings) : std::string()) +
                        std::string(kConfigHead));
  Authority authority{stem + ".crt", plan.keyFile.empty() ? stem + ".key" : plan.keyFile};
  if (plan.keyFile.empty()) RunOpenssl(NewKey(authority.keyFile));
  RunOpenssl({"req", "-new", "-key", authority.keyFile, "-subj", plan.subject, "-config", config,
              "-out", stem + ".csr"});
  std::vector<std::string> sign = {
      "x509",        "-req",
      "-in",         stem + ".csr",
      "-out",        authority.certFile,
      "-days",       plan.expired ? "-1" : "2",
      "-extfile",    config,
      "-extensions", plan.issuer != nullptr ? "issued_ca_ext" : "ca_ext",
      "-set_serial", std::to_string(1000 + issued_)};
  if (plan.issuer != nullptr) {
    sign.insert(sign.end(), {"-CA", plan.issuer->certFile, "-CAkey", plan.issuer->keyFile});
  } else {
    sign.insert(sign.end(), {"-key", authority.keyFile});
  }
  RunOpenssl(sign);
  return authority;
}

}  // namespace testsupport
