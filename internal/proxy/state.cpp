#include "internal/proxy/state.h"

#include <mutex>

namespace veltrane::proxy {

void EngineState::SetConnected(bool connected, std::string node) {
  std::unique_lock lock(mu_);
  connected_ = connected;
  activeNode_ = std::move(node);
}

std::pair<bool, std::string> EngineState::GetStatus() const {
  std::shared_lock lock(mu_);
  return {connected_, activeNode_};
}

void EngineState::SetRegistry(std::shared_ptr<mesh::Registry> registry) {
  std::unique_lock lock(mu_);
  registry_ = std::move(registry);
}

std::shared_ptr<mesh::Registry> EngineState::GetRegistry() const {
  std::shared_lock lock(mu_);
  return registry_;
}

// Allocated on first use and never freed, so it exists before any other component runs and
// outlives every thread that may still use it when the process ends.
EngineState& globalState = *new EngineState();

}  // namespace veltrane::proxy
