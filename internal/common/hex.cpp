/*
 * Formats bytes as hex and escapes control bytes for display.
 */
#include "internal/common/hex.h"

#include <cstdio>

namespace veltrane {

std::string HexByte(uint8_t b) {
  char buf[3];
  // Three bytes hold two digits and snprintf's terminator.
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7f) {
      // E.g. a newline, 0x0a, becomes \x0a.
      out += "\\x" + HexByte(b);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace veltrane
