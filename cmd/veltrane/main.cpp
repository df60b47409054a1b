// The engine: start-up in a fixed order, then a wait for SIGINT or SIGTERM (with --route also
// SIGHUP and SIGQUIT), then shutdown.

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/veltrane/options.h"
#include "internal/backend/engine.h"
#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/control/failover.h"
#include "internal/control/state.h"
#include "internal/dial/prober.h"
#include "internal/killswitch/monitor.h"
#include "internal/memory/session.h"
#include "internal/mesh/auditor.h"
#include "internal/mesh/defaults.h"
#include "internal/mesh/node_file.h"
#include "internal/mesh/registry.h"
#include "internal/privilege/check.h"
#include "internal/proxy/listener.h"
#include "internal/webui/api.h"
#include "internal/webui/server.h"

namespace veltrane {
namespace {

constexpr char kProxyAddress[] = "127.0.0.1:1080";
constexpr uint16_t kProxyPort = 1080;  // kProxyAddress's
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr int kDashboardPort = 8080;
constexpr auto kAuditInterval = std::chrono::seconds(10);
constexpr auto kAuditTimeout = std::chrono::seconds(2);
constexpr auto kCheckFreq = std::chrono::seconds(5);

void PrintBanner() {
  std::string bar;
  for (int i = 0; i < 54; ++i) bar += "═";
  consoleLog("╔" + bar + "╗");
  consoleLog("║               VELTRANE CORE ENGINE                   ║");
  consoleLog("╚" + bar + "╝");
}

// Writes all of `text` to `fd`; used before the console logger has written anything.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Undoes a kill-switch lockdown that a run which ended without its shutdown left in place, as its
// record describes: this network namespace's record, found from any working directory, then the
// one an older version kept in the working directory (read only when it is root's own, in a
// directory no other user can write). With `report` (--restore-firewall) also says what was set
// back, or that there was nothing to undo. False when a lockdown may be left in place: an undo
// failed or a record was refused.
bool UndoLeftoverLockdown(bool report) {
  bool undone = true, found = false;
  for (const std::string& path :
       {killswitch::LockdownRecordPath(), std::string(killswitch::kLegacyRecordPath)}) {
    killswitch::UndoResult undo = killswitch::UndoLockdownRecord(path);
    if (!undo.found) continue;
    found = true;
    if (undo.error) {
      errorLog("[KILLSWITCH] Failed to undo the lockdown of an earlier run: " + undo.error->Text());
      undone = false;
    } else if (undo.earlier_boot) {
      consoleLog("[KILLSWITCH] Removed the lockdown record of an earlier boot; nothing to undo.");
    } else {
      consoleLog("[KILLSWITCH] Undid the lockdown of an earlier run.");
      if (report) {
        for (const std::string& line : undo.undone) consoleLog("[KILLSWITCH] Restored " + line);
      }
    }
  }
  if (report && !found) consoleLog("[KILLSWITCH] No lockdown to undo.");
  return undone;
}

// Shutdown steps, run in the reverse of their registration order.
using ShutdownSteps = std::vector<std::function<void()>>;

// The node file, read into a new registry that `state` is given. An unreadable file is replaced by
// the default list, which is also written out when nothing is at the path. Null when the file
// cannot be decoded (the line is logged; the process ends).
std::shared_ptr<mesh::Registry> LoadNodes(control::EngineState& state) {
  std::string nodes_text;
  std::string refused;
  if (std::optional<std::string> content = mesh::ReadNodeFile(mesh::kNodePath, &refused)) {
    nodes_text = std::move(*content);
  } else if (!refused.empty()) {
    consoleLog(std::string("[WARN] ") + mesh::kNodePath + " is " + refused +
               ", not a regular file; using the default nodes.");
    nodes_text = mesh::DefaultNodesText();
  } else {
    consoleLog(std::string("[WARN] ") + mesh::kNodePath + " missing. Creating default...");
    nodes_text = mesh::DefaultNodesText();
    const std::string why = mesh::CreateNodeFile(mesh::kNodeDir, mesh::kNodePath, nodes_text);
    if (!why.empty())
      consoleLog(std::string("[WARN] Not creating ") + mesh::kNodePath + ": " + why);
  }
  mesh::NodeList parsed = mesh::ParseNodes(nodes_text);
  if (!parsed.error.empty()) {
    errorLog("[FATAL] Failed to parse nodes.json: " + parsed.error);
    return nullptr;
  }
  // The engine creates the file 0644: a password put into it later is open to every local user
  // until its mode is narrowed.
  if (parsed.passwords && mesh::ReadableByOthers(mesh::kNodePath)) {
    consoleLog(std::string("[WARN] ") + mesh::kNodePath +
               " holds a password and is readable by group or others (chmod 600 " +
               mesh::kNodePath + ")");
  }
  std::shared_ptr<mesh::Registry> registry = mesh::NewRegistry();
  for (const mesh::Node& node : parsed.nodes) registry->AddNode(std::make_shared<mesh::Node>(node));
  state.SetRegistry(registry);
  consoleLog("[MESH] Loaded " + std::to_string(parsed.nodes.size()) +
             " nodes into routing registry.");
  return registry;
}

// One event loop per core, each run by one thread of its own. The first accepts the proxy's
// connections and deals them out (keeping them itself at light load); each stays on the loop it
// was given to. The first loop also runs the kill-switch monitor, the dashboard and the signal
// wait. Never destroyed: their threads are still inside run() when Run returns, and a loop with
// nothing to do waits rather than returns.
std::vector<net::io_context*> StartLoops() {
  const unsigned n_loops = std::max(2u, std::thread::hardware_concurrency());
  std::vector<net::io_context*> loops;
  for (unsigned i = 0; i < n_loops; ++i) {
    auto* loop = new net::io_context(1);  // one thread runs it: no cross-thread signalling inside
    new net::executor_work_guard<net::io_context::executor_type>(loop->get_executor());
    std::thread([loop] { loop->run(); }).detach();
    loops.push_back(loop);
  }
  return loops;
}

// By default the check always reports the tunnel up, so the monitor never locks down; its Stop,
// the first shutdown step, still has the firewall restore (nothing) and logs the outcome. In
// route mode it watches the node `state` is connected to; with `failover`, that tells which node
// to watch, and hears how each check went, so that it can move the engine to another node. Either
// reports its lockdown to `state`, and route mode its checks, for the dashboard.
std::unique_ptr<killswitch::Monitor> StartKillSwitch(net::io_context& ioc, bool route,
                                                     control::EngineState& state,
                                                     control::Failover* failover) {
  auto locked = [&state](bool on) { state.SetLockdown(on); };
  if (route) {
    killswitch::RouteOptions options;
    options.target = [&state] { return state.RouteTarget(); };
    options.checked = [&state](const control::NodeCheck& check) { state.RecordCheck(check); };
    options.locked = locked;
    if (failover) {
      options.target = [failover] { return failover->Watch(); };
      options.after_check = [failover](const std::string& cause, const killswitch::Probe& probe) {
        return failover->AfterCheck(cause, probe);
      };
      options.check_tls = true;
    }
    options.firewall = std::make_shared<killswitch::RouteFirewall>(
        killswitch::LockdownRecordPath(), killswitch::RouteFirewall::KernelHasIPv6, consoleLog);
    auto monitor =
        killswitch::NewRouteMonitor(ioc.get_executor(), kCheckFreq, std::move(options), consoleLog);
    monitor->Start();
    return monitor;
  }
  auto monitor = killswitch::NewMonitor(
      ioc.get_executor(), kCheckFreq, [] { return true; },
      std::make_shared<killswitch::linuxFirewall>(), consoleLog, locked);
  monitor->Start(mesh::kKillSwitchTarget);
  return monitor;
}

// The proxy port; when it cannot listen, the process ends. With --forward-http it forwards plain
// HTTP proxy requests; a forward that would land on the proxy port or the dashboard is refused.
void StartProxy(std::vector<net::io_context*> loops, control::EngineState& state, bool forward_http,
                control::Failover* failover) {
  auto ctx = std::make_shared<const proxy::Context>(
      proxy::Context{.state = state,
                     .dial_timeout = kDialTimeout,
                     .log = consoleLog,
                     .forward_http = forward_http,
                     .own_ports = {static_cast<uint16_t>(kDashboardPort)},
                     .failover = failover});
  net::co_spawn(*loops.front(), proxy::Serve(kProxyAddress, std::move(ctx), loops),
                [](std::exception_ptr, std::string error) {
                  errorLog("[FATAL] Proxy server failed: " + error);
                  ::_exit(1);
                });
}

// The dashboard server; when it fails (port taken), the engine runs on without it. With
// --dashboard-api the dashboard also answers its pages' /api/ requests from the engine, with
// sign-in credentials made for this run (kept in memory only); its health probes and proxy checks
// connect through the auditor's prober and share its bound.
void StartDashboard(net::io_context& ioc, bool with_api, control::EngineState& state,
                    dial::Prober& prober) {
  std::shared_ptr<webui::API> api;
  if (with_api) {
    api = std::make_shared<webui::API>(
        kDashboardPort,
        std::make_shared<backend::EngineBackend>(state, prober, kAuditTimeout, consoleLog),
        webui::NewCredentials(), consoleLog);
  }
  net::co_spawn(ioc, webui::Serve(kDashboardPort, consoleLog, std::move(api)),
                [](std::exception_ptr, std::string error) {
                  errorLog("[WARN] Dashboard server error: " + error);
                });
}

// From the call on SIGINT and SIGTERM start the shutdown: returns at the first. With `route` also
// SIGHUP and SIGQUIT, whose default action would end the process without its shutdown and leave a
// kill-switch lockdown in force (a closed terminal, a dropped remote session); console writes to
// a hung-up terminal fail at once, so the shutdown does not wait on them. The signal set stays
// alive to the end of the process, so later signals are absorbed instead of ending it.
void WaitForShutdownSignal(net::io_context& ioc, bool route) {
  auto& signals = *new net::signal_set(ioc, SIGINT, SIGTERM);
  if (route) {
    signals.add(SIGHUP);
    signals.add(SIGQUIT);
  }
  std::promise<void> signalled;
  signals.async_wait([&signalled](error_code, int) { signalled.set_value(); });
  signalled.get_future().wait();
}

int Run(const Options& options) {
  PrintBanner();
  if (const std::string* refusal = privilege::EnsurePrivileged()) {
    consoleLog(*refusal);
    return 1;
  }
  consoleLog("[SYS] Privilege check passed. Elevated permissions active.");
  ShutdownSteps shutdown_steps;

  std::unique_ptr<memory::SessionStore> sessions(memory::NewSessionStore());
  shutdown_steps.push_back([&sessions] { memory::PurgeMemorySpace(sessions.get()); });
  consoleLog("[SYS] Zero-trace memory pipeline initialized.");

  // The one engine state, handed to everything that reads or changes it. Never destroyed: the
  // loops' threads may still read it while the process ends.
  control::EngineState& state = *new control::EngineState();
  std::shared_ptr<mesh::Registry> registry = LoadNodes(state);
  if (!registry) return 1;
  state.SetRouteMode(options.route);
  // With --failover the listed nodes may take over from a node that fails its check. Never
  // destroyed, like the state it works on.
  control::Failover* failover = nullptr;
  if (!options.failover.empty()) {
    failover =
        new control::Failover(state, options.failover, {kProxyPort, kDashboardPort}, consoleLog);
    for (const std::string& line : failover->Skipped()) consoleLog("[WARN] --failover: " + line);
  }

  std::vector<net::io_context*> loops = StartLoops();
  net::io_context& ioc = *loops.front();

  // Probes run on a thread of their own, a bounded number at a time, so an audit of any number
  // of nodes never stalls the loops that serve clients. Never destroyed, like the loops.
  dial::Prober& prober = *new dial::Prober();
  std::shared_ptr<mesh::Auditor> auditor =
      mesh::NewAuditor(prober, registry, kAuditInterval, kAuditTimeout, consoleLog);
  auditor->Start();
  shutdown_steps.push_back([auditor] { auditor->Stop(); });

  // A lockdown that an earlier run could not undo goes before the monitor starts.
  UndoLeftoverLockdown(false);
  std::unique_ptr<killswitch::Monitor> monitor =
      StartKillSwitch(ioc, options.route, state, failover);
  shutdown_steps.push_back([&monitor] { monitor->Stop(); });

  StartProxy(loops, state, options.forward_http, failover);
  StartDashboard(ioc, options.dashboard_api, state, prober);
  consoleLog(std::string("[SYS] Engine running. Proxy on ") + kProxyAddress +
             " | Dashboard on http://127.0.0.1:" + std::to_string(kDashboardPort));
  consoleLog("[SYS] Press Ctrl+C to stop.");

  // The start-up lines are out before the signals are taken over: while the console blocks them,
  // SIGINT and SIGTERM still end the process the ordinary way.
  FlushLogs();
  WaitForShutdownSignal(ioc, options.route);

  consoleLog("\n[SYS] Shutdown signal received. Initiating zero-trace purge...");
  for (auto step = shutdown_steps.rbegin(); step != shutdown_steps.rend(); ++step) (*step)();
  // Open tunnels and the servers end with the process; the io threads are never joined.
  return 0;
}

}  // namespace
}  // namespace veltrane

int main(int argc, char** argv) {
  // The command line is settled before the banner and the privilege gate, so help, version and
  // mistakes are answered for any user and nothing starts on a mistake.
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  veltrane::ParsedOptions parsed = veltrane::ParseOptions(args);
  if (!parsed.error.empty()) {
    veltrane::WriteAll(2, "veltrane: " + parsed.error + "\n" + veltrane::Usage());
    return 2;
  }
  if (parsed.options.help) {
    veltrane::WriteAll(1, veltrane::Usage());
    return 0;
  }
  if (parsed.options.version) {
    veltrane::WriteAll(1, veltrane::VersionText() + "\n");
    return 0;
  }
  if (parsed.options.restore_firewall) {
    int status = veltrane::UndoLeftoverLockdown(true) ? 0 : 1;
    veltrane::FlushLogs();
    ::_exit(status);
  }
  // A write to a peer that has gone (a console pipe whose reader ended, a relayed socket) must fail
  // with EPIPE rather than end the process. Set before any thread exists, so every thread has it.
  ::signal(SIGPIPE, SIG_IGN);
  int status = veltrane::Run(parsed.options);
  veltrane::FlushLogs();
  ::_exit(status);
}
