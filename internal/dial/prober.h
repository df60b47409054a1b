// Connection probes to many destinations, on a thread of their own and with a bound on how many
// are open at once, so a batch of any size neither stalls a loop that serves clients nor holds
// more descriptors than the bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/net.h"
#include "internal/dial/dial.h"

namespace veltrane::dial {

// One destination to probe. The port is taken as given: one outside 0..65535 fails its probe.
struct ProbeAddress {
  std::string host;
  int64_t port = 0;
};

struct ProbeResult {
  std::string address;     // "host:port" as dialled (JoinHostPort)
  int64_t elapsed_ms = 0;  // from the probe's own start (not from when it was queued) to its end
  bool ok = false;         // the connection opened (it is closed again at once)
  std::string error;       // Dial's error text when !ok
};

// Runs TCP connect probes (Dial: resolution and connect within one time-out) on an io_context and
// a thread of its own. At most `max_in_flight` probes are under way at once, counted over every
// batch and every Open; the rest wait their turn in the order submitted, and a probe's time-out
// starts when it starts. Submit, ProbeAll and Open may be called from any thread; the callbacks
// run on the prober's thread, one at a time, and must not block.
class Prober {
 public:
  static constexpr size_t kDefaultMaxInFlight = 256;

  explicit Prober(size_t max_in_flight = kDefaultMaxInFlight);
  // Stops the thread and drops batches still under way without calling their callbacks. Must not
  // run on the prober's thread, nor while a probe of a name is resolving (a lookup finishes on its
  // own and posts its answer back here): the engine's prober lives as long as the process.
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  using OnResult = std::function<void(size_t index, const ProbeResult& result)>;
  using OnDone = std::function<void()>;

  // Probes every target, each within `timeout`. `on_result` (may be empty) gets each target's
  // index and result as it ends; `on_done` (may be empty) is called once after the last one, or
  // soon after the call for an empty batch.
  void Submit(std::vector<ProbeAddress> targets, Duration timeout, OnResult on_result,
              OnDone on_done);

  // Probes every target as Submit does and resumes the calling coroutine, on its own executor,
  // with the results in the targets' order once the last has ended. For coroutines on other
  // threads, on a strand or a single-threaded executor; one waiting when the prober is destroyed
  // is never resumed.
  net::awaitable<std::vector<ProbeResult>> ProbeAll(std::vector<ProbeAddress> targets,
                                                    Duration timeout);

  // Connects to `target` as one probe (it waits its turn like the others) and hands the open
  // connection over, on the calling coroutine's executor, instead of closing it. Unlike a batch's
  // probe, `timeout` counts from the call, the wait for a turn included: when it expires first,
  // the result is Dial's time-out and a connection that opens later is closed. For coroutines on
  // other threads, as ProbeAll.
  net::awaitable<DialResult> Open(ProbeAddress target, Duration timeout);

  // The prober's executor: one thread, which runs the probes and their callbacks.
  net::any_io_executor executor() { return ioc_.get_executor(); }

  // Probes under way right now. Any thread.
  size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  struct Batch;
  // Queues `batch` and starts what the bound allows. Any thread.
  void Enqueue(std::shared_ptr<Batch> batch);
  // Starts queued probes while fewer than the bound are under way. On the prober's thread.
  void StartQueued();
  net::awaitable<void> ProbeOne(std::shared_ptr<Batch> batch, size_t index);

  const size_t max_in_flight_;
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  // Used on the prober's thread only: batches with targets not yet started, oldest first.
  std::deque<std::shared_ptr<Batch>> queue_;
  std::atomic<size_t> in_flight_{0};  // written on the prober's thread only
  std::thread thread_;
};

}  // namespace veltrane::dial
