// The trusted authorities of one PEM bundle, for OpenSSL's certificate
// store, decoded only when a chain needs them.
//
// Loading a bundle the usual way (SSL_CTX_load_verify_locations) decodes
// every certificate in it, public keys included: for a distribution's ~140
// authorities that takes tens of milliseconds of CPU with OpenSSL 3.0, at
// the first delivery of every cold process. The index instead scans the
// bundle (ca_scan.h) and gives the store a lookup method of its own, the
// mechanism of OpenSSL's hashed-directory lookup: when verification asks
// for the issuer of a certificate by name, the lookup decodes the
// authorities with that subject, adds every one of them to the store (all
// of them, so that OpenSSL's choice among several with one subject, a
// renewed root beside an expired one, is made as with the whole bundle)
// and hands one back. Names are matched as the store matches them: equal
// DER, or else OpenSSL's canonical comparison.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/https/ca_scan.h"

namespace https {

struct CaAuthority {
  ScannedCertificate scanned;
  std::optional<std::uint64_t> key;  // LooseNameKey of its subject
  X509* certificate = nullptr;       // decoded at the first chain that needs it
  X509_NAME* subject = nullptr;      // decoded for a canonical comparison
  bool broken = false;               // does not decode: it serves no chain
};

struct CaIndex {
  CaIndex() = default;
  ~CaIndex();  // frees what was decoded
  CaIndex(const CaIndex&) = delete;
  CaIndex& operator=(const CaIndex&) = delete;

  std::string pem;       // the bundle's text
  std::string subjects;  // as ScannedBundle::subjects
  std::vector<CaAuthority> authorities;
  std::vector<std::pair<std::uint64_t, std::size_t>> byKey;  // sorted; .second indexes authorities
  std::vector<std::size_t> unkeyed;  // authorities without a key: compared with every name
  int skippedBlocks = 0;             // certificate blocks that were not base64
  X509_LOOKUP_METHOD* method = nullptr;
};

// Reads and indexes the bundle at `path`; null when it cannot be read.
// Decodes nothing but the rare certificate whose subject the scan cannot
// find.
std::unique_ptr<CaIndex> IndexCaBundle(const char* path);

// Makes `store` find its trusted authorities in `index`, which must outlive
// the store. False when OpenSSL is out of memory. The lookup is not
// reentrant: one thread at a time may verify with stores that share an
// index.
bool AddCaIndexLookup(X509_STORE* store, CaIndex& index);

}  // namespace https
