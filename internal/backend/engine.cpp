#include "internal/backend/engine.h"

#include <boost/beast/core/string.hpp>

#include "internal/backend/checks.h"
#include "internal/dial/dial.h"
#include "internal/dial/socket.h"
#include "internal/proxy/api.h"
#include "internal/proxy/state.h"

namespace veltrane::backend {

using Clock = std::chrono::steady_clock;

namespace {

int64_t MillisSince(Clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// The auditor's probe: a TCP connect within `timeout`, closed at once; the time it took.
net::awaitable<webui::Backend::Health> Probe(webui::Backend::Target target,
                                             Clock::duration timeout) {
  const auto begin = Clock::now();
  dial::DialResult dialled =
      co_await dial::Dial(dial::JoinHostPort(target.host, std::to_string(target.port)), timeout);
  const int64_t elapsed = MillisSince(begin);
  if (!dialled.ok()) co_return webui::Backend::Health{false, elapsed};
  error_code ignored;
  dialled.socket.close(ignored);
  co_return webui::Backend::Health{true, elapsed};
}

}  // namespace

net::awaitable<std::vector<webui::Backend::Health>> EngineBackend::Audit(
    std::vector<Target> targets) {
  auto ex = co_await net::this_coro::executor;
  std::vector<Health> out(targets.size());
  size_t remaining = targets.size();
  net::steady_timer all_done(ex, Clock::time_point::max());
  for (size_t i = 0; i < targets.size(); ++i) {
    net::co_spawn(ex, Probe(std::move(targets[i]), probe_timeout_),
                  [&, i](std::exception_ptr, Health h) {
                    out[i] = h;
                    if (--remaining == 0) all_done.cancel();
                  });
  }
  // The probes finish on this coroutine's strand, so `remaining` cannot change between the test
  // and the wait.
  while (remaining > 0) co_await all_done.async_wait(use_nothrow);
  co_return out;
}

net::awaitable<webui::Backend::Verdict> EngineBackend::Check(Target target, std::string type) {
  const auto begin = Clock::now();
  backend::Verdict v = co_await CheckProxy(target.host, target.port, type, kCheckLimit);
  if (v.alive) {
    std::lock_guard lock(mu_);
    last_ = Checked{std::move(target), std::move(type), MillisSince(begin), Clock::now()};
  }
  co_return Verdict{v.alive, std::move(v.reason)};
}

void EngineBackend::Connect() {
  std::optional<Checked> last;
  {
    std::lock_guard lock(mu_);
    if (last_ && Clock::now() - last_->at <= kCheckMemory) last = last_;
  }
  std::shared_ptr<mesh::Registry> registry = proxy::globalState.GetRegistry();
  proxy::ConnectChoice choice;
  if (!last) {
    choice = proxy::ChooseConnect(registry.get(), "");
  } else {
    const Target& t = last->target;
    std::optional<mesh::Node> match;
    if (registry) {
      for (mesh::Node& n : registry->GetAllNodes()) {
        if (n.Host == t.host && n.Port == t.port && beast::iequals(n.Type, last->type)) {
          match = std::move(n);
          break;
        }
      }
    }
    if (!match) {
      match = proxy::CustomNode(t.host, t.port, last->type, t.host, last->latency_ms, true);
      if (registry) registry->AddNode(std::make_shared<mesh::Node>(*match));
      Log(proxy::CustomNodeLine(dial::JoinHostPort(t.host, std::to_string(t.port)), true,
                                last->latency_ms));
    }
    // Without a registry the node is stored nowhere, and its ID names nothing.
    choice = {proxy::NodeLabel(*match), registry ? match->ID : ""};
  }
  proxy::globalState.SetConnected(true, choice.label, choice.id);
  Log(proxy::ConnectedLine(choice.label));
}

void EngineBackend::Disconnect() {
  proxy::globalState.SetConnected(false, "");
  Log(std::string(proxy::kDisconnectedLine));
}

}  // namespace veltrane::backend
