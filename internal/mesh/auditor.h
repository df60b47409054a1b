// The health auditor: at a fixed interval it opens a TCP connection to every node, records how
// long the connect took and whether it opened (Registry::UpdateHealth), and logs one line per node.
// The probes run on a Prober, off the loops that serve clients, a bounded number at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/common/wakeup.h"
#include "internal/dial/prober.h"
#include "internal/mesh/registry.h"

namespace veltrane::mesh {

using Duration = std::chrono::steady_clock::duration;

// Created by NewAuditor, run by Start, ended by Stop. Constant after construction except for the
// stop state. The loop and the probes run on the prober's thread; Start and Stop may be called
// from any thread.
class Auditor : public std::enable_shared_from_this<Auditor> {
 public:
  // Starts the loop in the background and returns at once. The first audit comes one full
  // interval later. Only the first call has an effect.
  void Start();

  // Fires the stop signal and returns without waiting: the loop ends at its next wait; an audit
  // under way finishes first and still records its results. Only the first call has an effect.
  void Stop();

 private:
  friend std::shared_ptr<Auditor> NewAuditor(dial::Prober&, std::shared_ptr<Registry>, Duration,
                                             Duration, Logger);
  Auditor(dial::Prober& prober, std::shared_ptr<Registry> registry, Duration interval,
          Duration timeout, Logger logger);

  // Audits at every tick of a ticker with period interval_ until stopped. An audit may outlast a
  // period: the next audit waits for it to end, and ticks that fell due meanwhile count as one,
  // so a late audit is followed by at most one immediate one.
  net::awaitable<void> loop();
  // Probes every node of a registry snapshot through the prober (its bound on probes at once
  // applies); returns when all have ended.
  net::awaitable<void> auditAll();
  // Records and logs the outcome of one node's probe (resolution and connect within timeout_).
  void auditNode(const Node& node, const dial::ProbeResult& result);

  dial::Prober& prober_;
  const std::shared_ptr<Registry> registry_;
  const Duration interval_;
  const Duration timeout_;
  const Logger logger_;
  Wakeup tick_;  // The next tick, or Stop. Used on the prober's thread only.
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};  // the stop signal
};

// An auditor of `registry` that probes every `interval` through `prober` (which must outlive it),
// each probe limited to `timeout` from its own start, logging through `logger` (empty: no lines).
std::shared_ptr<Auditor> NewAuditor(dial::Prober& prober, std::shared_ptr<Registry> registry,
                                    Duration interval, Duration timeout, Logger logger);

}  // namespace veltrane::mesh
