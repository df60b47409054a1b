/*
 * Keeps the engine's connection record under one reader-writer lock and counts changes with two
 * signals. A connect, disconnect or node switch advances both signals, while kill-switch reports
 * advance only the shown one. Readers copy fields under the lock and look the node up in the
 * registry only after releasing it.
 */
#include "internal/control/state.h"

#include <algorithm>
#include <cctype>

#include "internal/dial/dial.h"

namespace veltrane::control {

// Runs with mu_ held, so a version read under the lock always matches the fields read with it.
void EngineState::changed() {
  changes_.Notify();
  shown_.Notify();
}

void EngineState::SetConnected(bool connected, std::string node, std::string node_id) {
  WriterLock lock(mu_);
  connected_ = connected;
  activeNode_ = std::move(node);
  activeNodeID_ = std::move(node_id);
  changed();
}

bool EngineState::SwitchNode(uint64_t version, std::string node, std::string node_id) {
  WriterLock lock(mu_);
  // Works like a compare-and-swap on the version. For example, a switch passing 5 fails if a
  // SetConnected has since made it 6, and a disconnected state never switches.
  if (!connected_ || version != changes_.Version()) return false;
  activeNode_ = std::move(node);
  activeNodeID_ = std::move(node_id);
  changed();
  return true;
}

uint64_t EngineState::Version() const { return changes_.Version(); }

void EngineState::SetLockdown(bool on) {
  WriterLock lock(mu_);
  if (lockdown_ == on) return;
  lockdown_ = on;
  shown_.Notify();
}

bool EngineState::Lockdown() const {
  ReaderLock lock(mu_);
  return lockdown_;
}

void EngineState::RecordCheck(NodeCheck check) {
  WriterLock lock(mu_);
  lastCheck_ = std::move(check);
  shown_.Notify();
}

std::optional<NodeCheck> EngineState::LastCheck() const {
  ReaderLock lock(mu_);
  return lastCheck_;
}

std::pair<bool, std::string> EngineState::GetStatus() const {
  ReaderLock lock(mu_);
  return {connected_, activeNode_};
}

ActiveNode EngineState::GetActiveNode() const {
  bool connected;
  std::string id;
  std::shared_ptr<mesh::Registry> registry;
  uint64_t version;
  {
    ReaderLock lock(mu_);
    connected = connected_;
    id = activeNodeID_;
    registry = registry_;
    version = changes_.Version();
  }
  ActiveNode active;
  active.connected = connected;
  active.version = version;
  // The lock is already released here, so mu_ and the registry's lock are never held together. An
  // empty ID or a missing registry leaves node null.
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

std::optional<NodeAddress> EngineState::TargetOf(const ActiveNode& active) {
  if (!active.connected) return std::nullopt;
  if (!active.node) return NodeAddress{};
  return AddressOf(*active.node).value_or(NodeAddress{});
}

std::optional<NodeAddress> EngineState::AddressOf(const mesh::Node& node) {
  std::optional<uint16_t> port = dial::UsablePort(node.Port);
  if (!port) return std::nullopt;
  std::string type = node.Type;
  // Uppercasing makes the HTTPS check ignore case, so "hTTps" counts as TLS.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return NodeAddress{node.Host, *port, type == "HTTPS"};
}

}  // namespace veltrane::control
