// The engine state: what the control API has been told about the tunnel (marked connected or
// not, and the label and ID of the node chosen by the last connect), the handle of the node
// registry the API works on, and whether route mode is on. One instance, made by the executable
// and handed to the proxy port, the route dial, the dashboard backend and the kill switch; nothing
// reaches it through a global. By default a record of requests only; in route mode new tunnels and
// the kill switch find the active node through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/mutex.h"
#include "internal/common/net.h"
#include "internal/control/change_signal.h"
#include "internal/control/traffic.h"
#include "internal/mesh/registry.h"

namespace veltrane::control {

// What the tunnel is connected to, read as one.
struct ActiveNode {
  bool connected = false;
  // The registry's live record of the chosen node (identity fields only may be read; see
  // mesh::Registry::GetNode), or null: disconnected, or connected without a node (the fallback
  // label names none), or no registry.
  std::shared_ptr<const mesh::Node> node;
  // The state's version when it was read (EngineState::Version).
  uint64_t version = 0;
};

// Where routed traffic leads: the active node's host (a name or an address) and port.
struct NodeAddress {
  std::string host;
  uint16_t port = 0;
  bool tls = false;  // an HTTPS node: it speaks TLS first
  bool operator==(const NodeAddress&) const = default;
};

// One check of the node that routed traffic leads to, by the route kill switch.
struct NodeCheck {
  NodeAddress target;      // what was checked
  bool alive = false;      // it answered
  int64_t latency_ms = 0;  // how long it took to answer
  int64_t at_ms = 0;       // when the check ended: ms since the Unix epoch
  bool operator==(const NodeCheck&) const = default;
};

// Thread-safe: every operation holds the lock for its own duration only.
//
// Changes are counted: the version grows by one with each SetConnected and each SwitchNode that
// takes effect, so a reader can tell whether what it read is still current (SwitchNode) and wait
// for the next change (WaitForChange). What the dashboard shows is counted apart (ShownVersion):
// those changes, and the kill switch's reports, which must not count as a connect or disconnect.
class EngineState {
 public:
  // Marks the tunnel connected or not and sets the active node's label ("" when disconnected) and
  // ID ("" when disconnected or when the label names no node of the registry).
  void SetConnected(bool connected, std::string node, std::string node_id = {});
  // Moves a connected state to another node (label and ID as SetConnected takes them), but only
  // while nothing has changed since `version` was read: a connect or disconnect that came in
  // between wins, and the call does nothing. True when it took effect.
  bool SwitchNode(uint64_t version, std::string node, std::string node_id);
  // The number of changes so far.
  uint64_t Version() const;
  // Completes once the version differs from `seen`, or at `deadline`, whichever comes first. Any
  // number of coroutines, on any executors, may wait at once: a change posts a wake-up to each
  // waiter's own executor, so nothing of theirs runs on the changing thread. Must run on a strand
  // or a single-threaded executor, which must outlive the wait.
  net::awaitable<void> WaitForChange(uint64_t seen,
                                     std::chrono::steady_clock::time_point deadline) {
    return changes_.WaitForChange(seen, deadline);
  }

  // What the kill switch reports, for the dashboard: whether it holds the firewall locked down
  // (a report that changes nothing counts no change), and in route mode its last check of the
  // node it watches (every check counts, as its time is new).
  void SetLockdown(bool on);
  bool Lockdown() const;
  void RecordCheck(NodeCheck check);
  std::optional<NodeCheck> LastCheck() const;

  // The number of changes to what the dashboard shows: each change Version counts, and each of
  // the kill switch's reports above. Not the traffic, nor the registry's health records.
  uint64_t ShownVersion() const { return shown_.Version(); }
  // WaitForChange for ShownVersion.
  net::awaitable<void> WaitForShownChange(uint64_t seen,
                                          std::chrono::steady_clock::time_point deadline) {
    return shown_.WaitForChange(seen, deadline);
  }
  // The connected flag and the active node's label, read together.
  std::pair<bool, std::string> GetStatus() const;
  // The connected flag and the chosen node, looked up by its ID in the registry after the state's
  // lock is released (never two locks at once).
  ActiveNode GetActiveNode() const;
  // Stores the registry handle; the state does not own the registry alone.
  void SetRegistry(std::shared_ptr<mesh::Registry> registry);
  // The stored registry, or null before start-up stores one.
  std::shared_ptr<mesh::Registry> GetRegistry() const;
  // Route mode (--route): new tunnels go through the active node while connected. Set once at
  // start-up, before the listener; off by default. Read without the lock.
  void SetRouteMode(bool on) { routeMode_.store(on, std::memory_order_relaxed); }
  bool RouteMode() const { return routeMode_.load(std::memory_order_relaxed); }

  // What the route kill switch watches: nothing while disconnected; the active node's address
  // while connected to a node that tunnels can reach; an empty address (which resolves to nothing,
  // so a lockdown lets loopback alone out) while connected to no node of the registry or to one
  // whose port is out of range, since every tunnel is refused then.
  std::optional<NodeAddress> RouteTarget() const { return TargetOf(GetActiveNode()); }
  // The tunnels' traffic, counted by the relay on the proxy port.
  Traffic& traffic() { return traffic_; }
  const Traffic& traffic() const { return traffic_; }

  // RouteTarget for an active node read before.
  static std::optional<NodeAddress> TargetOf(const ActiveNode& active);
  // Where tunnels through `node` lead, or nothing when its port is out of range.
  static std::optional<NodeAddress> AddressOf(const mesh::Node& node);

 private:
  // Counts a change of the connection, under the lock, so that the version read with it agrees.
  void changed() REQUIRES(mu_);

  mutable SharedMutex mu_;
  bool connected_ GUARDED_BY(mu_) = false;
  std::string activeNode_ GUARDED_BY(mu_);
  std::string activeNodeID_ GUARDED_BY(mu_);
  std::shared_ptr<mesh::Registry> registry_ GUARDED_BY(mu_);
  bool lockdown_ GUARDED_BY(mu_) = false;
  std::optional<NodeCheck> lastCheck_ GUARDED_BY(mu_);
  // Notified under mu_ only (their own locks come after it).
  ChangeSignal changes_;
  ChangeSignal shown_;
  std::atomic<bool> routeMode_{false};
  Traffic traffic_;
};

}  // namespace veltrane::control
