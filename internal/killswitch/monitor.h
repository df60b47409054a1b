// The kill-switch monitors: a periodic health check that locks the firewall down when the tunnel
// drops, and undoes the lockdown when the monitor is stopped. One monitor per mode, each on a
// CheckLoop: CheckMonitor (the default: the engine's check function and a fixed target) and
// RouteMonitor (route mode: the node the engine is connected to). The engine holds either as a
// Monitor, which it stops at shutdown.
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
#include "internal/control/state.h"
#include "internal/killswitch/firewall_linux.h"
#include "internal/killswitch/route_firewall.h"

namespace veltrane::killswitch {

using Duration = std::chrono::steady_clock::duration;

// Where the tunnel leads in route mode: the active node's host (a name or an address) and port,
// as the engine state reports it (control::EngineState::RouteTarget).
using Target = control::NodeAddress;

// Checks nodes as the route monitor checks the active one, all at once: for each, "" when it
// answered, else the cause of its failure.
using Probe = std::function<std::vector<std::string>(const std::vector<Target>&)>;

// The addresses `host` resolves to (numeric text, IPv4 and IPv6, no repeats); empty when it does
// not resolve. Blocks for as long as the resolver takes.
std::vector<std::string> ResolveHost(const std::string& host);

// True when a TCP connection to one of `addresses` (tried in order) at `port` opens within
// `timeout` in all. The connection is closed at once. Blocks.
bool Reachable(const std::vector<std::string>& addresses, uint16_t port, Duration timeout);

// Checks `target` at its `addresses` (tried in order) within `timeout` in all: a TCP connection,
// and with `tls` for an HTTPS node (target.tls) the TLS handshake after it, the certificate
// verified for target.host as tunnels verify it (upstream::NewTLSClient). "" when one answered,
// else the first attempt's cause ("connect: connection refused", "connect: i/o timeout", "tls:
// certificate verify failed", "lookup <host>: no address" when there are no addresses). Closes
// what it opened. Blocks.
std::string CheckNode(const std::vector<std::string>& addresses, const Target& target,
                      Duration timeout, bool tls);

// What a route-mode monitor watches and locks down with.
struct RouteOptions {
  // The active node while the engine is connected to one, nothing while it is not. Asked at every
  // check, on the monitor's helper thread.
  std::function<std::optional<Target>()> target;
  // A RouteFirewall rather than any Firewall: the monitor relies on its lockdown moving from node
  // to node and asks it whether a lockdown is in place.
  std::shared_ptr<RouteFirewall> firewall;
  Duration check_timeout = std::chrono::seconds(2);
  std::function<std::vector<std::string>(const std::string&)> resolve = ResolveHost;
  // Route failover (--failover), or empty: told the outcome of each check of what the last
  // `target` call gave (the cause of its failure, "" when it answered), with a probe for other
  // nodes. Returns true when the engine has moved to another node, one the probe has just found
  // answering; the monitor then lifts a lockdown instead of engaging one. Called on the helper
  // thread.
  std::function<bool(const std::string& cause, const Probe& probe)> after_check;
  // With failover: an HTTPS node's check includes its TLS handshake (CheckNode's `tls`).
  bool check_tls = false;
  // Told, when set, of each check of what `target` gave: whether it answered and how long it
  // took. Called on the helper thread.
  std::function<void(const control::NodeCheck&)> checked;
  // Told, when set, whether the firewall holds a lockdown (any part of one) after each check and
  // after Stop's restore. Called on the helper thread, and by Stop.
  std::function<void(bool)> locked;
};

// The loop both monitors run: calls a check every `checkFreq`, the first time one full period after
// Start. A tick that comes late because a check ran long comes at once, and the ones it missed are
// dropped.
//
// The loop is a coroutine on a strand of the given executor; the check runs on a helper thread of
// the loop's own, one at a time, so it may block (run commands, resolve names, connect) without
// stalling a thread that serves sockets. Start and Stop may be called from any thread except the
// executor's own threads (Stop waits for the loop, which needs them), and the executor must be
// running for Stop to return.
class CheckLoop {
 public:
  CheckLoop(net::any_io_executor ex, Duration checkFreq);
  // Stops a loop that is still running.
  ~CheckLoop();

  CheckLoop(const CheckLoop&) = delete;
  CheckLoop& operator=(const CheckLoop&) = delete;

  // Starts calling `check` and returns at once. A loop that is already running ignores the call
  // and its check.
  void Start(std::function<void()> check);

  // Ends the loop and waits until it has ended (a check under way finishes first); true. False,
  // at once, when it was not running. The loop can be started again afterwards.
  bool Stop();

 private:
  struct Run;

  net::awaitable<void> loop(std::function<void()> check, std::shared_ptr<Run> run);

  Mutex mu_;                             // Never held while waiting.
  bool active_ GUARDED_BY(mu_) = false;  // The loop is running.
  // The running loop's stop signal; a fresh one per Start.
  std::shared_ptr<Run> stopCh_ GUARDED_BY(mu_);

  // Constant after construction.
  const Duration checkFreq_;
  const net::strand<net::any_io_executor> strand_;
  net::thread_pool helper_{1};
};

// A kill-switch monitor of either mode, as the engine holds one to stop it. Start is each mode's
// own, since the modes start with different things: the default mode with the target it locks
// down to, route mode with nothing (it asks for the active node at every check).
class Monitor {
 public:
  virtual ~Monitor() = default;

  // Stops watching: ends the loop and waits until it has ended (a lockdown under way finishes
  // first), then calls firewall->Restore() and logs "[KILLSWITCH] Firewall routing restored." or
  // "[KILLSWITCH] Failed to restore firewall: <error>". Does nothing when not running. The monitor
  // can be started again afterwards. Not from the executor's threads (see CheckLoop).
  virtual void Stop() = 0;
};

// The default mode. Calls `checkFn` every `checkFreq`. Each time it returns false (the tunnel is
// down) the monitor logs "[KILLSWITCH] Tunnel drop detected! Engaging firewall lockout." and calls
// firewall->Lockdown({target}), ignoring its error; a check that later succeeds restores nothing.
// checkFn and Lockdown run on the loop's helper thread. `locked`, when set, is told true after
// each lockdown that succeeded (on the helper thread) and false after Stop's restore succeeded.
class CheckMonitor final : public Monitor {
 public:
  CheckMonitor(net::any_io_executor ex, Duration checkFreq, std::function<bool()> checkFn,
               std::shared_ptr<Firewall> firewall, Logger logger,
               std::function<void(bool)> locked = {});
  // Stops a monitor that is still running (see Stop).
  ~CheckMonitor() override;

  // Starts watching, with `target` as the lockdown target. Returns at once. A monitor that is
  // already running ignores the call and its target.
  void Start(std::string target);

  void Stop() override;

 private:
  // One tick's work, on the helper thread.
  void check(const std::string& target);

  // Constant after construction.
  const std::function<bool()> checkFn_;
  const std::shared_ptr<Firewall> firewall_;
  const Logger logger_;
  const std::function<void(bool)> locked_;

  CheckLoop loop_;
};

// Route mode. Each check asks route.target for the active node and connects to it (check_timeout).
// A node that does not answer is locked down to, logged with CheckMonitor's detection line: its
// name is resolved first, while names still resolve, and the addresses are kept for as long as the
// lockdown lasts, for the checks and for the firewall. A lockdown in force is not repeated (nor
// its line); when the target changes during one, the firewall moves its allow rule to the new
// node's addresses. The firewall is restored, with Stop's restore lines, when a check succeeds
// again, when the engine is no longer connected, and by Stop. A failed lockdown is logged
// ("[KILLSWITCH] Failed to lock down firewall: <error>") and tried again at the next check.
//
// With route.after_check (failover), a failed check is reported before any lockdown; when the
// engine has moved to another node, nothing is locked down and a lockdown in force is lifted. The
// probe it is given resolves each node, checks them all at once within one check_timeout, and,
// under a lockdown, lets their addresses out for the time of the probe beside the locked-down
// node's, taking them out again before it returns.
//
// The target, the resolver, the failover hook and the firewall are called only on the loop's
// helper thread (and the firewall in Stop, once the loop has ended).
class RouteMonitor final : public Monitor {
 public:
  RouteMonitor(net::any_io_executor ex, Duration checkFreq, RouteOptions route, Logger logger);
  // Stops a monitor that is still running (see Stop).
  ~RouteMonitor() override;

  // Starts watching the active node. Returns at once. A monitor that is already running ignores
  // the call.
  void Start();

  void Stop() override;

 private:
  // One tick's work, on the helper thread.
  void check();
  // Tells route_.locked, when set, whether the firewall holds a lockdown.
  void reportLockdown();
  // Has the firewall restore and logs the outcome; a lockdown undone is forgotten.
  void restore();
  // The failover hook's probe, on the helper thread.
  std::vector<std::string> probe(const std::vector<Target>& targets);
  // Has the firewall lock down to `addresses`; logs a failure. True when it is done.
  bool lockdown(const std::vector<std::string>& addresses);

  // The lockdown in force, touched only on the helper thread (and by Stop after the loop ended).
  struct Lockdown {
    Target target;
    std::vector<std::string> pinned;  // the target's addresses, resolved before the lockdown
  };
  std::optional<Lockdown> locked_;
  // A probe's addresses may still be let out: the next check locks down again.
  bool widened_ = false;

  // Constant after construction.
  const RouteOptions route_;
  const Logger logger_;

  CheckLoop loop_;
};

// A new, stopped monitor of the default mode. The engine passes a new linuxFirewall.
std::unique_ptr<CheckMonitor> NewMonitor(net::any_io_executor ex, Duration checkFreq,
                                         std::function<bool()> checkFn,
                                         std::shared_ptr<Firewall> firewall, Logger logger,
                                         std::function<void(bool)> locked = {});
// A new, stopped monitor in route mode.
std::unique_ptr<RouteMonitor> NewRouteMonitor(net::any_io_executor ex, Duration checkFreq,
                                              RouteOptions route, Logger logger);

}  // namespace veltrane::killswitch
