// HTTP CONNECT tunnels on the proxy port.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/log.h"
#include "internal/dial/dial.h"
#include "internal/proxy/buffered_conn.h"
#include "internal/proxy/context.h"

namespace veltrane::proxy {

// The three replies, each written whole.
inline constexpr std::string_view kHTTPEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kHTTPBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view kHTTPMethodNotAllowed = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";

// The destination of a CONNECT request: the authority of `target` as the client wrote it, or, when
// the target is a path, the Host header. Empty `error` on success; otherwise the reason the target
// is malformed.
struct ConnectTarget {
  std::string destination;
  std::string error;
};
ConnectTarget ConnectDestination(std::string_view target, std::string_view host_header);

// Serves a connection whose first byte is 'C': reads one request head through the connection's
// read-ahead buffer; CONNECT dials the destination and relays, any other method gets 405. Bytes
// the client sent behind the head reach the destination first. Owns `conn` and closes it.
net::awaitable<void> HandleHTTP(bufferedConn conn, const Context& ctx);

}  // namespace veltrane::proxy
