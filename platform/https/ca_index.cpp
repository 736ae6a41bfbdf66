#include "platform/https/ca_index.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace https {
namespace {

std::optional<std::string> ReadWholeFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(std::size_t(info.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return text;
    }
    text.append(chunk, std::size_t(got));
  }
}

std::string_view SubjectBytes(const CaIndex& index, const CaAuthority& authority) {
  return std::string_view(index.subjects)
      .substr(authority.scanned.subjectOffset, authority.scanned.subjectLength);
}

// The decoded certificate, decoding it at the first call. Decoding errors
// are kept off OpenSSL's error queue: a handshake that finds an error there
// takes it for its own.
X509* Certificate(CaIndex& index, CaAuthority& authority) {
  if (authority.certificate != nullptr || authority.broken) return authority.certificate;
  const auto der = DecodeCertificate(index.pem, authority.scanned);
  if (der) {
    auto* in = reinterpret_cast<const unsigned char*>(der->data());
    ERR_set_mark();
    authority.certificate = authority.scanned.withTrustSettings
                                ? d2i_X509_AUX(nullptr, &in, long(der->size()))
                                : d2i_X509(nullptr, &in, long(der->size()));
    ERR_pop_to_mark();
  }
  authority.broken = authority.certificate == nullptr;
  return authority.certificate;
}

// The subject as the store compares it; null when it does not decode.
const X509_NAME* Subject(CaIndex& index, CaAuthority& authority) {
  if (authority.subject != nullptr || authority.broken) return authority.subject;
  if (authority.scanned.subjectLength == 0) {
    X509* certificate = Certificate(index, authority);
    return certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
  }
  const std::string_view der = SubjectBytes(index, authority);
  auto* in = reinterpret_cast<const unsigned char*>(der.data());
  ERR_set_mark();
  authority.subject = d2i_X509_NAME(nullptr, &in, long(der.size()));
  ERR_pop_to_mark();
  authority.broken = authority.subject == nullptr;
  return authority.subject;
}

bool Matches(CaIndex& index, CaAuthority& authority, const X509_NAME* name, std::string_view der) {
  if (authority.scanned.subjectLength != 0 && SubjectBytes(index, authority) == der) {
    return true;
  }
  const X509_NAME* subject = Subject(index, authority);
  return subject != nullptr && X509_NAME_cmp(subject, name) == 0;
}

// Adds `authority` to `store` when its subject is `name`; false when it is
// not, or does not decode.
bool AddIfNamed(CaIndex& index, CaAuthority& authority, X509_STORE* store, const X509_NAME* name,
                std::string_view der, X509*& first) {
  if (authority.broken || !Matches(index, authority, name, der)) return false;
  X509* certificate = Certificate(index, authority);
  if (certificate == nullptr || X509_STORE_add_cert(store, certificate) != 1) return false;
  if (first == nullptr) first = certificate;
  return true;
}

// The store's by-subject lookup: every authority named `name` goes into the
// store, and one of them into `found`.
int LookUpBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* found) {
  auto* index = static_cast<CaIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const unsigned char* nameDer = nullptr;
  std::size_t nameLength = 0;
  if (type != X509_LU_X509 || index == nullptr || store == nullptr ||
      X509_NAME_get0_der(name, &nameDer, &nameLength) != 1) {
    return 0;
  }
  const std::string_view der(reinterpret_cast<const char*>(nameDer), nameLength);
  X509* first = nullptr;
  if (const auto key = LooseNameKey(der)) {
    const auto [from, to] =
        std::equal_range(index->byKey.begin(), index->byKey.end(), std::pair{*key, std::size_t{0}},
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto at = from; at != to; ++at) {
      AddIfNamed(*index, index->authorities[at->second], store, name, der, first);
    }
    for (const std::size_t at : index->unkeyed) {
      AddIfNamed(*index, index->authorities[at], store, name, der, first);
    }
  } else {
    for (auto& authority : index->authorities) {
      AddIfNamed(*index, authority, store, name, der, first);
    }
  }
  if (first == nullptr) return 0;
  // As OpenSSL's own store lookup does it: the caller takes a reference of
  // its own to what it finds, and the store holds the one set here.
  if (X509_OBJECT_set1_X509(found, first) != 1) return 0;
  X509_free(first);
  return 1;
}

}  // namespace

CaIndex::~CaIndex() {
  for (auto& authority : authorities) {
    X509_free(authority.certificate);
    X509_NAME_free(authority.subject);
  }
  X509_LOOKUP_meth_free(method);
}

std::unique_ptr<CaIndex> IndexCaBundle(const char* path) {
  auto text = ReadWholeFile(path);
  if (!text) return nullptr;
  auto index = std::make_unique<CaIndex>();
  ScannedBundle bundle = ScanPemBundle(*text);
  index->pem = std::move(*text);
  index->subjects = std::move(bundle.subjects);
  index->skippedBlocks = bundle.skippedBlocks;
  index->authorities.reserve(bundle.certificates.size());
  for (const auto& scanned : bundle.certificates) {
    CaAuthority& authority = index->authorities.emplace_back();
    authority.scanned = scanned;
    const std::size_t at = index->authorities.size() - 1;
    if (scanned.subjectLength != 0) {
      authority.key = LooseNameKey(SubjectBytes(*index, authority));
    } else if (X509* certificate = Certificate(*index, authority)) {
      // A shape the scan does not know: decoded now, for its subject.
      const unsigned char* der = nullptr;
      std::size_t length = 0;
      if (X509_NAME_get0_der(X509_get_subject_name(certificate), &der, &length) == 1) {
        authority.key = LooseNameKey(std::string_view(reinterpret_cast<const char*>(der), length));
      }
    }
    if (authority.broken) continue;
    if (authority.key) {
      index->byKey.emplace_back(*authority.key, at);
    } else {
      index->unkeyed.push_back(at);
    }
  }
  std::sort(index->byKey.begin(), index->byKey.end());
  index->method = X509_LOOKUP_meth_new("trusted authorities by subject");
  if (index->method == nullptr ||
      X509_LOOKUP_meth_set_get_by_subject(index->method, &LookUpBySubject) != 1) {
    return nullptr;
  }
  return index;
}

bool AddCaIndexLookup(X509_STORE* store, CaIndex& index) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, index.method);
  return lookup != nullptr && X509_LOOKUP_set_method_data(lookup, &index) == 1;
}

}  // namespace https
