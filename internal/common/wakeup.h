// A wake-up call for one waiting coroutine: a timer that never expires by itself is cancelled to
// resume the coroutine waiting on it.
#pragma once

#include <chrono>

#include "internal/common/net.h"

namespace veltrane {

// One coroutine waits, in Wait or WaitUntil; Notify resumes it. A Notify while nobody waits is
// lost, and a wait may also end for other reasons (its time, the waiter's cancellation), so the
// waiter keeps the state it waits for beside the Wakeup and checks it after every wait:
//
//   while (!done) co_await wake.Wait();
//
// Every call must come from the executor the Wakeup was made with (a strand, or a loop run by
// one thread); other threads post there. Costs what the timer's wait costs: nothing is allocated
// besides it.
class Wakeup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Wakeup(const net::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  // Resumes the coroutine waiting now, if any.
  void Notify() { timer_.cancel(); }

  // Waits for the next Notify.
  net::awaitable<void> Wait() {
    if (timer_.expiry() != Clock::time_point::max()) timer_.expires_at(Clock::time_point::max());
    return timer_.async_wait(net::redirect_error(net::use_awaitable, ended_));
  }

  // Waits for the next Notify, or until `at` when that comes first.
  net::awaitable<void> WaitUntil(Clock::time_point at) {
    timer_.expires_at(at);
    return timer_.async_wait(net::redirect_error(net::use_awaitable, ended_));
  }

 private:
  net::steady_timer timer_;
  error_code ended_;  // how the last wait ended; the waiter tells by its own state instead
};

}  // namespace veltrane
