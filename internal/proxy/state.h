// The engine state: what the control API has been told about the tunnel (marked connected or
// not, and the label of the node named in the last connect) and the handle of the node registry
// the API works on. A record of requests only: nothing that moves traffic reads it.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/mesh/registry.h"

namespace veltrane::proxy {

// Thread-safe: every operation holds the lock for its own duration only.
class EngineState {
 public:
  // Marks the tunnel connected or not and sets the active node's label ("" when disconnected).
  void SetConnected(bool connected, std::string node);
  // The connected flag and the active node's label, read together.
  std::pair<bool, std::string> GetStatus() const;
  // Stores the registry handle; the state does not own the registry alone.
  void SetRegistry(std::shared_ptr<mesh::Registry> registry);
  // The stored registry, or null before start-up stores one.
  std::shared_ptr<mesh::Registry> GetRegistry() const;

 private:
  mutable std::shared_mutex mu_;
  bool connected_ = false;                    // Protected by mu_.
  std::string activeNode_;                    // Protected by mu_.
  std::shared_ptr<mesh::Registry> registry_;  // Protected by mu_.
};

// The one process-wide instance: disconnected, no label, no registry at process start. Never
// destroyed.
extern EngineState& globalState;

}  // namespace veltrane::proxy
