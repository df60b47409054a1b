// Checks that a server speaks the proxy protocol it is said to speak, for the dashboard's
// "is this proxy up" question: more than a TCP connect, so that a name server on port 80 or a
// web server on 443 is not taken for a proxy. The wire parts are pure functions over bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/net.h"

namespace veltrane::backend {

// How a reply read so far stands.
enum class Reading { kNeedMore, kYes, kNo };

// The SOCKS5 greeting offering one method, "no authentication": 05 01 00.
std::string_view SOCKS5Greeting();
// The server's method choice (2 bytes): kYes for 05 00; kNo for anything else (`why` says what).
Reading SOCKS5Choice(std::string_view reply, std::string* why);

// A CONNECT request for `host`:`port` (IPv6 literals in brackets), with its Host field.
std::string ConnectRequest(std::string_view host, uint16_t port);
// Whether `reply` begins with an HTTP/1.x status line ("HTTP/1.1 407"): any status counts, since
// any status shows an HTTP proxy answering. kNeedMore until 12 bytes have come.
Reading StatusLine(std::string_view reply, std::string* why);

struct Verdict {
  bool alive = false;
  std::string reason;  // when not alive: a short text for a person
};

// Checks the server at `host`:`port` as a proxy of `type` (upper case: "SOCKS5" the method
// negotiation, "SOCKS4" a TCP connect, "HTTP" a CONNECT to its own address answered by a status
// line, "HTTPS" the same inside TLS with the server's certificate checked against the system's
// trust store and `host`). The whole check, name lookup included, ends within `limit`. Sends
// nothing beyond those bytes and closes the connection. Runs on a strand or a single-threaded
// executor.
net::awaitable<Verdict> CheckProxy(std::string host, uint16_t port, std::string type,
                                   std::chrono::steady_clock::duration limit);

}  // namespace veltrane::backend
