// HMAC-SHA256 in Base64, made with OpenSSL in the test itself, to check the
// signatures that the function sends.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

std::string HmacSha256Base64(std::string_view key, std::string_view message);

}  // namespace testsupport
