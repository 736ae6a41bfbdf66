// What the certificate index needs of a PEM bundle, read without decoding a
// single certificate: each certificate's DER and where its subject lies in
// it, and a key of each subject that canonically equal names share.
//
// Written by hand because OpenSSL has no API that indexes a bundle without
// decoding every certificate in it (the file lookup, PEM_X509_INFO_read and
// OSSL_STORE all decode each one, public key included), and decoding the
// ~140 authorities of a distribution's bundle is most of the CPU of a cold
// delivery. The scan reads only the outer structure: PEM armour, base64,
// and the DER headers up to the subject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace https {

struct ScannedCertificate {
  std::size_t offset = 0;  // of its DER in ScannedBundle::der
  std::size_t length = 0;
  // Its subject Name (tag and length included) within the DER; length 0
  // when the DER has no shape the scan knows (the index then decodes it).
  std::size_t subjectOffset = 0;
  std::size_t subjectLength = 0;
  // A TRUSTED CERTIFICATE block: the certificate followed by OpenSSL's trust
  // settings, which must be decoded with it.
  bool withTrustSettings = false;
};

struct ScannedBundle {
  std::string der;  // every block's decoded bytes, one after another
  std::vector<ScannedCertificate> certificates;
  int skippedBlocks = 0;  // certificate blocks whose base64 does not decode
};

// The certificate blocks of a PEM text ("CERTIFICATE", "X509 CERTIFICATE",
// "TRUSTED CERTIFICATE"), in order; other blocks (CRLs, keys) and text
// between blocks are passed over, as OpenSSL's own loading of a bundle
// does for verification without CRL checks.
ScannedBundle ScanPemBundle(std::string_view pem);

// A key of a DER-encoded Name: any two names that OpenSSL's X509_NAME_cmp
// finds equal have the same key (it keeps, per attribute, the type and the
// ASCII letters and digits of the value, lowercased, which is all that
// canonical comparison leaves unchanged), so names with different keys
// cannot match. Equal keys say nothing: they must be compared. None for an
// encoding the key does not cover, which must be compared with every name.
std::optional<std::uint64_t> LooseNameKey(std::string_view name);

}  // namespace https
