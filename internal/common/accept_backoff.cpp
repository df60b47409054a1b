/*
 * Doubles a pause, capped, and waits it out on a timer.
 */
#include "internal/common/accept_backoff.h"

#include <algorithm>

namespace veltrane {

AcceptBackoff::AcceptBackoff(const net::any_io_executor& ex, Pause first, Pause most)
    : timer_(ex), first_(first), most_(most) {}

AcceptBackoff::Pause AcceptBackoff::Next() {
  // From 0 the doubled pause is 0, clamped up to first; 800 doubled past a most of 1000 is clamped
  // down to 1000.
  pause_ = std::clamp(pause_ * 2, first_, most_);
  return pause_;
}

net::awaitable<void> AcceptBackoff::Wait() {
  timer_.expires_after(Next());
  co_await timer_.async_wait(use_nothrow);
}

}  // namespace veltrane
