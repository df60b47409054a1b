// The dashboard's backend over the engine: health from the auditor's TCP probes, proxy checks by
// type, both connecting through the prober the auditor uses, and connect and disconnect on the
// engine state, logged with the control API's own lines. Handed to the dashboard server by the
// executable, which also makes the state.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/common/log.h"
#include "internal/common/mutex.h"
#include "internal/control/state.h"
#include "internal/dial/prober.h"
#include "internal/webui/api.h"

namespace veltrane::backend {

class EngineBackend : public webui::Backend {
 public:
  // Each audit probe is limited to `probe_timeout` (the auditor's), timed from its own start; a
  // proxy check to kCheckLimit, its wait for the prober included. Connect uses a check that
  // succeeded within kCheckMemory.
  static constexpr auto kCheckLimit = std::chrono::seconds(4);
  static constexpr auto kCheckMemory = std::chrono::seconds(10);

  // `prober` (the auditor's, so that both share its bound) and `state` must outlive the backend.
  EngineBackend(control::EngineState& state, dial::Prober& prober,
                std::chrono::steady_clock::duration probe_timeout, Logger logger)
      : state_(state), prober_(prober), probe_timeout_(probe_timeout), logger_(std::move(logger)) {}

  // The targets' probes run on the prober, off the dashboard's loop, in turn with every other
  // probe: however many audits come at once, no more connects are open than its bound.
  net::awaitable<std::vector<Health>> Audit(std::vector<ServerEntry> targets) override;
  // CheckProxy within kCheckLimit, offering `login`; a success is remembered, the login with it,
  // for Connect.
  net::awaitable<Verdict> Check(ServerEntry target, std::string type, Login login) override;
  // Check of the registry's node at its host, port and type, offering its credentials ("Unknown
  // node", "Invalid port" or "Invalid credentials" when it cannot be checked). The outcome of a
  // check made is the node's health in the registry from then on, as the auditor's would be.
  net::awaitable<Verdict> CheckNode(std::string node_id) override;
  // Connects the engine to the server of the last successful check, when it is at most
  // kCheckMemory old: the registry's node of the same host, port, type and credentials, or else a
  // custom node registered for it with the check's login as its credentials (labelled by its
  // host). Without such a check, the best alive node, as the control API's connect without a node
  // does. Logs the control API's connect line.
  void Connect() override;
  // The engine state's disconnect, with the control API's line.
  void Disconnect() override;
  // The control API's connect naming `node_id` (control::ChooseConnect), with its line.
  void ConnectTo(const std::string& node_id) override;

  // A custom node as the control API registers one (control::CustomNode), its health unknown
  // until the auditor's next round, with the login as its credentials when upstream can offer
  // them to a node of its type, and logged with its address. Without a registry, an error.
  Added AddNode(NewNode node) override;
  // Hides a node the registry holds and Nodes() lists.
  bool HideNode(const std::string& node_id) override;

  // The registry's nodes with the auditor's health, but for the hidden ones.
  std::vector<NodeInfo> Nodes() override;
  // The engine state, its traffic and the kill switch's reports. The node's health is the route
  // kill switch's last check while route mode is on and that check was of the node's address;
  // otherwise the auditor's (its latency, too, after a failed check: the last that succeeded).
  State GetState() override;
  // The engine state's shown changes (EngineState::WaitForShownChange).
  net::awaitable<void> WaitForState(uint64_t seen,
                                    std::chrono::steady_clock::time_point deadline) override {
    return state_.WaitForShownChange(seen, deadline);
  }

 private:
  struct Checked {
    ServerEntry target;
    std::string type;
    Login login;
    int64_t latency_ms = 0;
    std::chrono::steady_clock::time_point at;
  };

  void Log(const std::string& line) const {
    if (logger_) logger_(line);
  }

  control::EngineState& state_;
  dial::Prober& prober_;
  const std::chrono::steady_clock::duration probe_timeout_;
  const Logger logger_;
  Mutex mu_;
  std::optional<Checked> last_ GUARDED_BY(mu_);
  // The IDs HideNode was given; only grows, as the registry keeps every node.
  std::set<std::string> hidden_ GUARDED_BY(mu_);
};

}  // namespace veltrane::backend
