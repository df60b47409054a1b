#include "internal/control/state.h"

#include <algorithm>
#include <cctype>

#include "internal/dial/dial.h"

namespace veltrane::control {

// One WaitForChange: a timer on the waiter's executor that a change cancels through a post to
// that executor. Shared with the posted wake-up, which may run after the wait has ended.
struct EngineState::Waiter {
  explicit Waiter(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
};

void EngineState::changed() {
  ++version_;
  // Posted under the lock: a waiter that has given up removes itself under it, so none is posted
  // to after its wait is over.
  for (const std::shared_ptr<Waiter>& w : waiters_) {
    net::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  waiters_.clear();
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
  if (!connected_ || version != version_) return false;
  activeNode_ = std::move(node);
  activeNodeID_ = std::move(node_id);
  changed();
  return true;
}

uint64_t EngineState::Version() const {
  ReaderLock lock(mu_);
  return version_;
}

net::awaitable<void> EngineState::WaitForChange(uint64_t seen,
                                                std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  w->timer.expires_at(deadline);
  {
    WriterLock lock(mu_);
    if (version_ != seen) co_return;
    waiters_.push_back(w);
  }
  co_await w->timer.async_wait(use_nothrow);
  WriterLock lock(mu_);
  std::erase(waiters_, w);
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
    version = version_;
  }
  ActiveNode active;
  active.connected = connected;
  active.version = version;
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
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return NodeAddress{node.Host, *port, type == "HTTPS"};
}

}  // namespace veltrane::control
