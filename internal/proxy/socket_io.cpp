#include "internal/proxy/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace veltrane::proxy {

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

}  // namespace veltrane::proxy
