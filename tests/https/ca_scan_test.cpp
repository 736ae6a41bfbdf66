// The bundle scan and the loose key of names, against OpenSSL's own reading:
// the scan must find what OpenSSL decodes, and the key must never tell apart
// two names that OpenSSL's canonical comparison finds equal (the index would
// then miss an authority that the whole bundle would have supplied).
#include "platform/https/ca_scan.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kDebianBundle[] = "/etc/ssl/certs/ca-certificates.crt";

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

// An attribute of a name: its short name ("CN"), ASN.1 string type and
// value, and whether it joins the previous attribute's RDN.
struct Attribute {
  const char* field;
  int type;
  std::string value;
  bool sameRdn = false;
};

NamePtr MakeName(const std::vector<Attribute>& attributes) {
  NamePtr name(X509_NAME_new(), &X509_NAME_free);
  for (const auto& attribute : attributes) {
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_txt(
        nullptr, attribute.field, attribute.type,
        reinterpret_cast<const unsigned char*>(attribute.value.data()),
        int(attribute.value.size()));
    EXPECT_NE(entry, nullptr) << attribute.field;
    X509_NAME_add_entry(name.get(), entry, -1, attribute.sameRdn ? -1 : 0);
    X509_NAME_ENTRY_free(entry);
  }
  return name;
}

std::string Der(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t length = 0;
  X509_NAME_get0_der(name, &der, &length);
  return std::string(reinterpret_cast<const char*>(der), length);
}

std::string Utf16(std::string_view ascii) {
  std::string wide;
  for (const char c : ascii) wide += {'\0', c};
  return wide;
}

std::string Utf32(std::string_view ascii) {
  std::string wide;
  for (const char c : ascii) wide += {'\0', '\0', '\0', c};
  return wide;
}

TEST(LooseNameKey, CanonicallyEqualNamesShareTheirKey) {
  struct Pair {
    const char* what;
    std::vector<Attribute> a;
    std::vector<Attribute> b;
  };
  const std::vector<Pair> pairs = {
      {"string type and case",
       {{"CN", V_ASN1_UTF8STRING, "Example Root CA"}},
       {{"CN", V_ASN1_PRINTABLESTRING, "EXAMPLE ROOT ca"}}},
      {"spaces folded",
       {{"O", V_ASN1_IA5STRING, "  Example   Org "}},
       {{"O", V_ASN1_T61STRING, "example org"}}},
      {"BMPString and UniversalString",
       {{"CN", V_ASN1_BMPSTRING, Utf16("Wide Root")}},
       {{"CN", V_ASN1_UNIVERSALSTRING, Utf32("WIDE root")}}},
      {"non-ASCII UTF-8 and its Latin-1 T61String",
       {{"O", V_ASN1_UTF8STRING, "Caf\xc3\xa9 Ltd"}},
       {{"O", V_ASN1_T61STRING, "caf\xe9 ltd"}}},
      {"attributes of one RDN in either order",
       {{"CN", V_ASN1_UTF8STRING, "Multi"}, {"O", V_ASN1_UTF8STRING, "Valued", true}},
       {{"O", V_ASN1_PRINTABLESTRING, "VALUED"}, {"CN", V_ASN1_UTF8STRING, "multi", true}}},
      {"a type compared as it is",
       {{"C", V_ASN1_PRINTABLESTRING, "DE"}, {"serialNumber", V_ASN1_NUMERICSTRING, "42"}},
       {{"C", V_ASN1_UTF8STRING, "de"}, {"serialNumber", V_ASN1_NUMERICSTRING, "42"}}},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.what);
    const NamePtr a = MakeName(pair.a);
    const NamePtr b = MakeName(pair.b);
    ASSERT_NE(Der(a.get()), Der(b.get()));
    ASSERT_EQ(X509_NAME_cmp(a.get(), b.get()), 0);  // OpenSSL finds them equal
    const auto keyA = https::LooseNameKey(Der(a.get()));
    ASSERT_TRUE(keyA.has_value());
    EXPECT_EQ(keyA, https::LooseNameKey(Der(b.get())));
  }
}

TEST(LooseNameKey, TellsApartNamesThatDiffer) {
  const std::vector<std::vector<Attribute>> names = {
      {{"CN", V_ASN1_UTF8STRING, "Root A"}},
      {{"CN", V_ASN1_UTF8STRING, "Root B"}},
      {{"O", V_ASN1_UTF8STRING, "Root A"}},
      {{"CN", V_ASN1_UTF8STRING, "Root"}, {"CN", V_ASN1_UTF8STRING, "A"}},
      {{"CN", V_ASN1_UTF8STRING, "Root"}, {"CN", V_ASN1_UTF8STRING, "A", true}},
      {{"serialNumber", V_ASN1_NUMERICSTRING, "42"}},
      {{"serialNumber", V_ASN1_PRINTABLESTRING, "42"}},
  };
  std::vector<std::uint64_t> keys;
  for (const auto& attributes : names) {
    const auto key = https::LooseNameKey(Der(MakeName(attributes).get()));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(std::count(keys.begin(), keys.end(), *key), 0) << attributes.front().value;
    keys.push_back(*key);
  }
}

TEST(LooseNameKey, RefusesWhatIsNotAName) {
  for (const std::string& der : {std::string(), std::string("\x30\x05\x31\x03", 4),
                                 std::string("\x31\x00", 2), std::string("\x30\x00\x00", 3)}) {
    EXPECT_FALSE(https::LooseNameKey(der).has_value());
  }
}

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each certificate of Debian's bundle as OpenSSL reads it: its DER and its
// subject's.
std::vector<std::pair<std::string, std::string>> DecodedByOpenssl(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                               &BIO_free);
  std::vector<std::pair<std::string, std::string>> certificates;
  while (X509* x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    certificates.emplace_back(std::string(reinterpret_cast<char*>(der), std::size_t(length)),
                              Der(X509_get_subject_name(x)));
    OPENSSL_free(der);
    X509_free(x);
  }
  return certificates;
}

TEST(ScanPemBundle, FindsEveryCertificateAndSubjectOfARealBundle) {
  const std::string pem = ReadWhole(kDebianBundle);
  const auto expected = DecodedByOpenssl(pem);
  ASSERT_GT(expected.size(), 100u);
  const std::string noise =
      "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n"
      "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END TRUSTED CERTIFICATE-----\n";
  const std::string text = noise + pem;
  const https::ScannedBundle bundle = https::ScanPemBundle(text);
  EXPECT_EQ(bundle.skippedBlocks, 2);
  ASSERT_EQ(bundle.certificates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& found = bundle.certificates[i];
    EXPECT_EQ(https::DecodeCertificate(text, found), expected[i].first) << i;
    EXPECT_EQ(bundle.subjects.substr(found.subjectOffset, found.subjectLength), expected[i].second)
        << i;
    EXPECT_FALSE(found.withTrustSettings);
  }
}

TEST(ScanPemBundle, ReadsBlocksAsOpensslDoes) {
  const std::string body = "MAMCAQE=";  // SEQUENCE { INTEGER 1 }: no certificate
  const auto scan = [](const std::string& pem) { return https::ScanPemBundle(pem); };
  const auto one = scan(
      "text before\r\n-----BEGIN TRUSTED CERTIFICATE-----\r\nMAMC\r\nAQE=\r\n"
      "-----END TRUSTED CERTIFICATE-----\r\ntext after\n");
  ASSERT_EQ(one.certificates.size(), 1u);
  EXPECT_EQ(https::DecodeCertificate(
                "text before\r\n-----BEGIN TRUSTED CERTIFICATE-----\r\nMAMC\r\nAQE=\r\n"
                "-----END TRUSTED CERTIFICATE-----\r\ntext after\n",
                one.certificates[0]),
            std::string("\x30\x03\x02\x01\x01", 5));
  EXPECT_TRUE(one.certificates[0].withTrustSettings);
  EXPECT_EQ(one.certificates[0].subjectLength, 0u);  // left to the decoder
  const auto headers = scan("-----BEGIN CERTIFICATE-----\nProc-Type: 4,NONE\n\n" + body +
                            "\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(headers.certificates.size(), 1u);
  // Groups of four only, padding only at the end, as OpenSSL's decoder.
  for (const std::string broken : {"MAMCAQ", "MAMCAQE", "MAMCAQ=A", "MAMCAQE==", "M===", "MA-A"}) {
    SCOPED_TRACE(broken);
    const auto refused =
        scan("-----BEGIN CERTIFICATE-----\n" + broken + "\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(refused.skippedBlocks, 1);
    EXPECT_TRUE(refused.certificates.empty());
  }
  EXPECT_TRUE(scan("-----BEGIN CERTIFICATE-----\n" + body).certificates.empty());
}

TEST(ScanPemBundle, LeavesTheRestOfABlockToTheDecoder) {
  // A real certificate whose base64 breaks near its end, far behind its
  // subject: the scan indexes it, decoding it fails.
  std::string pem = ReadWhole(kDebianBundle);
  pem.resize(pem.find("-----END CERTIFICATE-----\n") + 26);
  pem[pem.size() - 40] = '!';
  const auto bundle = https::ScanPemBundle(pem);
  ASSERT_EQ(bundle.certificates.size(), 1u);
  EXPECT_GT(bundle.certificates[0].subjectLength, 0u);
  EXPECT_FALSE(https::DecodeCertificate(pem, bundle.certificates[0]).has_value());
}

}  // namespace
