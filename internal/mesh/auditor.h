// The health auditor: at a fixed interval it opens a TCP connection to every node, records how
// long the connect took and whether it opened (Registry::UpdateHealth), and logs one line per node.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/mesh/registry.h"

namespace veltrane::mesh {

using Duration = std::chrono::steady_clock::duration;

// Created by NewAuditor, run by Start, ended by Stop. Constant after construction except for the
// stop state. The loop and the probes run on a strand of the executor given to NewAuditor; Start
// and Stop may be called from any thread.
class Auditor : public std::enable_shared_from_this<Auditor> {
 public:
  // Starts the loop in the background and returns at once. The first audit comes one full
  // interval later. Only the first call has an effect.
  void Start();

  // Fires the stop signal and returns without waiting: the loop ends at its next wait; an audit
  // under way finishes first and still records its results. Only the first call has an effect.
  void Stop();

 private:
  friend std::shared_ptr<Auditor> NewAuditor(net::any_io_executor, std::shared_ptr<Registry>,
                                             Duration, Duration, Logger);
  Auditor(net::any_io_executor ex, std::shared_ptr<Registry> registry, Duration interval,
          Duration timeout, Logger logger);

  // Audits at every tick of a ticker with period interval_ until stopped. A tick that comes while
  // an audit runs waits (at most one), so a late audit is followed by at most one immediate one.
  net::awaitable<void> loop();
  // Probes every node of a registry snapshot at the same time; returns when all have ended.
  net::awaitable<void> auditAll();
  // Connects to `node` (resolution included, within timeout_), records and logs the result.
  net::awaitable<void> auditNode(Node node);

  const std::shared_ptr<Registry> registry_;
  const Duration interval_;
  const Duration timeout_;
  const Logger logger_;
  const net::strand<net::any_io_executor> strand_;
  net::steady_timer ticker_;  // Used on strand_ only.
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};  // the stop signal
};

// An auditor of `registry` that probes every `interval`, each probe limited to `timeout`, logging
// through `logger` (empty: no lines). Its tasks run on `ex`.
std::shared_ptr<Auditor> NewAuditor(net::any_io_executor ex, std::shared_ptr<Registry> registry,
                                    Duration interval, Duration timeout, Logger logger);

}  // namespace veltrane::mesh
