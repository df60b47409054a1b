#include "internal/killswitch/monitor.h"

#include <future>

namespace veltrane::killswitch {

// One Start's loop: its ticker, its stop flag and the signal that it has ended. The ticker and
// the flag are touched only on the monitor's strand.
struct Monitor::Run {
  explicit Run(const net::strand<net::any_io_executor>& strand) : ticker(strand) {}
  net::steady_timer ticker;
  bool stopped = false;
  std::promise<void> ended;
};

Monitor::Monitor(net::any_io_executor ex, Duration checkFreq, std::function<bool()> checkFn,
                 std::shared_ptr<Firewall> firewall, Logger logger)
    : checkFreq_(checkFreq),
      checkFn_(std::move(checkFn)),
      firewall_(std::move(firewall)),
      logger_(std::move(logger)),
      strand_(net::make_strand(ex)) {}

Monitor::~Monitor() { Stop(); }

void Monitor::Start(std::string target) {
  std::lock_guard lock(mu_);
  if (active_) return;
  active_ = true;
  stopCh_ = std::make_shared<Run>(strand_);
  auto run = stopCh_;
  net::co_spawn(strand_, loop(std::move(target), run),
                [run](std::exception_ptr) { run->ended.set_value(); });
}

void Monitor::Stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    active_ = false;
    run = std::move(stopCh_);
  }
  std::future<void> ended = run->ended.get_future();
  net::post(strand_, [run] {
    run->stopped = true;
    run->ticker.cancel();
  });
  ended.wait();

  if (auto err = firewall_->Restore()) {
    Log("[KILLSWITCH] Failed to restore firewall: " + err->Text());
  } else {
    Log("[KILLSWITCH] Firewall routing restored.");
  }
}

net::awaitable<void> Monitor::loop(std::string target, std::shared_ptr<Run> run) {
  auto next = std::chrono::steady_clock::now() + checkFreq_;
  while (!run->stopped) {
    run->ticker.expires_at(next);
    co_await run->ticker.async_wait(use_nothrow);
    if (run->stopped) break;
    // Ticks keep to the period; one that is late because a check ran long comes at once, and the
    // ones it missed are dropped.
    next += checkFreq_;
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
    co_await net::co_spawn(helper_, check(target), net::use_awaitable);
  }
}

net::awaitable<void> Monitor::check(const std::string& target) {
  if (checkFn_()) co_return;
  Log("[KILLSWITCH] Tunnel drop detected! Engaging firewall lockout.");
  firewall_->Lockdown(target);  // Its error is not reported; the next failing check tries again.
}

std::unique_ptr<Monitor> NewMonitor(net::any_io_executor ex, Duration checkFreq,
                                    std::function<bool()> checkFn,
                                    std::shared_ptr<Firewall> firewall, Logger logger) {
  return std::make_unique<Monitor>(std::move(ex), checkFreq, std::move(checkFn),
                                   std::move(firewall), std::move(logger));
}

}  // namespace veltrane::killswitch
