// Socket settings and address texts shared by the listener, the handlers and the dialler.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/common/net.h"

namespace veltrane::dial {

// Turns Nagle's algorithm off and TCP keep-alive on (15 s idle, 15 s between probes, 9 probes),
// and makes the descriptor non-blocking, as the relay's splice(2) calls need. Applied to every
// dialled proxy connection before it connects. Failures are ignored.
void TuneSocket(tcp::socket& socket);
// The same settings on the listener: connections it accepts inherit them from it, so they need
// only the non-blocking flag of their own.
void TuneListener(tcp::acceptor& acceptor);

// Whether the bytes a receive asks for are likely to be there already.
enum class Expect {
  kReady,  // they may well be: try at once
  kWait,   // the peer has yet to answer what was just sent, or the socket was just drained
};

// One receive into `out` (flags as for recv(2), such as MSG_PEEK). With Expect::kReady the call is
// made at once, and only when nothing is there yet does an asynchronous receive wait for the bytes:
// a read that finds its bytes thus costs one system call and no pass through the event loop, where
// an asynchronous read that completes at once would queue its completion and poll the reactor once
// more. With Expect::kWait the asynchronous receive comes first; it too tries at once before it
// waits, so a read that is bound to wait costs one failed call instead of two. A waiting receive is
// the reactor's own operation, with no frame of this function's kept while it waits (an idle tunnel
// waits in two of them). End of stream is net::error::eof; an empty `out` completes at once.
net::awaitable<std::tuple<error_code, size_t>> Receive(tcp::socket& socket, net::mutable_buffer out,
                                                       int flags = 0,
                                                       Expect expect = Expect::kReady);
// Sends as much of `data` as the socket takes at once, without waiting, and returns how many
// bytes that was. `ec` is set when the send failed for another reason than a full socket buffer.
size_t SendNow(tcp::socket& socket, net::const_buffer data, error_code& ec);
// Sends all of `data`: at once as far as the socket takes it, the rest through the reactor.
net::awaitable<error_code> SendAll(tcp::socket& socket, net::const_buffer data);

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, unsigned port);

// An address as text: IPv4 dotted, IPv6 in RFC 5952 form, IPv4-mapped IPv6 as dotted IPv4.
std::string IPString(const net::ip::address& address);

// "ip:port" of an endpoint, with IPString for the address and brackets around IPv6.
std::string EndpointString(const tcp::endpoint& endpoint);

}  // namespace veltrane::dial
