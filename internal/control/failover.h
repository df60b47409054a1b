// Route failover (--failover): the nodes the user trusts to take over, in order of preference,
// and the move to one of them when the route kill switch finds the connected node down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/log.h"
#include "internal/common/mutex.h"
#include "internal/control/state.h"
#include "internal/mesh/registry.h"

namespace veltrane::control {

// How long a failed check or dial keeps a node from taking over, so that a node that comes and
// goes cannot draw the engine back and forth.
inline constexpr std::chrono::seconds kFailoverHoldOff{30};

// Only the nodes of the list are ever candidates, and not all of them: never one the registry does
// not hold, a built-in default node (same ID, host and port as one of the default list), a node on
// this machine (control::StaysLocal) at the port of one of the engine's own listeners, or a node
// whose port is out of range.
//
// Failed, Succeeded and Candidates are thread-safe (tunnels report their dials from any loop).
// Watch and AfterCheck belong to the route kill switch and are called on its helper thread only,
// in turn.
class Failover {
 public:
  using Clock = std::chrono::steady_clock;
  // Checks nodes as the kill switch checks the active one, all at once: for each, "" when it
  // answered, else the cause.
  using Probe = std::function<std::vector<std::string>(const std::vector<NodeAddress>&)>;

  // `ids`: the list, in order of preference (repeats count once). `own_ports`: the ports the
  // engine listens on. `now` is the clock (tests pass a fake one). `state` must outlive the
  // object; its registry is looked up at each use, so nodes added later count.
  Failover(EngineState& state, std::vector<std::string> ids, std::vector<uint16_t> own_ports,
           Logger log, std::function<Clock::time_point()> now = Clock::now);

  // One line for each listed ID that cannot take over as things stand, naming it and why ("no
  // node \"x\" in the registry; skipped"); the engine logs them as warnings at start-up.
  std::vector<std::string> Skipped() const;

  // Records how a check or a dial of node `id` went: a failure keeps it from taking over for
  // kFailoverHoldOff, a success ends that at once.
  void Failed(const std::string& id);
  void Succeeded(const std::string& id);

  // The nodes that may take over from `current`, in the order to try them: the list's nodes after
  // `current`, wrapping around (the whole list when `current` is not on it), without `current`,
  // nodes that can never be candidates, and nodes whose last check or dial failed less than
  // kFailoverHoldOff ago.
  std::vector<std::shared_ptr<const mesh::Node>> Candidates(const std::string& current) const;

  // What the kill switch is to check, as EngineState::RouteTarget; remembers the node and the
  // state's version it read them at, for AfterCheck.
  std::optional<NodeAddress> Watch();

  // The check of what the last Watch gave is done: it answered (`cause` is empty) or failed with
  // `cause`. Either is recorded for a node of the registry. After a failure, the candidates are
  // probed together and the engine moves to the first of them in order that answered
  // (EngineState::SwitchNode), logging "[ROUTE] Failover: <old ID> -> <new ID> (<cause>)". A
  // connect or disconnect since Watch wins: nothing is moved. True when the engine was moved.
  // Blocks for as long as the probe takes.
  bool AfterCheck(const std::string& cause, const Probe& probe);

 private:
  // Why `node` can never take over, or "".
  std::string unusable(const mesh::Node& node) const;

  // Constant after construction.
  EngineState& state_;
  const std::vector<std::string> ids_;
  const std::vector<uint16_t> ownPorts_;
  const std::vector<mesh::Node> defaults_;
  const Logger log_;
  const std::function<Clock::time_point()> now_;

  mutable Mutex mu_;
  // When each node's last check or dial failed, for nodes whose last one failed.
  std::unordered_map<std::string, Clock::time_point> failedAt_ GUARDED_BY(mu_);

  // What the last Watch read; the helper thread's alone.
  ActiveNode watched_;
};

}  // namespace veltrane::control
