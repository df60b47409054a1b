// Bytes as hexadecimal text, for log lines and error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane {

// A byte as two lower-case hexadecimal digits.
std::string HexByte(uint8_t b);

// `s` for a line on a terminal: control bytes (below 0x20, and 0x7f) as "\xHH" and a backslash
// doubled, so that what a caller passed can neither move the cursor nor pass for an escape.
std::string EscapeControls(std::string_view s);

}  // namespace veltrane
