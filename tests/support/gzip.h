// gzip, made with zlib in the test itself, for webhook answers that come
// compressed.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

std::string Gzip(std::string_view text);

}  // namespace testsupport
