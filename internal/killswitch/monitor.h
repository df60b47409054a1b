// The kill-switch monitor: a periodic health check that locks the firewall down when the tunnel
// drops, and undoes the lockdown when the monitor is stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/killswitch/firewall_linux.h"

namespace veltrane::killswitch {

using Duration = std::chrono::steady_clock::duration;

// Calls `checkFn` every `checkFreq`, the first time one full period after Start. Each time it
// returns false (the tunnel is down) the monitor logs "[KILLSWITCH] Tunnel drop detected! Engaging
// firewall lockout." and calls firewall->Lockdown(target), ignoring its error; a check that later
// succeeds restores nothing. Stop ends the loop, waits for it, and has the firewall Restore.
//
// The loop is a coroutine on a strand of the given executor; checkFn and Lockdown run on a helper
// thread of the monitor's own, one at a time, so neither may block a thread that serves sockets.
// Start and Stop may be called from any thread except the executor's own threads (Stop waits for
// the loop, which needs them), and the executor must be running for Stop to return.
class Monitor {
 public:
  Monitor(net::any_io_executor ex, Duration checkFreq, std::function<bool()> checkFn,
          std::shared_ptr<Firewall> firewall, Logger logger);
  // Stops a monitor that is still running (see Stop).
  ~Monitor();

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts watching, with `target` as the lockdown target. Returns at once. A monitor that is
  // already running ignores the call and its target.
  void Start(std::string target);

  // Stops watching: ends the loop and waits until it has ended (a lockdown under way finishes
  // first), then calls firewall->Restore() and logs "[KILLSWITCH] Firewall routing restored." or
  // "[KILLSWITCH] Failed to restore firewall: <error>". Does nothing when not running. The monitor
  // can be started again afterwards.
  void Stop();

 private:
  struct Run;

  net::awaitable<void> loop(std::string target, std::shared_ptr<Run> run);
  // One tick's work, on the helper thread.
  net::awaitable<void> check(const std::string& target);
  void Log(const std::string& line) const {
    if (logger_) logger_(line);
  }

  std::mutex mu_;                // Protects active_ and stopCh_; never held while waiting.
  bool active_ = false;          // The loop is running.
  std::shared_ptr<Run> stopCh_;  // The running loop's stop signal; a fresh one per Start.

  // Constant after construction.
  const Duration checkFreq_;
  const std::function<bool()> checkFn_;
  const std::shared_ptr<Firewall> firewall_;
  const Logger logger_;
  const net::strand<net::any_io_executor> strand_;
  net::thread_pool helper_{1};
};

// A new, stopped monitor. The engine passes a new linuxFirewall.
std::unique_ptr<Monitor> NewMonitor(net::any_io_executor ex, Duration checkFreq,
                                    std::function<bool()> checkFn,
                                    std::shared_ptr<Firewall> firewall, Logger logger);

}  // namespace veltrane::killswitch
