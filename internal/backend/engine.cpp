/*
 * Adapts the engine's state, node registry and prober to the dashboard's backend interface. Audit
 * and Check both connect through the shared prober. A successful Check is stored in last_ under
 * mu_, and Connect reads it back within kCheckMemory to match or register a node, so a check
 * steers only a connect that follows it soon. Registry calls stay outside mu_, which guards only
 * last_ and hidden_. Nodes and GetState turn registry records into NodeInfo through InfoOf, which
 * reports only whether credentials exist, never their values.
 */
#include "internal/backend/engine.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "internal/backend/checks.h"
#include "internal/control/connect.h"
#include "internal/dial/dial.h"
#include "internal/dial/socket.h"
#include "internal/upstream/handshake.h"

namespace veltrane::backend {

using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds elapsed, truncated by duration_cast: 1.9 ms since `begin` gives 1.
int64_t MillisSince(Clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// Credentials show only as a flag. It is true when the user name, the password or the load error
// is non-empty, so a node whose credentials failed to load (error set, both fields empty) still
// shows true.
webui::Backend::NodeInfo InfoOf(const mesh::Node& n) {
  const mesh::Credentials& c = n.credentials;
  return {.id = n.ID,
          .label = n.Region,
          .host = n.Host,
          .port = n.Port,
          .type = n.Type,
          .alive = n.Alive,
          .latency_ms = n.Latency,
          .failures = n.Failures,
          .credentials = !c.username.empty() || !c.password.empty() || !c.error.empty(),
          .checked_at_ms = n.CheckedAt};
}

}  // namespace

net::awaitable<std::vector<webui::Backend::Health>> EngineBackend::Audit(
    std::vector<ServerEntry> targets) {
  // Hosts are moved out of `targets`, which is taken by value. One result comes back per probe in
  // the targets' order, so out[i] answers targets[i].
  std::vector<dial::ProbeAddress> probes;
  probes.reserve(targets.size());
  for (ServerEntry& t : targets) probes.push_back({std::move(t.host), t.port});
  std::vector<dial::ProbeResult> results =
      co_await prober_.ProbeAll(std::move(probes), probe_timeout_);
  std::vector<Health> out;
  out.reserve(results.size());
  for (const dial::ProbeResult& r : results) out.push_back({r.ok, r.elapsed_ms});
  co_return out;
}

net::awaitable<webui::Backend::Verdict> EngineBackend::Check(ServerEntry target, std::string type,
                                                             Login login) {
  // Timed from before CheckProxy, so the latency kept for Connect includes the wait for the
  // prober's turn and the name lookup.
  const auto begin = Clock::now();
  upstream::Credentials credentials{login.user, login.pass};
  backend::Verdict v = co_await CheckProxy(prober_, target.host, target.port, type, kCheckLimit,
                                           std::move(credentials));
  // Only a success replaces last_. A failed check leaves an earlier success in place, which
  // Connect still uses while it is at most kCheckMemory old.
  if (v.alive) {
    MutexLock lock(mu_);
    last_ = Checked{std::move(target), std::move(type), std::move(login), MillisSince(begin),
                    Clock::now()};
  }
  co_return Verdict{v.alive, std::move(v.reason)};
}

net::awaitable<webui::Backend::Verdict> EngineBackend::CheckNode(std::string node_id) {
  // A null registry and an unknown ID both end as "Unknown node", so past that return the registry
  // is non-null for the health update below.
  std::shared_ptr<mesh::Registry> registry = state_.GetRegistry();
  std::optional<mesh::Node> node;
  if (registry) node = registry->CopyNode(node_id);
  if (!node) co_return Verdict{false, "Unknown node"};
  // Node ports are wider than uint16_t; one outside the usable range, such as 70000, is rejected
  // before any connect is tried.
  const std::optional<uint16_t> port = dial::UsablePort(node->Port);
  if (!port) co_return Verdict{false, "Invalid port"};
  // Credentials the node file could not give are never offered.
  if (!node->credentials.error.empty()) co_return Verdict{false, "Invalid credentials"};
  // Named first (GCC 12: see internal/common/net.h).
  ServerEntry target{node->Host, *port};
  std::string type = node->Type;
  Login login{node->credentials.username, node->credentials.password};
  // Timed around the whole Check, so the latency recorded in the registry is the check's full
  // duration; a failed check records 0.
  const auto begin = Clock::now();
  Verdict verdict = co_await Check(std::move(target), std::move(type), std::move(login));
  // A check through the node's own protocol says at least as much as the auditor's connect: the
  // page shows the node as this check found it, without waiting for the auditor's next round.
  registry->UpdateHealth(node_id, verdict.alive ? MillisSince(begin) : 0, verdict.alive);
  co_return verdict;
}

void EngineBackend::Connect() {
  // The remembered check is copied under mu_ and the lock is released before any registry call;
  // one older than kCheckMemory counts as none.
  std::optional<Checked> last;
  {
    MutexLock lock(mu_);
    if (last_ && Clock::now() - last_->at <= kCheckMemory) last = last_;
  }
  std::shared_ptr<mesh::Registry> registry = state_.GetRegistry();
  control::ConnectChoice choice;
  // No usable check: ChooseConnect with an empty ID, the connect without a node that the header
  // describes as taking the best alive node.
  if (!last) {
    choice = control::ChooseConnect(registry.get(), "");
  } else {
    const ServerEntry& t = last->target;
    // The check's login with an empty error, so a registry node whose credentials failed to load
    // never matches.
    const mesh::Credentials credentials{last->login.user, last->login.pass, ""};
    std::optional<mesh::Node> match;
    if (registry) {
      for (mesh::Node& n : registry->GetAllNodes()) {
        // Type compares without letter case, so a node stored as "socks5" matches a check of
        // "SOCKS5". Health is not compared, so a node marked dead still matches.
        if (n.Host == t.host && n.Port == t.port && beast::iequals(n.Type, last->type) &&
            n.credentials == credentials) {
          match = std::move(n);
          break;
        }
      }
    }
    if (!match) {
      // No match: a custom node labelled by its host, marked alive, with the check's latency. It
      // is added to the registry so that the next Connect after the same check finds it instead of
      // adding a second one.
      match = control::CustomNode(t.host, t.port, last->type, t.host, last->latency_ms, true);
      match->credentials = credentials;
      if (registry) registry->AddNode(std::make_shared<mesh::Node>(*match));
      // The logged address carries host and port only, never the login.
      Log(control::CustomNodeLine(dial::JoinHostPort(t.host, std::to_string(t.port)), true,
                                  last->latency_ms));
    }
    // Without a registry the node is stored nowhere, and its ID names nothing.
    choice = {control::NodeLabel(*match), registry ? match->ID : ""};
  }
  // The same state change and line as ConnectTo, so both ways of connecting look alike to the
  // engine state and the log.
  state_.SetConnected(true, choice.label, choice.id);
  Log(control::ConnectedLine(choice.label));
}

void EngineBackend::Disconnect() {
  state_.SetConnected(false, "");
  Log(std::string(control::kDisconnectedLine));
}

void EngineBackend::ConnectTo(const std::string& node_id) {
  // An ID the registry does not hold yields the fallback label and an empty ID, as the tests show
  // for ChooseConnect; a null registry is passed as a null pointer.
  const control::ConnectChoice choice = control::ChooseConnect(state_.GetRegistry().get(), node_id);
  state_.SetConnected(true, choice.label, choice.id);
  Log(control::ConnectedLine(choice.label));
}

webui::Backend::Added EngineBackend::AddNode(NewNode node) {
  std::shared_ptr<mesh::Registry> registry = state_.GetRegistry();
  // An empty ID with a message is the failure result; nothing is logged and nothing is added.
  if (!registry) return {"", "The engine keeps no nodes."};
  upstream::Credentials credentials{node.login.user, node.login.pass};
  // An unknown type has its credentials judged as for SOCKS5.
  const upstream::Kind kind = upstream::KindOf(node.type).value_or(upstream::Kind::kSOCKS5);
  if (std::string error = upstream::CredentialsError(kind, credentials); !error.empty()) {
    return {"", "Invalid credentials: " + error};
  }
  // Latency 0 and not alive: its health stays unknown until a check or the auditor's round.
  mesh::Node n =
      control::CustomNode(node.server.host, node.server.port, node.type, node.label, 0, false);
  n.credentials = {std::move(node.login.user), std::move(node.login.pass), ""};
  // Copied before `n` is moved into the registry.
  std::string id = n.ID;
  registry->AddNode(std::make_shared<mesh::Node>(std::move(n)));
  // Its health is not known yet, so the control API's line, which states it, does not fit.
  Log("[API] Custom proxy registered: " +
      dial::JoinHostPort(node.server.host, std::to_string(node.server.port)));
  return {std::move(id), ""};
}

bool EngineBackend::HideNode(const std::string& node_id) {
  std::shared_ptr<mesh::Registry> registry = state_.GetRegistry();
  // Only nodes the registry holds can be hidden, and that lookup ends before mu_ is taken. A
  // repeat returns false, since insert reports the ID was already present.
  if (!registry || !registry->CopyNode(node_id)) return false;
  MutexLock lock(mu_);
  return hidden_.insert(node_id).second;
}

std::vector<webui::Backend::NodeInfo> EngineBackend::Nodes() {
  std::vector<NodeInfo> out;
  if (std::shared_ptr<mesh::Registry> registry = state_.GetRegistry()) {
    // The snapshot is taken before locking mu_, so the registry is never called while mu_ is held.
    std::vector<mesh::Node> nodes = registry->GetAllNodes();
    MutexLock lock(mu_);
    for (const mesh::Node& n : nodes) {
      if (!hidden_.contains(n.ID)) out.push_back(InfoOf(n));
    }
  }
  // Sorted by ID in byte order, so the page gets the same order whatever order the registry
  // returns.
  std::sort(out.begin(), out.end(),
            [](const NodeInfo& a, const NodeInfo& b) { return a.id < b.id; });
  return out;
}

webui::Backend::State EngineBackend::GetState() {
  State s;
  // First: a change after this is waited for, not missed.
  s.version = state_.ShownVersion();
  s.routed = state_.RouteMode();
  s.lockdown = state_.Lockdown();
  const control::ActiveNode active = state_.GetActiveNode();
  s.connected = active.connected;
  std::shared_ptr<mesh::Registry> registry = state_.GetRegistry();
  std::optional<mesh::Node> node;
  // The active record's health fields are read through a copy (mesh::Registry::GetNode).
  if (active.node && registry) node = registry->CopyNode(active.node->ID);
  // No active node, or an active ID the registry no longer holds, leaves s.node empty even when
  // s.connected is true.
  if (node) {
    s.node = InfoOf(*node);
    const std::optional<control::NodeCheck> check = state_.LastCheck();
    // The kill switch's check overrides the auditor's only in route mode, and only when it was of
    // this node's address. Its latency replaces the audited one only on success: a failed check
    // {alive false, 2000 ms, at 456} over an audited 40 ms shows dead, 40 ms, checked at 456.
    if (s.routed && check && control::EngineState::AddressOf(*node) == check->target) {
      s.node->alive = check->alive;
      if (check->alive) s.node->latency_ms = check->latency_ms;
      s.node->checked_at_ms = check->at_ms;
    }
  }
  // The totals are read once, so tunnels and both byte counts come from one reading.
  const control::Traffic::Totals traffic = state_.traffic().Read();
  s.tunnels = traffic.tunnels;
  s.bytes_up = traffic.up;
  s.bytes_down = traffic.down;
  return s;
}

}  // namespace veltrane::backend
