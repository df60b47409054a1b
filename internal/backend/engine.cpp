#include "internal/backend/engine.h"

#include <boost/beast/core/string.hpp>

#include "internal/backend/checks.h"
#include "internal/control/connect.h"
#include "internal/dial/socket.h"

namespace veltrane::backend {

using Clock = std::chrono::steady_clock;

namespace {

int64_t MillisSince(Clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

}  // namespace

net::awaitable<std::vector<webui::Backend::Health>> EngineBackend::Audit(
    std::vector<ServerEntry> targets) {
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
  const auto begin = Clock::now();
  upstream::Credentials credentials{login.user, login.pass};
  backend::Verdict v = co_await CheckProxy(prober_, target.host, target.port, type, kCheckLimit,
                                           std::move(credentials));
  if (v.alive) {
    MutexLock lock(mu_);
    last_ = Checked{std::move(target), std::move(type), std::move(login), MillisSince(begin),
                    Clock::now()};
  }
  co_return Verdict{v.alive, std::move(v.reason)};
}

void EngineBackend::Connect() {
  std::optional<Checked> last;
  {
    MutexLock lock(mu_);
    if (last_ && Clock::now() - last_->at <= kCheckMemory) last = last_;
  }
  std::shared_ptr<mesh::Registry> registry = state_.GetRegistry();
  control::ConnectChoice choice;
  if (!last) {
    choice = control::ChooseConnect(registry.get(), "");
  } else {
    const ServerEntry& t = last->target;
    const mesh::Credentials credentials{last->login.user, last->login.pass, ""};
    std::optional<mesh::Node> match;
    if (registry) {
      for (mesh::Node& n : registry->GetAllNodes()) {
        if (n.Host == t.host && n.Port == t.port && beast::iequals(n.Type, last->type) &&
            n.credentials == credentials) {
          match = std::move(n);
          break;
        }
      }
    }
    if (!match) {
      match = control::CustomNode(t.host, t.port, last->type, t.host, last->latency_ms, true);
      match->credentials = credentials;
      if (registry) registry->AddNode(std::make_shared<mesh::Node>(*match));
      Log(control::CustomNodeLine(dial::JoinHostPort(t.host, std::to_string(t.port)), true,
                                  last->latency_ms));
    }
    // Without a registry the node is stored nowhere, and its ID names nothing.
    choice = {control::NodeLabel(*match), registry ? match->ID : ""};
  }
  state_.SetConnected(true, choice.label, choice.id);
  Log(control::ConnectedLine(choice.label));
}

void EngineBackend::Disconnect() {
  state_.SetConnected(false, "");
  Log(std::string(control::kDisconnectedLine));
}

}  // namespace veltrane::backend
