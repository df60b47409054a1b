// Helpers for the networking unit tests: a loopback socket pair on one io_context, and running a
// coroutine to completion.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <utility>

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

}  // namespace veltrane::test
