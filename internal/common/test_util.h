// Helpers for the networking unit tests: a loopback socket pair on one io_context, and running a
// coroutine to completion.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/common/net.h"

namespace veltrane::test {

// An io_context that is never destroyed, for code that may post to it from helper threads late.
inline net::io_context& LongLivedContext() {
  static auto* ioc = new net::io_context();
  return *ioc;
}

template <typename T>
net::awaitable<std::optional<T>> Optional(net::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` on a strand of `ioc` until it completes (or `limit` passes) and returns its value.
template <typename T>
T RunTask(net::io_context& ioc, net::awaitable<T> task,
          std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr failure;
  net::co_spawn(net::make_strand(ioc), Optional(std::move(task)),
                [&](std::exception_ptr e, std::optional<T> value) {
                  failure = e;
                  out = std::move(value);
                  ioc.stop();
                });
  ioc.restart();
  ioc.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("task did not finish in time");
  return std::move(*out);
}

// A connected pair of loopback TCP sockets on `ex`.
inline std::pair<tcp::socket, tcp::socket> SocketPair(net::any_io_executor ex) {
  tcp::acceptor acceptor(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket a(ex), b(ex);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

// A loopback listener whose accept queue is full: further connects hang until their deadline.
class BlackHole {
 public:
  BlackHole() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let those that can complete
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listen_fd_;
  uint16_t port_;
  std::vector<int> fillers_;
};

}  // namespace veltrane::test
