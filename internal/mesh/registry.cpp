/*
 * Implements the node registry and the node's JSON form. Records live in a map from ID to shared
 * pointers, guarded by one reader-writer lock. Readers copy or share records under the shared
 * lock. AddNode and UpdateHealth change the map or a record under the exclusive lock.
 */
#include "internal/mesh/registry.h"

#include <chrono>
#include <mutex>

#include "internal/jsonx/json.h"

namespace veltrane::mesh {

std::string NodeJSON(const Node& node) {
  return jsonx::Object::Record()
      .Add("ID", jsonx::String(node.ID))
      .Add("Host", jsonx::String(node.Host))
      .Add("Port", jsonx::Int(node.Port))
      .Add("Type", jsonx::String(node.Type))
      .Add("Region", jsonx::String(node.Region))
      .Add("Latency", jsonx::Int(node.Latency))
      .Add("Loss", jsonx::Double(node.Loss))
      .Add("Alive", jsonx::Bool(node.Alive))
      .Add("Failures", jsonx::Int(node.Failures))
      .Text();
}

void Registry::AddNode(std::shared_ptr<Node> node) {
  WriterLock lock(mu_);
  // The key is copied first. The assignment's right side, which moves `node`, is evaluated before
  // the subscript, so node->ID there would read through an emptied pointer.
  std::string id = node->ID;
  nodes_[std::move(id)] = std::move(node);
}

std::pair<std::shared_ptr<const Node>, bool> Registry::GetNode(const std::string& id) const {
  ReaderLock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return {nullptr, false};
  return {it->second, true};
}

std::vector<Node> Registry::GetAllNodes() const {
  ReaderLock lock(mu_);
  std::vector<Node> out;
  out.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) out.push_back(*node);
  return out;
}

std::optional<Node> Registry::CopyNode(const std::string& id) const {
  ReaderLock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return *it->second;
}

void Registry::UpdateHealth(const std::string& id, int64_t latency_ms, bool alive) {
  // The clock is read before locking, so the writer lock covers only the update itself.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  WriterLock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  Node& n = *it->second;
  n.Alive = alive;
  n.CheckedAt = now_ms;
  if (alive) {
    n.Latency = latency_ms;
    n.Failures = 0;
  } else {
    ++n.Failures;
  }
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace veltrane::mesh
