/*
 * Sets the TCP options shared by dialled sockets and the listener, and writes hosts, addresses and
 * endpoints as text. EndpointString builds on IPString and JoinHostPort, and TuneSocket adds the
 * non-blocking flag on top of the options that TuneListener also sets.
 */
#include "internal/dial/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace veltrane::dial {

namespace {

// A template, so a socket and an acceptor get the same options. Each set_option takes the
// error_code overload and nothing reads it, so an option the platform refuses neither throws nor
// stops the ones after it.
template <typename Socket>
void SetTCPOptions(Socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  using Idle = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  // With 15 s idle, 15 s between probes and 9 probes, a silent peer is given up after about 15 + 9
  // × 15 = 150 s.
  socket.set_option(Idle(15), ignored);
  socket.set_option(Interval(15), ignored);
  socket.set_option(Count(9), ignored);
}

}  // namespace

void TuneSocket(tcp::socket& socket) {
  SetTCPOptions(socket);
  error_code ignored;
  // Only connected sockets get this flag; TuneListener leaves the acceptor's blocking mode as it
  // is.
  socket.native_non_blocking(true, ignored);
}

void TuneListener(tcp::acceptor& acceptor) { SetTCPOptions(acceptor); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Any colon counts as an IPv6 literal: ("::1", "443") gives "[::1]:443", while ("localhost",
  // "443") gives "localhost:443".
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:");
  } else {
    out.append(host).append(":");
  }
  return out.append(port);
}

std::string JoinHostPort(std::string_view host, unsigned port) {
  return JoinHostPort(host, std::to_string(port));
}

std::string IPString(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string EndpointString(const tcp::endpoint& endpoint) {
  return JoinHostPort(IPString(endpoint.address()), endpoint.port());
}

}  // namespace veltrane::dial
