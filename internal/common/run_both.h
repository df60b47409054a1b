// Running two coroutines side by side, each to its own end: the two directions of a tunnel.
#pragma once

#include <exception>
#include <utility>

#include "internal/common/net.h"
#include "internal/common/wakeup.h"

namespace veltrane {

// Runs `first` in the awaiting coroutine and `second` as a coroutine of its own, spawned on the
// same executor before `first` starts, and returns once both have ended. Neither is cut short
// when the other ends normally: each direction of a tunnel runs until its own source ends.
//
// When `first` ends by an exception, `stop_second` is called at once; it must make `second` end
// soon (cancel the sockets it waits on), as the wait for it has no limit. An exception from
// `second` stops nothing. Once both have ended, `first`'s exception is rethrown, else `second`'s.
//
// Must run on a strand or a loop run by one thread. Costs one co_spawn and one timer wait, as a
// join written out by hand would; nothing else is allocated.
template <class StopSecond>
net::awaitable<void> RunBoth(net::awaitable<void> first, net::awaitable<void> second,
                             StopSecond stop_second) {
  auto ex = co_await net::this_coro::executor;
  Wakeup second_ended(ex);
  bool ended = false;
  std::exception_ptr second_fault;
  net::co_spawn(ex, std::move(second), [&](std::exception_ptr e) {
    ended = true;
    second_fault = e;
    second_ended.Notify();
  });
  std::exception_ptr first_fault;
  try {
    co_await std::move(first);
  } catch (...) {
    first_fault = std::current_exception();
    stop_second();
  }
  while (!ended) co_await second_ended.Wait();
  if (first_fault) std::rethrow_exception(first_fault);
  if (second_fault) std::rethrow_exception(second_fault);
}

}  // namespace veltrane
