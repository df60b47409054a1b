// SOCKS5 tunnels on the proxy port: no authentication, CONNECT only.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/common/log.h"
#include "internal/dial/dial.h"
#include "internal/proxy/buffered_conn.h"
#include "internal/proxy/context.h"

namespace veltrane::proxy {

// Reply codes the engine sends; 0x02, 0x05 and 0x06 are never sent.
inline constexpr uint8_t kSOCKS5Succeeded = 0x00;
inline constexpr uint8_t kSOCKS5GeneralFailure = 0x01;
inline constexpr uint8_t kSOCKS5NetworkUnreachable = 0x03;
inline constexpr uint8_t kSOCKS5HostUnreachable = 0x04;
inline constexpr uint8_t kSOCKS5CommandNotSupported = 0x07;
inline constexpr uint8_t kSOCKS5AddressNotSupported = 0x08;

// A parsed destination. Host: dotted IPv4, the domain name exactly as received, or IPv6 in RFC 5952
// text (an IPv4-mapped address as dotted IPv4). Raw stays empty.
struct SOCKS5Target {
  std::string Host;
  uint16_t Port = 0;
  std::vector<uint8_t> Raw;
};

// The host text of a 16-byte IPv6 address.
std::string SOCKS5IPv6Host(const std::array<uint8_t, 16>& bytes);

// The 10-byte reply: 0x05, `code`, 0x00, then `tail` (ATYP, BND.ADDR, BND.PORT), or the default
// tail 0x01 and six zero bytes when `tail` is empty.
std::vector<uint8_t> EncodeSOCKS5Reply(uint8_t code, std::span<const uint8_t> tail = {});

// The success tail for an outbound socket bound at `local`: ATYP 0x01, its IPv4 address (0.0.0.0
// when it is not IPv4 or IPv4-mapped) and its port.
std::array<uint8_t, 7> SOCKS5BoundTail(const tcp::endpoint& local);

// The client's messages, decoded from the bytes received so far. Each decoder takes any prefix of
// its message and says how many more bytes the field that the prefix ends in still needs (need 0:
// the message is whole), so a reader reads one field at a time and never past the message.

// A greeting: VER, NMETHODS, METHODS.
struct SOCKS5Greeting {
  size_t need = 0;
  uint8_t version = 0;   // known once VER is in
  bool no_auth = false;  // METHODS offers 0x00 (no authentication); known once whole
};
SOCKS5Greeting DecodeSOCKS5Greeting(std::span<const uint8_t> in);

// The fixed part of a request: VER, CMD, RSV, ATYP.
struct SOCKS5RequestHeader {
  uint8_t version = 0;
  uint8_t command = 0;
  uint8_t atyp = 0;
};
SOCKS5RequestHeader DecodeSOCKS5RequestHeader(const std::array<uint8_t, 4>& bytes);

// DST.ADDR and DST.PORT for address type `atyp`: 4 bytes of IPv4, a length byte and that many
// bytes of name, or 16 bytes of IPv6; then the port. `field` names the field that needs the next
// bytes as failures to read it are told ("read IPv4", "read domain len", "read domain",
// "read IPv6", "read port"). An unknown `atyp` gives `error` "unsupported address type: 0x"
// and the type in two hexadecimal digits.
struct SOCKS5Address {
  size_t need = 0;
  const char* field = "";
  std::string error;
  SOCKS5Target target;  // filled in once whole
};
SOCKS5Address DecodeSOCKS5Address(uint8_t atyp, std::span<const uint8_t> in);

// Reads DST.ADDR and DST.PORT for `atyp`, one field at a time. On failure `error` is the
// decoder's error, or the field's name, ": " and the read's error text ("EOF" when the stream
// ended before the field, "unexpected EOF" when it ended inside it).
struct SOCKS5Parse {
  SOCKS5Target target;
  std::string error;
};
net::awaitable<SOCKS5Parse> parseSOCKS5Address(bufferedConn& conn, uint8_t atyp);

// Writes EncodeSOCKS5Reply(code, tail) in one write; the outcome is ignored.
net::awaitable<void> sendSOCKS5Reply(bufferedConn& conn, uint8_t code,
                                     std::span<const uint8_t> tail = {});

// Serves a connection whose first byte is 0x05. Owns `conn` and closes it. Bytes sent behind the
// request reach the destination first.
net::awaitable<void> HandleSOCKS5(bufferedConn conn, const Context& ctx);

}  // namespace veltrane::proxy
