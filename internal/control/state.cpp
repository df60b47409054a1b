#include "internal/control/state.h"

#include "internal/dial/dial.h"

namespace veltrane::control {

void EngineState::SetConnected(bool connected, std::string node, std::string node_id) {
  WriterLock lock(mu_);
  connected_ = connected;
  activeNode_ = std::move(node);
  activeNodeID_ = std::move(node_id);
}

std::pair<bool, std::string> EngineState::GetStatus() const {
  ReaderLock lock(mu_);
  return {connected_, activeNode_};
}

ActiveNode EngineState::GetActiveNode() const {
  bool connected;
  std::string id;
  std::shared_ptr<mesh::Registry> registry;
  {
    ReaderLock lock(mu_);
    connected = connected_;
    id = activeNodeID_;
    registry = registry_;
  }
  ActiveNode active{.connected = connected};
  if (connected && !id.empty() && registry) active.node = registry->GetNode(id).first;
  return active;
}

void EngineState::SetRegistry(std::shared_ptr<mesh::Registry> registry) {
  WriterLock lock(mu_);
  registry_ = std::move(registry);
}

std::shared_ptr<mesh::Registry> EngineState::GetRegistry() const {
  ReaderLock lock(mu_);
  return registry_;
}

std::optional<NodeAddress> EngineState::RouteTarget() const {
  ActiveNode active = GetActiveNode();
  if (!active.connected) return std::nullopt;
  if (!active.node) return NodeAddress{};
  std::optional<uint16_t> port = dial::UsablePort(active.node->Port);
  if (!port) return NodeAddress{};
  return NodeAddress{active.node->Host, *port};
}

}  // namespace veltrane::control
