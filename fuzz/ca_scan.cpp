// The HTTPS module's scan of certificate bundles, and its key of names, on
// arbitrary texts: both read files and DER by hand.
//
// Properties: every block found lies within the text and every subject
// within the subjects found; a subject found is part of its certificate's
// DER whenever the whole block decodes; a subject found is a name the key
// reads or refuses, like any other bytes.
#include "platform/https/ca_scan.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzing::Require;
  const std::string_view text = fuzzing::AsText(data, size);
  const https::ScannedBundle bundle = https::ScanPemBundle(text);
  for (const auto& found : bundle.certificates) {
    Require(found.bodyOffset <= text.size() && found.bodyLength <= text.size() - found.bodyOffset,
            "a block lies within the text");
    Require(found.subjectOffset <= bundle.subjects.size() &&
                found.subjectLength <= bundle.subjects.size() - found.subjectOffset,
            "a subject lies within the subjects");
    const std::string subject = bundle.subjects.substr(found.subjectOffset, found.subjectLength);
    const auto der = https::DecodeCertificate(text, found);
    if (der && !subject.empty()) {
      Require(der->find(subject) != std::string::npos, "a subject is part of its certificate");
    }
    (void)https::LooseNameKey(subject);
  }
  (void)https::LooseNameKey(text);
  return 0;
}
