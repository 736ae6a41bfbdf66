// Text for URLs, written by hand: curl's escaping sits behind the HTTPS
// module's boundary, loaded only for a request, and this is a short loop.
#pragma once

#include <string>
#include <string_view>

namespace urltext {

// `text` percent-encoded as RFC 3986 has it for a query's value: every byte
// but the unreserved characters (letters, digits, "-", ".", "_", "~") as %XX
// in upper-case hexadecimal.
std::string PercentEncode(std::string_view text);

}  // namespace urltext
