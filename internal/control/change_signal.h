// A count of changes that coroutines can wait on, for state that threads change and loops watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/common/mutex.h"
#include "internal/common/net.h"

namespace veltrane::control {

// Thread-safe. The owner of the state it counts calls Notify after each change, under the state's
// own lock when readers must see the count and the state agree (never the other way round: the
// signal calls nothing while it holds its lock but a post).
class ChangeSignal {
 public:
  // The number of changes so far.
  uint64_t Version() const;
  // Counts a change and wakes every waiter.
  void Notify();
  // Completes once the version differs from `seen`, or at `deadline`, whichever comes first, or
  // when the wait is cancelled. Any number of coroutines, on any executors, may wait at once: a
  // change posts a wake-up to each waiter's own executor, so nothing of theirs runs on the
  // notifying thread. Must run on a strand or a single-threaded executor, which must outlive the
  // wait.
  net::awaitable<void> WaitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter;

  mutable Mutex mu_;
  uint64_t version_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

}  // namespace veltrane::control
