// Text for URLs, written by hand: curl's escaping sits behind the HTTPS
// module's boundary, loaded only for a request, and this is a short loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace urltext {

// `text` percent-encoded as RFC 3986 has it for a query's value: every byte
// but the unreserved characters (letters, digits, "-", ".", "_", "~") as %XX
// in upper-case hexadecimal.
std::string PercentEncode(std::string_view text);

// `text` with each %XX (either case) turned into its byte; a '%' that
// starts no such escape stays as it is.
std::string PercentDecode(std::string_view text);

// The user information of an address as written, "user:password" in
// "http://user:password@host:port": what follows "://" (or the start, for
// an address without a scheme) up to its last '@'. It is found in text
// that no parser would take too (a '#' or a space in the password, a bad
// port), since that is the text a failure may quote.
struct UserInfo {
  std::string_view whole;     // "user:password"
  std::string_view user;      // before the first ':'
  std::string_view password;  // after it; empty without one
};

// Nothing when the address has no '@' after its scheme, or nothing before it.
std::optional<UserInfo> FindUserInfo(std::string_view address);

}  // namespace urltext
