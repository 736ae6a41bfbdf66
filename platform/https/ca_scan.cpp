#include "platform/https/ca_scan.h"

#include <algorithm>
#include <array>

namespace https {
namespace {

// ---- PEM and base64 ----

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

constexpr std::uint8_t kNotBase64 = 0xff;
constexpr std::uint8_t kSkipped = 0xfe;  // white space between base64 characters
constexpr std::uint8_t kPadding = 0xfd;  // '='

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
  table['='] = kPadding;
  return table;
}
constexpr auto kBase64 = MakeBase64Table();

struct Decoded {
  std::size_t bytes = 0;
  std::size_t read = 0;   // characters of the text: a decoding stopped early goes on from there
  bool complete = false;  // all of the text was decoded (and checked)
};

// Writes the bytes that `text` encodes at `out`, which has room for
// text.size() * 3 / 4 of them, and says how many; none when `text` is not
// base64: a stray character, a bad length, or data after the padding. It
// stops after the group that brings the bytes to `limit` or more: what
// follows is then neither decoded nor checked.
std::optional<Decoded> DecodeBase64(std::string_view text, char* out, std::size_t limit) {
  char* const start = out;
  char* const enough = out + limit;
  std::uint32_t bits = 0;
  int pending = 0;  // characters in `bits`
  int padding = 0;
  const auto valueAt = [&](std::size_t i) { return kBase64[static_cast<unsigned char>(text[i])]; };
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Most of a line is whole groups: four characters, three bytes.
    while (pending == 0 && padding == 0 && at + 4 <= text.size()) {
      const std::uint32_t a = valueAt(at), b = valueAt(at + 1), c = valueAt(at + 2),
                          d = valueAt(at + 3);
      if ((a | b | c | d) >= 64) break;
      const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
      out[0] = static_cast<char>(group >> 16);
      out[1] = static_cast<char>(group >> 8);
      out[2] = static_cast<char>(group);
      out += 3;
      at += 4;
      if (out >= enough) {
        return Decoded{static_cast<std::size_t>(out - start), at, at == text.size()};
      }
    }
    if (at == text.size()) break;
    const std::uint8_t value = valueAt(at);
    if (value < 64 && padding == 0) {
      bits = (bits << 6) | value;
      if (++pending == 4) {
        out[0] = static_cast<char>(bits >> 16);
        out[1] = static_cast<char>(bits >> 8);
        out[2] = static_cast<char>(bits);
        out += 3;
        bits = 0;
        pending = 0;
      }
    } else if (value == kPadding) {
      ++padding;
    } else if (value != kSkipped) {
      return std::nullopt;
    }
  }
  // Whole groups of four, as OpenSSL's decoder wants them: a last group of
  // two or three characters holds one or two bytes and is padded to four.
  const bool whole = (pending == 0 && padding == 0) || (pending >= 2 && pending + padding == 4);
  if (!whole) return std::nullopt;
  if (pending == 2) *out++ = static_cast<char>(bits >> 4);
  if (pending == 3) {
    *out++ = static_cast<char>(bits >> 10);
    *out++ = static_cast<char>(bits >> 2);
  }
  return Decoded{static_cast<std::size_t>(out - start), text.size(), true};
}

// Where the line that holds `at` ends: at its line break, or at the end.
std::size_t LineEnd(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end;
}

std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// The start of the first line at or after `from` that begins with `marker`.
std::size_t FindLineStarting(std::string_view text, std::string_view marker, std::size_t from) {
  for (std::size_t at = text.find(marker, from); at != std::string_view::npos;
       at = text.find(marker, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The label of a "-----BEGIN label-----" line, if it is one.
std::optional<std::string_view> BeginLabel(std::string_view line) {
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
      line.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

bool IsEndOf(std::string_view line, std::string_view label) {
  return line.size() == kEnd.size() + label.size() + kDashes.size() && line.starts_with(kEnd) &&
         line.substr(kEnd.size(), label.size()) == label && line.ends_with(kDashes);
}

// PEM headers ("Proc-Type: ...") come before the data and end at a blank
// line; a certificate carries none, but OpenSSL's reader allows them.
std::string_view WithoutHeaders(std::string_view body) {
  const std::size_t firstEnd = LineEnd(body, 0);
  if (body.substr(0, firstEnd).find(':') == std::string_view::npos) return body;
  for (std::size_t at = firstEnd; at < body.size(); at = LineEnd(body, at + 1)) {
    const std::size_t next = std::min(at + 1, body.size());
    if (Trimmed(body.substr(next, LineEnd(body, next) - next)).empty()) {
      return body.substr(std::min(LineEnd(body, next) + 1, body.size()));
    }
  }
  return {};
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

// Moves `in` into the SEQUENCE at its front, of which it may hold only the
// beginning: only the header must be there.
bool EnterSequence(std::string_view& in) {
  if (in.size() < 2 || static_cast<std::uint8_t>(in[0]) != kSequence) return false;
  const auto first = static_cast<std::uint8_t>(in[1]);
  const std::size_t octets = (first & 0x80) != 0 ? (first & 0x7f) : 0;
  if (((first & 0x80) != 0 && (octets == 0 || octets > 4)) || in.size() < 2 + octets) {
    return false;
  }
  std::size_t length = octets == 0 ? first : 0;
  for (std::size_t i = 0; i < octets; ++i) {
    length = (length << 8) | static_cast<std::uint8_t>(in[2 + i]);
  }
  in.remove_prefix(2 + octets);
  if (in.size() > length) in = in.substr(0, length);
  return true;
}

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL,
// serialNumber, signature, issuer, validity, subject, ... }, ... }
// `der` may be the certificate's beginning only.
std::optional<std::string_view> SubjectOf(std::string_view der) {
  // Into the Certificate, then into its tbsCertificate.
  for (int level = 0; level < 2; ++level) {
    if (!EnterSequence(der)) return std::nullopt;
  }
  if (!der.empty() && static_cast<std::uint8_t>(der[0]) == kVersionTag && !ReadTlv(der)) {
    return std::nullopt;
  }
  for (const std::uint8_t skipped : {kInteger, kSequence, kSequence, kSequence}) {
    if (!ReadTagged(der, skipped)) return std::nullopt;
  }
  auto subject = ReadTagged(der, kSequence);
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

// Certificates name their subject within their first few hundred bytes
// (Debian's bundle: 148 to 489, half of them within 257): a block is
// decoded a step at a time until its subject is complete.
constexpr std::size_t kFirstStep = 256;
constexpr std::size_t kStep = 128;

// Leaves the subject of the certificate in `body` in `subject` (empty when
// the certificate has no shape the scan knows); false when `body` is not
// base64, or holds nothing.
bool ScanBlock(std::string_view body, std::string& subject) {
  subject.resize(body.size());
  std::size_t bytes = 0;
  std::size_t read = 0;
  for (std::size_t step = kFirstStep;; step = kStep) {
    const auto decoded = DecodeBase64(body.substr(read), subject.data() + bytes, step);
    if (!decoded) return false;
    bytes += decoded->bytes;
    read += decoded->read;
    if (decoded->complete && bytes == 0) return false;
    if (const auto found = SubjectOf(std::string_view(subject).substr(0, bytes))) {
      const std::size_t from = static_cast<std::size_t>(found->data() - subject.data());
      const std::size_t length = found->size();
      subject.erase(0, from);
      subject.resize(length);
      return true;
    }
    if (decoded->complete) {
      subject.clear();
      return true;
    }
  }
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
  std::string scratch;
  constexpr auto npos = std::string_view::npos;
  for (std::size_t at = FindLineStarting(pem, kBegin, 0); at != npos;
       at = FindLineStarting(pem, kBegin, at)) {
    const std::size_t beginEnd = LineEnd(pem, at);
    const auto label = BeginLabel(Trimmed(pem.substr(at, beginEnd - at)));
    at = beginEnd;
    if (!label) continue;
    const bool trusted = *label == "TRUSTED CERTIFICATE";
    const bool wanted = trusted || *label == "CERTIFICATE" || *label == "X509 CERTIFICATE";
    // The block's body runs up to the next END line, which must name its label.
    const std::size_t bodyStart = std::min(beginEnd + 1, pem.size());
    const std::size_t end = FindLineStarting(pem, kEnd, bodyStart);
    if (end == npos) {
      bundle.skippedBlocks += wanted ? 1 : 0;
      break;
    }
    at = LineEnd(pem, end);
    if (!wanted) continue;
    const std::string_view body = WithoutHeaders(pem.substr(bodyStart, end - bodyStart));
    if (!IsEndOf(Trimmed(pem.substr(end, at - end)), *label) || !ScanBlock(body, scratch)) {
      ++bundle.skippedBlocks;
      continue;
    }
    ScannedCertificate certificate{.bodyOffset = static_cast<std::size_t>(body.data() - pem.data()),
                                   .bodyLength = body.size(),
                                   .withTrustSettings = trusted};
    if (!scratch.empty()) {
      certificate.subjectOffset = bundle.subjects.size();
      certificate.subjectLength = scratch.size();
      bundle.subjects += scratch;
    }
    bundle.certificates.push_back(certificate);
  }
  return bundle;
}

std::optional<std::string> DecodeCertificate(std::string_view pem,
                                             const ScannedCertificate& certificate) {
  const std::string_view body = pem.substr(certificate.bodyOffset, certificate.bodyLength);
  std::string der(body.size(), '\0');
  const auto decoded = DecodeBase64(body, der.data(), der.size());
  if (!decoded || decoded->bytes == 0) return std::nullopt;
  der.resize(decoded->bytes);
  return der;
}

}  // namespace https
