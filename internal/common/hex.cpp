#include "internal/common/hex.h"

#include <cstdio>

namespace veltrane {

std::string HexByte(uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

}  // namespace veltrane
