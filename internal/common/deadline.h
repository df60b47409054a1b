// A deadline raced against an operation: co_await (op || timer), with the timer made here.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <concepts>
#include <exception>
#include <optional>
#include <utility>

#include "internal/common/net.h"

namespace veltrane {

// Runs `op` until it ends or `deadline` comes, whichever is first: its result, or nothing when the
// deadline came first. At the deadline `op` gets Asio's terminal cancellation, which ends the
// socket and timer waits it is in. This returns only once `op` has ended, so a deadline bounds
// only operations that honour cancellation. An exception `op` throws before the deadline is
// rethrown; what it does after its cancellation is not reported.
//
// Costs a frame, a spawn of `op` and a timer wait: use it where a set-up already waits on a
// remote peer, not on a tunnel's path. Runs on the awaiting coroutine's executor, which must be a
// strand or a loop run by one thread when `op` shares state with the caller.
template <std::default_initializable T>
net::awaitable<std::optional<T>> WithDeadline(net::awaitable<T> op,
                                              std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, deadline);
  auto [order, fault, value, timer_ec] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(ex, std::move(op), net::deferred), timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  if (fault) std::rethrow_exception(fault);
  co_return std::move(value);
}

// As above for an operation without a result: true when it ended before the deadline.
inline net::awaitable<bool> WithDeadline(net::awaitable<void> op,
                                         std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, deadline);
  auto [order, fault, timer_ec] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(ex, std::move(op), net::deferred), timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] == 1) co_return false;
  if (fault) std::rethrow_exception(fault);
  co_return true;
}

}  // namespace veltrane
