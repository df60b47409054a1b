// What a connect means, for every way of asking for one (the control API on the proxy port, the
// dashboard backend): which node it names, the labels the engine state and the answers carry, a
// custom node as it is registered, and the lines logged for each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mesh/registry.h"

namespace veltrane::control {

// Connect labels: "Region (Host:Port)" for a node; the fallback names default node 1's host.
std::string NodeLabel(const mesh::Node& node);
std::string FallbackLabel();
// The alive node of lowest latency (the first of equals, in snapshot order), or nothing.
std::optional<mesh::Node> BestNode(const std::vector<mesh::Node>& nodes);

// The node a connect names, its label and ID: the node `node_id` of `registry` when it has one,
// else (empty id) the best alive node, else the fallback label with an empty ID. A null registry
// gives the fallback.
struct ConnectChoice {
  std::string label;
  std::string id;
};
ConnectChoice ChooseConnect(const mesh::Registry* registry, const std::string& node_id);

// A custom node as the API registers it: ID "custom-" and the wall-clock time in nanoseconds,
// Region "Custom: " and `label`, the probe's outcome as its health.
mesh::Node CustomNode(std::string host, int64_t port, std::string type, std::string_view label,
                      int64_t latency_ms, bool alive);

// The log lines for a connect, a disconnect and a registered custom node (at `address`).
std::string ConnectedLine(std::string_view label);
inline constexpr std::string_view kDisconnectedLine = "[API] Tunnel disconnected";
std::string CustomNodeLine(std::string_view address, bool alive, int64_t latency_ms);

}  // namespace veltrane::control
