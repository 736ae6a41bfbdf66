// Base64 (RFC 4648, the standard alphabet, padded), decoded by hand: the
// module that holds OpenSSL is loaded only for a request, and this is a
// short loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

// The bytes `text` encodes; none when it is not padded Base64 of the
// standard alphabet (a length that is no multiple of 4, another
// character, padding before the end, or bits set in the last
// character's padding), so that one text has one reading.
std::optional<std::string> Decode(std::string_view text);

}  // namespace base64
