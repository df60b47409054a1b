#include "internal/control/change_signal.h"

#include <algorithm>

namespace veltrane::control {

// One WaitForChange: a timer on the waiter's executor that a change cancels through a post to
// that executor. Shared with the posted wake-up, which may run after the wait has ended.
struct ChangeSignal::Waiter {
  explicit Waiter(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
};

uint64_t ChangeSignal::Version() const {
  MutexLock lock(mu_);
  return version_;
}

void ChangeSignal::Notify() {
  MutexLock lock(mu_);
  ++version_;
  // Posted under the lock: a waiter that has given up removes itself under it, so none is posted
  // to after its wait is over.
  for (const std::shared_ptr<Waiter>& w : waiters_) {
    net::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  waiters_.clear();
}

net::awaitable<void> ChangeSignal::WaitForChange(uint64_t seen,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  w->timer.expires_at(deadline);
  {
    MutexLock lock(mu_);
    if (version_ != seen) co_return;
    waiters_.push_back(w);
  }
  co_await w->timer.async_wait(use_nothrow);
  MutexLock lock(mu_);
  std::erase(waiters_, w);
}

}  // namespace veltrane::control
