#include "internal/mesh/auditor.h"

#include <string>

#include "internal/dial/dial.h"
#include "internal/dial/socket.h"

namespace veltrane::mesh {

using Clock = std::chrono::steady_clock;

Auditor::Auditor(net::any_io_executor ex, std::shared_ptr<Registry> registry, Duration interval,
                 Duration timeout, Logger logger)
    : registry_(std::move(registry)),
      interval_(interval),
      timeout_(timeout),
      logger_(std::move(logger)),
      strand_(net::make_strand(ex)),
      ticker_(strand_) {}

std::shared_ptr<Auditor> NewAuditor(net::any_io_executor ex, std::shared_ptr<Registry> registry,
                                    Duration interval, Duration timeout, Logger logger) {
  return std::shared_ptr<Auditor>(
      new Auditor(std::move(ex), std::move(registry), interval, timeout, std::move(logger)));
}

void Auditor::Start() {
  if (started_.exchange(true)) return;
  net::co_spawn(
      strand_, [self = shared_from_this()] { return self->loop(); }, net::detached);
}

void Auditor::Stop() {
  if (stopped_.exchange(true)) return;
  // The flag is set before the cancel is posted, so the loop either sees the flag before its next
  // wait or has that wait cancelled.
  net::post(strand_, [self = shared_from_this()] { self->ticker_.cancel(); });
}

net::awaitable<void> Auditor::loop() {
  const auto start = Clock::now();
  auto tick = start + interval_;
  for (;;) {
    if (stopped_) co_return;
    ticker_.expires_at(tick);
    co_await ticker_.async_wait(use_nothrow);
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
  std::vector<Node> nodes = registry_->GetAllNodes();
  if (nodes.empty()) co_return;
  size_t remaining = nodes.size();
  net::steady_timer all_done(strand_, Clock::time_point::max());
  for (Node& node : nodes) {
    net::co_spawn(strand_, auditNode(std::move(node)), [&](std::exception_ptr) {
      if (--remaining == 0) all_done.cancel();
    });
  }
  // The probes finish on this strand, so `remaining` cannot change between the test and the wait.
  while (remaining > 0) co_await all_done.async_wait(use_nothrow);
}

net::awaitable<void> Auditor::auditNode(Node node) {
  const std::string address = dial::JoinHostPort(node.Host, std::to_string(node.Port));
  const auto begin = Clock::now();
  dial::DialResult dialled = co_await dial::Dial(address, timeout_);
  const int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  const bool opened = dialled.ok();
  if (opened) {
    error_code ignored;
    dialled.socket.close(ignored);
  }
  registry_->UpdateHealth(node.ID, elapsed_ms, opened);
  if (logger_) {
    logger_("[AUDIT] Node " + node.ID + " (" + address + ") - Latency: " +
            std::to_string(elapsed_ms) + "ms - " + (opened ? "OK" : "FAIL: " + dialled.error));
  }
}

}  // namespace veltrane::mesh
