// Text for log lines and error messages: cut to a bound without breaking a
// UTF-8 character, and with its control characters made spaces, so that a
// text from elsewhere can neither break nor forge a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8text {

// At most the first `maxBytes` bytes of `text`, cut before a UTF-8
// character rather than inside one.
std::string_view CutBeforeCharacter(std::string_view text, std::size_t maxBytes);

// A C0 control character (below 0x20) or DEL.
bool IsControl(char c);

// Each C0 control character and DEL in `text` made a space.
void SpaceControls(std::string& text);

// `text` (valid UTF-8) with each C0 control character, DEL and C1 control
// character (U+0080 to U+009F, two bytes) made one space.
std::string SpaceAllControls(std::string_view text);

}  // namespace utf8text
