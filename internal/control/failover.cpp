/*
 * Decides which listed nodes may take over the route and moves the engine to one of them. The
 * constructor fixes the deduplicated list, the engine's ports and the parsed default nodes. Watch
 * snapshots the active node with the state version it was read at. After the kill switch checks
 * that node, AfterCheck records the outcome, gathers Candidates, probes them together and switches
 * through EngineState. Failed and Succeeded share failedAt_ under mu_ with Candidates, so dial
 * reports from other threads shape the next choice.
 */
#include "internal/control/failover.h"

#include <algorithm>

#include "internal/control/connect.h"
#include "internal/control/local.h"
#include "internal/mesh/node_file.h"

namespace veltrane::control {
namespace {

// Keeps each ID at its first position, so {a,b,c,a,d} becomes {a,b,c,d}; each ID is searched for
// in the output so far.
std::vector<std::string> Unique(std::vector<std::string> ids) {
  std::vector<std::string> out;
  for (std::string& id : ids) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

Failover::Failover(EngineState& state, std::vector<std::string> ids,
                   std::vector<uint16_t> own_ports, Logger log,
                   std::function<Clock::time_point()> now)
    : state_(state),
      ids_(Unique(std::move(ids))),
      ownPorts_(std::move(own_ports)),
      defaults_(mesh::ParseNodes(mesh::DefaultNodesText()).nodes),
      log_(std::move(log)),
      now_(std::move(now)) {}

std::string Failover::unusable(const mesh::Node& node) const {
  for (const mesh::Node& d : defaults_) {
    // All three fields must match, so a user's node that reuses a default ID at another host stays
    // usable.
    if (d.ID == node.ID && d.Host == node.Host && d.Port == node.Port) {
      return "a built-in default node";
    }
  }
  if (StaysLocal(node.Host) &&
      std::find(ownPorts_.begin(), ownPorts_.end(), node.Port) != ownPorts_.end()) {
    return "one of the engine's own listeners";
  }
  // An empty AddressOf is the range test; AfterCheck relies on it to dereference AddressOf for
  // every candidate.
  if (!EngineState::AddressOf(node)) return "a node whose port is out of range";
  return "";
}

std::vector<std::string> Failover::Skipped() const {
  std::vector<std::string> lines;
  std::shared_ptr<mesh::Registry> registry = state_.GetRegistry();
  for (const std::string& id : ids_) {
    std::shared_ptr<const mesh::Node> node;
    if (registry) node = registry->GetNode(id).first;
    if (!node) {
      lines.push_back("no node \"" + id + "\" in the registry; skipped");
    } else if (std::string why = unusable(*node); !why.empty()) {
      lines.push_back("\"" + id + "\" is " + why + "; skipped");
    }
  }
  return lines;
}

void Failover::Failed(const std::string& id) {
  MutexLock lock(mu_);
  failedAt_[id] = now_();
}

void Failover::Succeeded(const std::string& id) {
  MutexLock lock(mu_);
  failedAt_.erase(id);
}

std::vector<std::shared_ptr<const mesh::Node>> Failover::Candidates(
    const std::string& current) const {
  std::vector<std::shared_ptr<const mesh::Node>> out;
  std::shared_ptr<mesh::Registry> registry = state_.GetRegistry();
  if (!registry) return out;
  auto at = std::find(ids_.begin(), ids_.end(), current);
  // Starts just after `current`: with list {a,b,c,d} and current c, start is 3 and the loop visits
  // d, a, b, skipping c; an unlisted current starts at 0.
  const size_t start = at == ids_.end() ? 0 : static_cast<size_t>(at - ids_.begin()) + 1;
  // The clock is read once, before mu_ is taken, and the same time serves every hold-off test in
  // the loop.
  const Clock::time_point now = now_();
  MutexLock lock(mu_);
  for (size_t i = 0; i < ids_.size(); ++i) {
    const std::string& id = ids_[(start + i) % ids_.size()];
    if (id == current) continue;
    if (auto failed = failedAt_.find(id);
        failed != failedAt_.end() && now - failed->second < kFailoverHoldOff) {
      continue;
    }
    auto [node, found] = registry->GetNode(id);
    if (found && unusable(*node).empty()) out.push_back(std::move(node));
  }
  return out;
}

std::optional<NodeAddress> Failover::Watch() {
  watched_ = state_.GetActiveNode();
  return EngineState::TargetOf(watched_);
}

bool Failover::AfterCheck(const std::string& cause, const Probe& probe) {
  if (!watched_.connected || !watched_.node) return false;
  const std::string& from = watched_.node->ID;
  if (cause.empty()) {
    Succeeded(from);
    return false;
  }
  Failed(from);
  const std::vector<std::shared_ptr<const mesh::Node>> nodes = Candidates(from);
  // A change of the state's version since Watch stops the move before any probe runs.
  if (nodes.empty() || state_.Version() != watched_.version) return false;
  std::vector<NodeAddress> targets;
  // unusable refused every node that AddressOf cannot map, so each optional here holds a value.
  for (const auto& node : nodes) targets.push_back(*EngineState::AddressOf(*node));
  const std::vector<std::string> causes = probe(targets);
  const std::shared_ptr<const mesh::Node>* chosen = nullptr;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // When the probe returns fewer causes than targets, a missing entry counts as no answer.
    const bool answered = i < causes.size() && causes[i].empty();
    if (!answered) {
      Failed(nodes[i]->ID);
      continue;
    }
    // Every candidate that answered is cleared, not only the chosen one, so each can take over at
    // a later failure.
    Succeeded(nodes[i]->ID);
    if (!chosen) chosen = &nodes[i];
  }
  // SwitchNode is given the version read at Watch; when it refuses, nothing is logged and false is
  // returned.
  if (!chosen || !state_.SwitchNode(watched_.version, NodeLabel(**chosen), (*chosen)->ID)) {
    return false;
  }
  if (log_) log_("[ROUTE] Failover: " + from + " -> " + (*chosen)->ID + " (" + cause + ")");
  return true;
}

}  // namespace veltrane::control
