// The upstream node record, its JSON form, and the registry that holds every node under a
// reader-writer lock. Nodes are bookkeeping: nothing routes traffic through them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/common/mutex.h"

namespace veltrane::mesh {

// The user name and password a node asks for, offered by route mode's handshakes. They are never
// written anywhere: NodeJSON leaves them out, and no log line or answer carries them. `error`,
// when not empty, says why they cannot be used (never quoting them); every tunnel through the node
// then fails with it. Lengths and bytes are judged where they are sent (upstream/handshake.h).
struct Credentials {
  std::string username;
  std::string password;
  std::string error;

  bool operator==(const Credentials&) const = default;
};

// One upstream node. The identity fields (ID to Region, and the credentials) of a record in the
// registry never change after it was added; the health fields (Latency, Alive, Failures,
// CheckedAt) change only through Registry::UpdateHealth.
struct Node {
  std::string ID;    // the registry's key
  std::string Host;  // host name or IP literal
  int64_t Port = 0;
  std::string Type;      // SOCKS5, SOCKS4, HTTP or HTTPS: how route mode dials through it
  std::string Region;    // display label
  int64_t Latency = 0;   // ms of the last successful connect
  double Loss = 0;       // from the node file, shown only
  bool Alive = false;    // the last probe connected
  int64_t Failures = 0;  // probes failed since the last success

  // Beside the nine fields, which are all that NodeJSON writes.
  Credentials credentials = {};
  int64_t CheckedAt = 0;  // when the last probe ended: ms since the Unix epoch; 0 for never

  bool operator==(const Node&) const = default;
};

// The node as a JSON object: all nine fields, in field order; never its credentials.
std::string NodeJSON(const Node& node);

// The node table, keyed by ID. Thread-safe: every operation takes the lock for its own duration
// only and calls nothing while holding it.
class Registry {
 public:
  // Files `node` under node->ID, replacing any record stored there. The registry keeps the record
  // itself, so later health updates change it; a displaced record stays valid for its holders.
  void AddNode(std::shared_ptr<Node> node);

  // The live record stored under `id` and true, or null and false. Its holder may read the identity
  // fields at any time; health fields are read through GetAllNodes.
  std::pair<std::shared_ptr<const Node>, bool> GetNode(const std::string& id) const;

  // A copy of every record, in unspecified order; later updates do not reach the copies.
  std::vector<Node> GetAllNodes() const;
  // A copy of the record under `id`, health fields included, or nothing.
  std::optional<Node> CopyNode(const std::string& id) const;

  // Applies one probe result to the record under `id`: alive sets Alive, Latency and Failures 0;
  // not alive clears Alive, adds one failure and keeps Latency. Either sets CheckedAt to now. An
  // unknown id is ignored.
  void UpdateHealth(const std::string& id, int64_t latency_ms, bool alive);

 private:
  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Node>> nodes_ GUARDED_BY(mu_);
};

// An empty registry.
std::shared_ptr<Registry> NewRegistry();

}  // namespace veltrane::mesh
