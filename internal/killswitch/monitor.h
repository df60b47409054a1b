// The kill-switch monitor: a periodic health check that locks the firewall down when the tunnel
// drops, and undoes the lockdown when the monitor is stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/log.h"
#include "internal/common/mutex.h"
#include "internal/common/net.h"
#include "internal/killswitch/firewall_linux.h"
#include "internal/killswitch/route_firewall.h"

namespace veltrane::killswitch {

using Duration = std::chrono::steady_clock::duration;

// Where the tunnel leads in route mode: the active node's host (a name or an address) and port.
struct Target {
  std::string host;
  uint16_t port = 0;
  bool operator==(const Target&) const = default;
};

// The addresses `host` resolves to (numeric text, IPv4 and IPv6, no repeats); empty when it does
// not resolve. Blocks for as long as the resolver takes.
std::vector<std::string> ResolveHost(const std::string& host);

// True when a TCP connection to one of `addresses` (tried in order) at `port` opens within
// `timeout` in all. The connection is closed at once. Blocks.
bool Reachable(const std::vector<std::string>& addresses, uint16_t port, Duration timeout);

// What a route-mode monitor watches and locks down with.
struct RouteOptions {
  // The active node while the engine is connected to one, nothing while it is not. Asked at every
  // check, on the monitor's helper thread.
  std::function<std::optional<Target>()> target;
  std::shared_ptr<RouteFirewall> firewall;
  Duration check_timeout = std::chrono::seconds(2);
  std::function<std::vector<std::string>(const std::string&)> resolve = ResolveHost;
};

// Calls `checkFn` every `checkFreq`, the first time one full period after Start. Each time it
// returns false (the tunnel is down) the monitor logs "[KILLSWITCH] Tunnel drop detected! Engaging
// firewall lockout." and calls firewall->Lockdown({target}), ignoring its error; a check that later
// succeeds restores nothing. Stop ends the loop, waits for it, and has the firewall Restore.
//
// The loop is a coroutine on a strand of the given executor; checkFn and Lockdown run on a helper
// thread of the monitor's own, one at a time, so neither may block a thread that serves sockets.
// Start and Stop may be called from any thread except the executor's own threads (Stop waits for
// the loop, which needs them), and the executor must be running for Stop to return.
//
// In route mode (built with RouteOptions) each check asks for the target instead and connects to
// it (check_timeout). A node that does not answer is locked down to: its name is resolved first,
// while names still resolve, and the addresses are kept for as long as the lockdown lasts, for the
// checks and for the firewall. A lockdown in force is not repeated (nor its detection line); when
// the target changes during one, the firewall moves its allow rule to the new node's addresses.
// The firewall is restored, with the restore lines below, when a check succeeds again, when the
// engine is no longer connected, and by Stop. A failed lockdown is logged ("[KILLSWITCH] Failed to
// lock down firewall: <error>") and tried again at the next check. Lockdowns and restores run only
// on the helper thread (and in Stop, once the loop has ended).
class Monitor {
 public:
  Monitor(net::any_io_executor ex, Duration checkFreq, std::function<bool()> checkFn,
          std::shared_ptr<Firewall> firewall, Logger logger);
  Monitor(net::any_io_executor ex, Duration checkFreq, RouteOptions route, Logger logger);
  // Stops a monitor that is still running (see Stop).
  ~Monitor();

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts watching, with `target` as the lockdown target (unused in route mode). Returns at once.
  // A monitor that is already running ignores the call and its target.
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
  void checkRoute();
  // Has the firewall in use restore and logs the outcome.
  void restore();
  void Log(const std::string& line) const {
    if (logger_) logger_(line);
  }

  // Route mode's lockdown, touched only on the helper thread (and by Stop after the loop ended).
  struct Lockdown {
    Target target;
    std::vector<std::string> pinned;  // the target's addresses, resolved before the lockdown
  };
  std::optional<Lockdown> locked_;

  Mutex mu_;                             // Never held while waiting.
  bool active_ GUARDED_BY(mu_) = false;  // The loop is running.
  // The running loop's stop signal; a fresh one per Start.
  std::shared_ptr<Run> stopCh_ GUARDED_BY(mu_);

  // Constant after construction.
  const Duration checkFreq_;
  const std::function<bool()> checkFn_;
  const std::shared_ptr<Firewall> firewall_;
  const std::optional<RouteOptions> route_;  // set in route mode
  const Logger logger_;
  const net::strand<net::any_io_executor> strand_;
  net::thread_pool helper_{1};
};

// A new, stopped monitor. The engine passes a new linuxFirewall.
std::unique_ptr<Monitor> NewMonitor(net::any_io_executor ex, Duration checkFreq,
                                    std::function<bool()> checkFn,
                                    std::shared_ptr<Firewall> firewall, Logger logger);
// A new, stopped monitor in route mode.
std::unique_ptr<Monitor> NewRouteMonitor(net::any_io_executor ex, Duration checkFreq,
                                         RouteOptions route, Logger logger);

}  // namespace veltrane::killswitch
