// The client side of the handshakes that open a tunnel through an upstream node: pure functions
// over bytes, no sockets, so every split and truncation can be tested. upstream.h drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::upstream {

// The protocols a node can speak, by its Type.
enum class Kind { kSOCKS5, kSOCKS4, kHTTP, kHTTPS };

// The kind named by a node's Type ("SOCKS5", "socks4", "HTTP", "Https", ...), or none.
std::optional<Kind> KindOf(std::string_view type);

// A request to send, or why none can be made.
struct Request {
  std::string bytes;
  std::string error;
};

// What a decoder made of the answer bytes received so far.
struct Step {
  enum Status { kNeedMore, kDone, kFailed };
  Status status = kNeedMore;
  size_t used = 0;    // kDone: the answer's length; what follows belongs to the tunnel
  std::string error;  // kFailed: the cause ("refused with reply 0x05", ...)
};

// SOCKS5, no authentication. The greeting offers method 0x00 only. The choice fails at its first
// byte when that is not version 5.
std::string EncodeSOCKS5Greeting();
Step DecodeSOCKS5Choice(std::string_view in);
// CONNECT to host:port: an IPv4 or IPv6 literal as an address, anything else as a name (at most
// 255 bytes), never resolved here.
Request EncodeSOCKS5Connect(std::string_view host, uint16_t port);
// The reply: version 5, code 0x00, then a bound address of type 0x01, 0x03 or 0x04.
Step DecodeSOCKS5Reply(std::string_view in);

// SOCKS4 CONNECT with an empty user ID for an IPv4 literal; SOCKS4a (address 0.0.0.1 and the
// name) for a name; an IPv6 literal cannot be carried.
Request EncodeSOCKS4Connect(std::string_view host, uint16_t port);
// The 8-byte reply; 0x5A grants.
Step DecodeSOCKS4Reply(std::string_view in);

// The longest answer head an HTTP node may send.
inline constexpr size_t kMaxHTTPHead = 64 * 1024;
// "CONNECT host:port HTTP/1.1" with a Host header (IPv6 in brackets). A host holding a space or a
// control byte cannot be carried: it would end or split the request's lines.
Request EncodeHTTPConnect(std::string_view host, uint16_t port);
// The answer head through its empty line; any 2xx status opens the tunnel. Fails as soon as the
// start of the status line does (DecodeHTTPStatusLine).
Step DecodeHTTPConnectReply(std::string_view in);
// The start of a status line, "HTTP/1.x NNN" with any status, judged byte by byte: done (used 12)
// once it has come whole, failed ("malformed status line") at the first byte that cannot belong.
Step DecodeHTTPStatusLine(std::string_view in);

}  // namespace veltrane::upstream
