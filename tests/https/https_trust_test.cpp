// Which webhooks the HTTPS client trusts when its authorities come from a
// distribution's whole bundle (Debian's, with the test's own authorities
// added), in fresh processes: the probe beside this test reads the trust
// settings at its first request. The client decodes only the authorities a
// chain names, so these are the chains that must verify exactly as with the
// whole bundle loaded, and those that must not.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_webhook.h"

namespace {

using testsupport::Authority;
using testsupport::AuthorityPlan;
using testsupport::ServerIdentity;

constexpr char kHost[] = "open.feishu.cn";
constexpr char kKey[] = "7e1f0c2a-5b3d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr char kDebianBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kFailure =
    "error PostError: Post \"https://open.feishu.cn/open-apis/bot/v2/hook/***\": ";
constexpr std::chrono::milliseconds kProbeTimeout{30'000};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr ReadCertificate(const std::string& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "r"), &std::fclose);
  return X509Ptr(in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
}

std::string PemBlock(const std::string& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                long(der.size()));
  char* text = nullptr;
  const long length = BIO_get_mem_data(out.get(), &text);
  return std::string(text, std::size_t(length));
}

// `authority`'s certificate with its validity's first time made an OCTET
// STRING: the scan still finds its subject, but it no longer decodes.
std::string UndecodableCopy(const Authority& authority) {
  const X509Ptr certificate = ReadCertificate(authority.certFile);
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der), std::size_t(length));
  OPENSSL_free(der);
  unsigned char* time = nullptr;
  const int timeLength = i2d_ASN1_TIME(X509_get0_notBefore(certificate.get()), &time);
  const auto at = bytes.find(std::string(reinterpret_cast<char*>(time), std::size_t(timeLength)));
  OPENSSL_free(time);
  bytes[at] = 0x04;
  return PemBlock(bytes);
}

// A directory as OpenSSL's hashed lookup reads it: <subject hash>.0.
std::string HashedDir(const std::string& dir, const std::vector<Authority>& authorities) {
  std::filesystem::create_directories(dir);
  for (const auto& authority : authorities) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0",
                  X509_subject_name_hash(ReadCertificate(authority.certFile).get()));
    std::filesystem::copy_file(authority.certFile, dir + "/" + name);
  }
  return dir;
}

struct Case {
  std::string what;
  ServerIdentity identity;
  std::vector<std::string> trust;  // SSL_CERT_FILE / SSL_CERT_DIR settings
  std::string refusal{};           // empty: delivered; else part of the failure text
};

class HttpsTrust : public ::testing::Test {
 protected:
  // Debian's bundle with `pems` (texts, or files' names) after it.
  std::string Bundle(const std::vector<std::string>& pems) {
    std::string text = ReadWhole(kDebianBundle);
    for (const auto& pem : pems) {
      text += pem.starts_with("-----") ? pem : ReadWhole(pem);
    }
    const std::string file = ca_.Dir() + "/bundle" + std::to_string(++bundles_) + ".pem";
    WriteWhole(file, text);
    return "SSL_CERT_FILE=" + file;
  }

  Authority Root(std::string subject) {
    return ca_.IssueAuthority({.subject = std::move(subject)});
  }

  void Check(const Case& c) {
    SCOPED_TRACE(c.what);
    testsupport::TlsWebhook webhook(c.identity);
    testsupport::ConnectProxy proxy(webhook.Port());
    std::vector<std::string> env = {"HTTPS_PROXY=" + proxy.Url()};
    env.insert(env.end(), c.trust.begin(), c.trust.end());
    const std::string url = std::string("https://") + kHost + "/open-apis/bot/v2/hook/" + kKey;
    auto probe = testsupport::Process::Start(
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
            "/https_post_probe",
        {url, kKey}, env);
    const auto result = probe.Wait(kProbeTimeout);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    if (c.refusal.empty()) {
      EXPECT_EQ(result.out, "status 200\n");
      EXPECT_EQ(webhook.Requests().size(), 1u);
    } else {
      EXPECT_TRUE(result.out.starts_with(kFailure)) << result.out;
      EXPECT_NE(result.out.find(c.refusal), std::string::npos) << result.out;
      EXPECT_TRUE(webhook.Requests().empty());
    }
  }

  testsupport::TestCa ca_;
  int bundles_ = 0;
};

TEST_F(HttpsTrust, ChainsThatTheBundleCompletesAreDelivered) {
  const Authority root = Root("/CN=Chain Test Root/O=Test");
  const Authority intermediate =
      ca_.IssueAuthority({.subject = "/CN=Chain Test Intermediate/O=Test", .issuer = &root});
  const Authority renewed = Root("/CN=Renewed Test Root");
  const Authority expired = ca_.IssueAuthority(
      {.subject = "/CN=Renewed Test Root", .keyFile = renewed.keyFile, .expired = true});
  // The same root and key, named once in UTF8String and once, in other
  // case and spacing, in PrintableString: the server's certificate names
  // the latter as its issuer, the bundle holds the former.
  const Authority canonical = Root("/CN=Canonical Test Root/O=Test Org");
  const Authority respelt = ca_.IssueAuthority({.subject = "/CN=CANONICAL   TEST ROOT/O=test org",
                                                .keyFile = canonical.keyFile,
                                                .printableStrings = true});
  const std::vector<Case> cases = {
      {"intermediate not sent, held by the bundle",
       ca_.IssueServer(kHost, intermediate, false),
       {Bundle({root.certFile, intermediate.certFile})}},
      {"intermediate sent", ca_.IssueServer(kHost, intermediate, true), {Bundle({root.certFile})}},
      {"renewed root after its expired predecessor",
       ca_.IssueServer(kHost, renewed, false),
       {Bundle({expired.certFile, renewed.certFile})}},
      {"issuer name equal to the root's subject only canonically",
       ca_.IssueServer(kHost, respelt, false),
       {Bundle({canonical.certFile})}},
      {"blocks that do not decode before the root",
       ca_.IssueServer(kHost, root, false),
       {Bundle({"-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n",
                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                UndecodableCopy(root), root.certFile})}},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(HttpsTrust, ChainsThatTheBundleDoesNotCompleteAreRefused) {
  const Authority root = Root("/CN=Refusal Test Root");
  const Authority intermediate =
      ca_.IssueAuthority({.subject = "/CN=Refusal Test Intermediate", .issuer = &root});
  const Authority expired =
      ca_.IssueAuthority({.subject = "/CN=Expired Test Root", .expired = true});
  const Authority stranger = Root("/CN=Stranger Test Root");
  const std::vector<Case> cases = {
      {"authority missing from the bundle",
       ca_.IssueServer(kHost, stranger, false),
       {Bundle({root.certFile})},
       "unable to get local issuer certificate"},
      {"intermediate neither sent nor in the bundle",
       ca_.IssueServer(kHost, intermediate, false),
       {Bundle({root.certFile})},
       "unable to get local issuer certificate"},
      {"expired root alone",
       ca_.IssueServer(kHost, expired, false),
       {Bundle({expired.certFile})},
       "expired"},
      {"root that does not decode",
       ca_.IssueServer(kHost, root, false),
       {Bundle({UndecodableCopy(root)})},
       "unable to get local issuer certificate"},
      {"certificate for another host",
       ca_.IssueServer("other.example", root, false),
       {Bundle({root.certFile})},
       "matches target host name"},
      {"bundle that cannot be read",
       ca_.IssueServer(kHost, root, false),
       {"SSL_CERT_FILE=" + ca_.Dir() + "/no-such-bundle.pem"},
       "no-such-bundle.pem"},
  };
  for (const auto& c : cases) Check(c);
}

TEST_F(HttpsTrust, CertificateDirectoryIsHonoured) {
  const Authority root = Root("/CN=Directory Test Root");
  const std::string withRoot = HashedDir(ca_.Dir() + "/with-root", {root});
  const std::string empty = HashedDir(ca_.Dir() + "/empty", {});
  const std::vector<Case> cases = {
      {"directory alone", ca_.IssueServer(kHost, root, false), {"SSL_CERT_DIR=" + withRoot}},
      {"directory after a bundle without the root",
       ca_.IssueServer(kHost, root, false),
       {Bundle({}), "SSL_CERT_DIR=" + withRoot}},
      {"directory without the root",
       ca_.IssueServer(kHost, root, false),
       {"SSL_CERT_DIR=" + empty},
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) Check(c);
}

}  // namespace
