#include "internal/dial/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace veltrane::dial {

namespace {

template <typename Socket>
void SetTCPOptions(Socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  using Idle = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count = net::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  socket.set_option(Idle(15), ignored);
  socket.set_option(Interval(15), ignored);
  socket.set_option(Count(9), ignored);
}

}  // namespace

void TuneSocket(tcp::socket& socket) {
  SetTCPOptions(socket);
  error_code ignored;
  socket.native_non_blocking(true, ignored);
}

void TuneListener(tcp::acceptor& acceptor) { SetTCPOptions(acceptor); }

namespace {

net::awaitable<std::tuple<error_code, size_t>> Ready(error_code ec, size_t n) {
  co_return std::tuple{ec, n};
}

}  // namespace

net::awaitable<std::tuple<error_code, size_t>> Receive(tcp::socket& socket, net::mutable_buffer out,
                                                       int flags, Expect expect) {
  if (out.size() == 0) return Ready(error_code(), 0);
  if (expect == Expect::kWait) return socket.async_receive(out, flags, use_nothrow);
  for (;;) {  // repeated only when a signal interrupted the call
    const ssize_t n = ::recv(socket.native_handle(), out.data(), out.size(), flags | MSG_DONTWAIT);
    if (n > 0) return Ready(error_code(), static_cast<size_t>(n));
    if (n == 0) return Ready(net::error::eof, 0);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return Ready(error_code(err, boost::system::system_category()), 0);
    }
    // Nothing yet: the reactor's own receive waits. (A plain wait for readability would re-arm
    // the descriptor in the poller, one more system call than a receive that queues.)
    return socket.async_receive(out, flags, use_nothrow);
  }
}

size_t SendNow(tcp::socket& socket, net::const_buffer data, error_code& ec) {
  const size_t size = data.size();
  while (data.size() > 0) {
    const ssize_t n =
        ::send(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) ec = error_code(err, boost::system::system_category());
    break;
  }
  return size - data.size();
}

net::awaitable<error_code> SendAll(tcp::socket& socket, net::const_buffer data) {
  for (;;) {
    error_code ec;
    data += SendNow(socket, data, ec);
    if (ec || data.size() == 0) co_return ec;
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
    if (wec) co_return wec;
  }
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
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
