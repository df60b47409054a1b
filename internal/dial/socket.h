// Socket settings and address texts shared by the listener, the handlers and the dialler.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/net.h"

namespace veltrane::dial {

// Turns Nagle's algorithm off and TCP keep-alive on (15 s idle, 15 s between probes, 9 probes),
// and makes the descriptor non-blocking, as the relay's splice(2) calls need. Applied to every
// dialled proxy connection before it connects. Failures are ignored.
void TuneSocket(tcp::socket& socket);
// The same settings on the listener: connections it accepts inherit them from it, so they need
// only the non-blocking flag of their own.
void TuneListener(tcp::acceptor& acceptor);

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, unsigned port);

// An address as text: IPv4 dotted, IPv6 in RFC 5952 form, IPv4-mapped IPv6 as dotted IPv4.
std::string IPString(const net::ip::address& address);

// "ip:port" of an endpoint, with IPString for the address and brackets around IPv6.
std::string EndpointString(const tcp::endpoint& endpoint);

}  // namespace veltrane::dial
