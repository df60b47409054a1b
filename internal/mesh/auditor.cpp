#include "internal/mesh/auditor.h"

namespace veltrane::mesh {

using Clock = std::chrono::steady_clock;

Auditor::Auditor(dial::Prober& prober, std::shared_ptr<Registry> registry, Duration interval,
                 Duration timeout, Logger logger)
    : prober_(prober),
      registry_(std::move(registry)),
      interval_(interval),
      timeout_(timeout),
      logger_(std::move(logger)),
      tick_(prober.executor()) {}

std::shared_ptr<Auditor> NewAuditor(dial::Prober& prober, std::shared_ptr<Registry> registry,
                                    Duration interval, Duration timeout, Logger logger) {
  return std::shared_ptr<Auditor>(
      new Auditor(prober, std::move(registry), interval, timeout, std::move(logger)));
}

void Auditor::Start() {
  if (started_.exchange(true)) return;
  net::co_spawn(
      prober_.executor(), [self = shared_from_this()] { return self->loop(); }, net::detached);
}

void Auditor::Stop() {
  if (stopped_.exchange(true)) return;
  // The flag is set before the wake-up is posted, so the loop either sees the flag before its next
  // wait or is woken from that wait.
  net::post(prober_.executor(), [self = shared_from_this()] { self->tick_.Notify(); });
}

net::awaitable<void> Auditor::loop() {
  const auto start = Clock::now();
  auto tick = start + interval_;
  for (;;) {
    if (stopped_) co_return;
    co_await tick_.WaitUntil(tick);
    if (stopped_) co_return;
    if (Clock::now() < tick) continue;  // woken early without a stop: wait on
    const auto taken = Clock::now();
    co_await auditAll();
    // The ticker keeps its rhythm from `start`. Ticks that fell due while an earlier one was still
    // waiting are dropped; the first one due after `taken` waits for us (at once if already due).
    const auto periods = (taken - start) / interval_ + 1;
    tick = start + periods * interval_;
  }
}

net::awaitable<void> Auditor::auditAll() {
  auto nodes = std::make_shared<std::vector<Node>>(registry_->GetAllNodes());
  if (nodes->empty()) co_return;
  std::vector<dial::ProbeAddress> targets;
  targets.reserve(nodes->size());
  for (const Node& node : *nodes) targets.push_back({node.Host, node.Port});
  bool done = false;
  Wakeup all_done(prober_.executor());
  // The callbacks run on the prober's thread, as this coroutine does, and end before it returns.
  prober_.Submit(
      std::move(targets), timeout_,
      [self = shared_from_this(), nodes](size_t i, const dial::ProbeResult& result) {
        self->auditNode((*nodes)[i], result);
      },
      [&] {
        done = true;
        all_done.Notify();
      });
  while (!done) co_await all_done.Wait();
}

void Auditor::auditNode(const Node& node, const dial::ProbeResult& result) {
  registry_->UpdateHealth(node.ID, result.elapsed_ms, result.ok);
  if (logger_) {
    logger_("[AUDIT] Node " + node.ID + " (" + result.address +
            ") - Latency: " + std::to_string(result.elapsed_ms) + "ms - " +
            (result.ok ? "OK" : "FAIL: " + result.error));
  }
}

}  // namespace veltrane::mesh
