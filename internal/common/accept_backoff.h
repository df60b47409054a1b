// The pause an accept loop takes after a failed accept, so that a failure that lasts (descriptors
// or memory run out) neither spins a core nor floods the log.
#pragma once

#include <chrono>

#include "internal/common/net.h"

namespace veltrane {

// Pauses that start at `first` and double while failures last, up to `most`; a successful accept
// (Reset) starts them at `first` again. Owned by one accept loop; not thread-safe.
class AcceptBackoff {
 public:
  using Pause = std::chrono::milliseconds;

  // Requires 0 < first <= most.
  AcceptBackoff(const net::any_io_executor& ex, Pause first, Pause most);

  // The next pause, counted as taken: `first` after construction or Reset, else twice the last
  // one, at most `most`.
  Pause Next();
  // Waits the next pause on the loop's executor.
  net::awaitable<void> Wait();
  // After a successful accept.
  void Reset() { pause_ = Pause(0); }

 private:
  net::steady_timer timer_;
  const Pause first_;
  const Pause most_;
  Pause pause_{0};  // the last pause taken, 0 when none since the last success
};

}  // namespace veltrane
