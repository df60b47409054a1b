// Bytes as hexadecimal text, for log lines and error texts.
#pragma once

#include <cstdint>
#include <string>

namespace veltrane {

// A byte as two lower-case hexadecimal digits.
std::string HexByte(uint8_t b);

}  // namespace veltrane
