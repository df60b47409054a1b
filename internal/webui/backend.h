// The engine's side of the dashboard's backend, as the /api/ answers see it: an interface the
// executable implements over the engine, so this library knows nothing of the proxy or the node
// registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/net.h"

namespace veltrane::webui {

// What the engine does for the dashboard. Called from the dashboard's connection coroutines, on
// their strands, any number at once: implementations are thread-safe and never block a thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // A server the page lists or checks.
  struct ServerEntry {
    std::string host;   // not empty, no control characters
    uint16_t port = 0;  // 1 to 65535
  };
  struct Health {
    bool alive = false;
    int64_t latency_ms = 0;
  };
  // Probes each server with a TCP connect; one result per server, in the same order.
  virtual net::awaitable<std::vector<Health>> Audit(std::vector<ServerEntry> servers) = 0;

  struct Verdict {
    bool alive = false;
    std::string reason;  // a short text for a person when not alive
  };
  // What the page's custom proxy form holds for the server: a user name and a password to offer
  // it (both empty: none). Never written in an answer or a line.
  struct Login {
    std::string user;
    std::string pass;
  };
  // Checks that a proxy of `type` ("SOCKS5", "SOCKS4", "HTTP", "HTTPS"; letter case ignored)
  // answers at `server`, within a few seconds, offering it `login`.
  virtual net::awaitable<Verdict> Check(ServerEntry server, std::string type, Login login) = 0;
  // The same for the engine's node `node_id`, with its own credentials; not alive with a reason
  // when there is no such node.
  virtual net::awaitable<Verdict> CheckNode(std::string node_id) = 0;

  // Marks the engine connected, to the server the page checked last (with its login), or
  // disconnected.
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  // Marks the engine connected to its node `node_id`, as the control API's connect naming it.
  virtual void ConnectTo(const std::string& node_id) = 0;

  // A node of the engine as the page lists it. Whether it has credentials, never which.
  struct NodeInfo {
    std::string id;
    std::string label;  // its Region
    std::string host;
    int64_t port = 0;
    std::string type;
    bool alive = false;
    int64_t latency_ms = 0;
    int64_t failures = 0;
    bool credentials = false;
    int64_t checked_at_ms = 0;  // when its health was last found: ms since the Unix epoch; 0 never
    bool operator==(const NodeInfo&) const = default;
  };
  // Every node of the engine the page lists, ordered by ID.
  virtual std::vector<NodeInfo> Nodes() = 0;

  // A proxy the page's custom proxy form adds.
  struct NewNode {
    ServerEntry server;
    std::string type;   // "SOCKS5", "SOCKS4", "HTTP" or "HTTPS"
    std::string label;  // not empty
    Login login;
  };
  // The ID a registered node got, or why it was not registered (a short text for a person; the
  // credentials are never quoted).
  struct Added {
    std::string id;
    std::string error;
  };
  // Registers `node` as a node of the engine, with `login` as its credentials, so that the page
  // can name it by ID from then on.
  virtual Added AddNode(NewNode node) = 0;
  // Leaves the node `node_id` out of Nodes() from now on; the engine keeps the node itself (a
  // connection may be using it). False when Nodes() does not list it.
  virtual bool HideNode(const std::string& node_id) = 0;

  // The engine as the dashboard shows it.
  struct State {
    // Counts the changes to what WaitForState wakes for; read before the rest.
    uint64_t version = 0;
    bool routed = false;     // route mode is on
    bool connected = false;  // the engine state is marked connected
    // The node it is connected to, or nothing (disconnected, or connected to no node).
    std::optional<NodeInfo> node;
    bool lockdown = false;  // the kill switch holds the firewall locked down
    // The tunnels open now and the bytes all tunnels have carried since the engine started.
    int64_t tunnels = 0;
    uint64_t bytes_up = 0;
    uint64_t bytes_down = 0;
  };
  virtual State GetState() = 0;
  // Completes once State::version differs from `seen`, or at `deadline`. The version counts
  // changes of routed, connected, the node and lockdown; not the traffic, nor every change of the
  // node's health, which a reader looks for itself. Runs on the caller's strand.
  virtual net::awaitable<void> WaitForState(uint64_t seen,
                                            std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace veltrane::webui
