// What the certificate index needs of a PEM bundle, read without decoding a
// single certificate: where each certificate's block lies and its subject,
// and a key of each subject that canonically equal names share.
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
  std::size_t bodyOffset = 0;  // of its block's base64 text in the PEM text
  std::size_t bodyLength = 0;
  // Its subject Name (tag and length included) in ScannedBundle::subjects;
  // length 0 when the DER has no shape the scan knows (the index then
  // decodes it).
  std::size_t subjectOffset = 0;
  std::size_t subjectLength = 0;
  // A TRUSTED CERTIFICATE block: the certificate followed by OpenSSL's trust
  // settings, which must be decoded with it.
  bool withTrustSettings = false;
};

struct ScannedBundle {
  std::string subjects;  // every certificate's subject, one after another
  std::vector<ScannedCertificate> certificates;
  int skippedBlocks = 0;  // certificate blocks whose base64 does not decode
};

// The certificate blocks of a PEM text ("CERTIFICATE", "X509 CERTIFICATE",
// "TRUSTED CERTIFICATE"), in order; other blocks (CRLs, keys) and text
// between blocks are passed over, as OpenSSL's own loading of a bundle
// does for verification without CRL checks.
// Only as much of each block is decoded as its subject needs: a block whose
// base64 breaks further on is found out by DecodeCertificate.
ScannedBundle ScanPemBundle(std::string_view pem);

// The DER of a certificate that ScanPemBundle found in `pem`: its whole
// block decoded. None when its base64 is broken.
std::optional<std::string> DecodeCertificate(std::string_view pem,
                                             const ScannedCertificate& certificate);

// A key of a DER-encoded Name: any two names that OpenSSL's X509_NAME_cmp
// finds equal have the same key (it keeps, per attribute, the type and the
// ASCII letters and digits of the value, lowercased, which is all that
// canonical comparison leaves unchanged), so names with different keys
// cannot match. Equal keys say nothing: they must be compared. None for an
// encoding the key does not cover, which must be compared with every name.
std::optional<std::uint64_t> LooseNameKey(std::string_view name);

}  // namespace https
