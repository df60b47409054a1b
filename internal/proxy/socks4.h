// SOCKS4 and SOCKS4a tunnels on the proxy port.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "internal/common/log.h"
#include "internal/dial/dial.h"
#include "internal/proxy/buffered_conn.h"
#include "internal/proxy/context.h"

namespace veltrane::proxy {

inline constexpr uint8_t kSOCKS4Granted = 0x5A;
inline constexpr uint8_t kSOCKS4Rejected = 0x5B;
// The longest host name a SOCKS4a request may carry (the longest DNS name); longer ones are
// refused so no client can make the engine buffer an endless name.
inline constexpr size_t kSOCKS4MaxDomain = 255;

// The fixed part of a request: VN, CD, DSTPORT, DSTIP.
struct SOCKS4Header {
  uint8_t version = 0;
  uint8_t command = 0;
  uint16_t port = 0;
  std::array<uint8_t, 4> ip{};
  // 0.0.0.x with x not 0: the host name follows the user ID.
  bool IsSOCKS4a() const { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }
};
SOCKS4Header DecodeSOCKS4Header(const std::array<uint8_t, 8>& bytes);

// The 8-byte reply: 0x00, the status, six zero bytes.
std::array<uint8_t, 8> EncodeSOCKS4Reply(uint8_t status);

// Writes the 8-byte reply; the outcome is ignored.
net::awaitable<void> sendSOCKS4Reply(bufferedConn& conn, uint8_t status);

// Serves a connection whose first byte is 0x04: CONNECT by address (SOCKS4) or by name (SOCKS4a);
// every other command is refused. Bytes sent behind the request reach the destination first.
// Owns `conn` and closes it.
net::awaitable<void> HandleSOCKS4(bufferedConn conn, const Context& ctx);

}  // namespace veltrane::proxy
