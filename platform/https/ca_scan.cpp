#include "platform/https/ca_scan.h"

#include <array>
#include <cstring>

namespace https {
namespace {

// ---- PEM and base64 ----

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

constexpr std::uint8_t kNotBase64 = 0xff;
constexpr std::uint8_t kSkipped = 0xfe;  // white space between base64 characters

constexpr std::array<std::uint8_t, 256> MakeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& value : table) value = kNotBase64;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  for (const char space : {' ', '\t', '\r', '\n', '\v', '\f'}) {
    table[static_cast<unsigned char>(space)] = kSkipped;
  }
  return table;
}
constexpr auto kBase64 = MakeBase64Table();

// Appends the bytes that `text` encodes to `out`; false (with `out` as it
// was) when `text` is not base64: a stray character, a bad length, or data
// after the padding.
bool DecodeBase64(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  std::uint32_t bits = 0;
  int pending = 0;  // characters in `bits`
  int padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::uint8_t value = kBase64[static_cast<unsigned char>(c)];
    if (value == kSkipped) continue;
    if (value == kNotBase64 || padding > 0) {
      out.resize(start);
      return false;
    }
    bits = (bits << 6) | value;
    if (++pending == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      pending = 0;
    }
  }
  // Whole groups of four, as OpenSSL's decoder wants them: a last group of
  // two or three characters holds one or two bytes and is padded to four.
  const bool whole = (pending == 0 && padding == 0) || (pending >= 2 && pending + padding == 4);
  if (!whole) {
    out.resize(start);
    return false;
  }
  if (pending == 2) out.push_back(static_cast<char>(bits >> 4));
  if (pending == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return true;
}

// The next line of `text` without its line break, which is consumed.
std::string_view NextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// The label of a "-----BEGIN label-----" line, if it is one.
std::optional<std::string_view> BeginLabel(std::string_view line) {
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
      line.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

// PEM headers ("Proc-Type: ...") come before the data and end at a blank
// line; a certificate carries none, but OpenSSL's reader allows them.
std::string_view WithoutHeaders(std::string_view body) {
  std::string_view rest = body;
  const std::string_view first = NextLine(rest);
  if (first.find(':') == std::string_view::npos) return body;
  while (!rest.empty() && !NextLine(rest).empty()) {
  }
  return rest;
}

// ---- DER ----

struct Tlv {
  std::uint8_t tag = 0;      // the identifier octet
  std::string_view content;  // the value's bytes
  std::string_view whole;    // identifier, length and value
};

constexpr std::uint8_t kConstructed = 0x20;
constexpr std::uint8_t kClassMask = 0xc0;
constexpr std::uint8_t kTagNumberMask = 0x1f;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kVersionTag = 0xa0;  // [0] EXPLICIT, before the serial number

// Reads the element at the front of `in` and moves past it. Only what DER
// allows in a certificate: one-octet identifiers and definite lengths.
std::optional<Tlv> ReadTlv(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<std::uint8_t>(in[0]);
  if ((tag & kTagNumberMask) == kTagNumberMask) return std::nullopt;
  std::size_t length = static_cast<std::uint8_t>(in[1]);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || in.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) {
      length = (length << 8) | static_cast<std::uint8_t>(in[2 + i]);
    }
    header += octets;
  }
  if (in.size() - header < length) return std::nullopt;
  Tlv tlv{tag, in.substr(header, length), in.substr(0, header + length)};
  in.remove_prefix(header + length);
  return tlv;
}

std::optional<Tlv> ReadTagged(std::string_view& in, std::uint8_t tag) {
  auto tlv = ReadTlv(in);
  if (!tlv || tlv->tag != tag) return std::nullopt;
  return tlv;
}

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber, signature, issuer, validity, subject, ... }, ... }
std::optional<std::string_view> SubjectOf(std::string_view der) {
  auto certificate = ReadTagged(der, kSequence);
  if (!certificate) return std::nullopt;
  auto tbs = ReadTagged(certificate->content, kSequence);
  if (!tbs) return std::nullopt;
  std::string_view fields = tbs->content;
  if (!fields.empty() && static_cast<std::uint8_t>(fields[0]) == kVersionTag && !ReadTlv(fields)) {
    return std::nullopt;
  }
  for (const std::uint8_t skipped : {kInteger, kSequence, kSequence, kSequence}) {
    if (!ReadTagged(fields, skipped)) return std::nullopt;
  }
  auto subject = ReadTagged(fields, kSequence);
  if (!subject) return std::nullopt;
  return subject->whole;
}

// ---- the loose key ----

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void Mix(std::uint64_t& hash, std::uint8_t byte) {
  hash = (hash ^ byte) * kFnvPrime;
}

void MixWord(std::uint64_t& hash, std::uint64_t word) {
  for (int shift = 0; shift < 64; shift += 8) Mix(hash, static_cast<std::uint8_t>(word >> shift));
}

// Spreads an attribute's hash over the word, so that a sum of them (the
// attributes of one RDN, whose order canonical comparison ignores) keeps
// them apart.
std::uint64_t Spread(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The width of a character of the string types that canonical comparison
// converts to UTF-8 (UTF-8 itself counts as 1: its bytes below 0x80 are
// exactly its ASCII characters); 0 for a type it compares as it is.
int CanonicalCharWidth(std::uint8_t tag) {
  switch (tag) {
    case 0x0c:  // UTF8String
    case 0x13:  // PrintableString
    case 0x14:  // T61String (read as Latin-1)
    case 0x16:  // IA5String
    case 0x1a:  // VisibleString
      return 1;
    case 0x1e:  // BMPString
      return 2;
    case 0x1c:  // UniversalString
      return 4;
    default:
      return 0;
  }
}

// Adds the value's ASCII letters and digits, lowercased: what survives of it
// in the canonical form, where case and white space are folded and
// anything else is kept as it is.
void MixFoldedText(std::uint64_t& hash, std::string_view text, int width) {
  for (std::size_t at = 0; at + width <= text.size(); at += width) {
    std::uint32_t code = 0;
    for (int i = 0; i < width; ++i) code = (code << 8) | static_cast<std::uint8_t>(text[at + i]);
    if (code >= 'A' && code <= 'Z') code += 'a' - 'A';
    if ((code >= 'a' && code <= 'z') || (code >= '0' && code <= '9')) {
      Mix(hash, static_cast<std::uint8_t>(code));
    }
  }
}

// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
std::optional<std::uint64_t> AttributeKey(std::string_view& rdn) {
  auto attribute = ReadTagged(rdn, kSequence);
  if (!attribute) return std::nullopt;
  auto type = ReadTagged(attribute->content, kObjectId);
  auto value = ReadTlv(attribute->content);
  if (!type || !value) return std::nullopt;
  std::uint64_t hash = kFnvOffset;
  for (const char byte : type->content) Mix(hash, static_cast<std::uint8_t>(byte));
  const bool universal = (value->tag & kClassMask) == 0;
  const int width = CanonicalCharWidth(value->tag & kTagNumberMask);
  if (universal && width != 0 && (value->tag & kConstructed) != 0) {
    // A string in constructed form: OpenSSL joins its pieces first. Rare
    // enough to leave to the full comparison.
    return std::nullopt;
  }
  if (universal && width != 0) {
    // Every string type that is converted compares as UTF-8: not the type
    // but the folded text counts.
    Mix(hash, 0);
    MixFoldedText(hash, value->content, width);
  } else {
    // Other types are compared byte for byte, type included: the type alone
    // is safe to keep.
    Mix(hash, value->tag);
  }
  return Spread(hash);
}

}  // namespace

std::optional<std::uint64_t> LooseNameKey(std::string_view name) {
  auto sequence = ReadTagged(name, kSequence);
  if (!sequence || !name.empty()) return std::nullopt;
  std::uint64_t hash = kFnvOffset;
  std::string_view rdns = sequence->content;
  while (!rdns.empty()) {
    auto rdn = ReadTagged(rdns, kSet);
    if (!rdn) return std::nullopt;
    // An empty RDN leaves no trace in the canonical form.
    if (rdn->content.empty()) continue;
    std::uint64_t sum = 0;
    while (!rdn->content.empty()) {
      const auto key = AttributeKey(rdn->content);
      if (!key) return std::nullopt;
      sum += *key;
    }
    MixWord(hash, sum);
  }
  return hash;
}

ScannedBundle ScanPemBundle(std::string_view pem) {
  ScannedBundle bundle;
  bundle.der.reserve(pem.size() * 3 / 4);
  while (!pem.empty()) {
    const auto label = BeginLabel(NextLine(pem));
    if (!label) continue;
    const bool trusted = *label == "TRUSTED CERTIFICATE";
    const bool wanted = trusted || *label == "CERTIFICATE" || *label == "X509 CERTIFICATE";
    // The block's body runs up to its END line.
    const std::string_view rest = pem;
    std::size_t bodyLength = 0;
    bool closed = false;
    while (!pem.empty()) {
      const std::size_t lineStart = rest.size() - pem.size();
      const std::string_view line = NextLine(pem);
      if (line.starts_with(kEnd)) {
        bodyLength = lineStart;
        closed = line.size() == kEnd.size() + label->size() + kDashes.size() &&
                 line.substr(kEnd.size(), label->size()) == *label && line.ends_with(kDashes);
        break;
      }
    }
    if (!wanted) continue;
    const std::size_t offset = bundle.der.size();
    if (!closed || !DecodeBase64(WithoutHeaders(rest.substr(0, bodyLength)), bundle.der)) {
      ++bundle.skippedBlocks;
      continue;
    }
    ScannedCertificate certificate{
        .offset = offset, .length = bundle.der.size() - offset, .withTrustSettings = trusted};
    const std::string_view der = std::string_view(bundle.der).substr(offset);
    if (const auto subject = SubjectOf(der)) {
      certificate.subjectOffset = offset + static_cast<std::size_t>(subject->data() - der.data());
      certificate.subjectLength = subject->size();
    }
    bundle.certificates.push_back(certificate);
  }
  return bundle;
}

}  // namespace https
