/*
 * Resolves a connect request to a node, a label and an ID, and formats the related log lines.
 * ChooseConnect looks the node up by ID, or takes BestNode of a registry snapshot when the ID is
 * empty. It labels the chosen node with NodeLabel. When neither step finds a node it falls back to
 * FallbackLabel with an empty ID. CustomNode and the line builders only format the values passed
 * to them.
 */
#include "internal/control/connect.h"

#include <chrono>

#include "internal/mesh/defaults.h"

namespace veltrane::control {

std::string NodeLabel(const mesh::Node& node) {
  // The host is not bracketed, so Region "Custom: ::1", Host "::1" and Port 1080 give "Custom: ::1
  // (::1:1080)".
  return node.Region + " (" + node.Host + ":" + std::to_string(node.Port) + ")";
}

std::string FallbackLabel() { return std::string("US-East (") + mesh::kDefaultHost1 + ")"; }

std::optional<mesh::Node> BestNode(const std::vector<mesh::Node>& nodes) {
  const mesh::Node* best = nullptr;
  for (const mesh::Node& n : nodes) {
    // Dead nodes never count, and the strict less-than keeps the earlier of two equal latencies.
    if (n.Alive && (best == nullptr || n.Latency < best->Latency)) best = &n;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

ConnectChoice ChooseConnect(const mesh::Registry* registry, const std::string& node_id) {
  // A non-empty ID that the registry lacks goes straight to the fallback; only an empty ID asks
  // for the best node.
  if (registry != nullptr && !node_id.empty()) {
    auto [node, found] = registry->GetNode(node_id);
    if (found) return {NodeLabel(*node), node->ID};
  } else if (registry != nullptr) {
    if (auto best = BestNode(registry->GetAllNodes())) return {NodeLabel(*best), best->ID};
  }
  // The fallback label names no node.
  return {FallbackLabel(), ""};
}

mesh::Node CustomNode(std::string host, int64_t port, std::string type, std::string_view label,
                      int64_t latency_ms, bool alive) {
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  mesh::Node node;
  // The ID comes from the wall-clock time in nanoseconds since the epoch, read once per call.
  node.ID = "custom-" + std::to_string(now_ns);
  node.Host = std::move(host);
  node.Port = port;
  node.Type = std::move(type);
  node.Region = "Custom: " + std::string(label);
  node.Latency = latency_ms;
  node.Alive = alive;
  return node;
}

std::string ConnectedLine(std::string_view label) {
  return "[API] Connected tunnel → " + std::string(label);
}

std::string CustomNodeLine(std::string_view address, bool alive, int64_t latency_ms) {
  return "[API] Custom proxy registered: " + std::string(address) +
         " (Alive: " + (alive ? "true" : "false") + ", Ping: " + std::to_string(latency_ms) + "ms)";
}

}  // namespace veltrane::control
