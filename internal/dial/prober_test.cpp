#include "internal/dial/prober.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "internal/common/test_util.h"

namespace veltrane::dial {
namespace {

using namespace std::chrono_literals;

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Probes of destinations that never answer: no more than the bound are open at once, and each
// probe's time-out counts from its own start, however long it waited for its turn.
TEST(Prober, BoundsProbesInFlightAndTimesEachFromItsOwnStart) {
  test::BlackHole hole;
  constexpr size_t kBound = 16;
  constexpr size_t kTargets = 3 * kBound;
  Prober prober(kBound);
  const size_t base_fds = OpenFds();
  std::mutex mu;
  std::vector<ProbeResult> results(kTargets);
  size_t most_in_flight = 0;
  size_t most_fds = 0;
  std::promise<void> done;
  const auto begin = std::chrono::steady_clock::now();
  prober.Submit(
      std::vector<ProbeAddress>(kTargets, {"127.0.0.1", hole.port()}), 300ms,
      [&](size_t i, const ProbeResult& r) {
        std::lock_guard lock(mu);
        results.at(i) = r;
      },
      [&] { done.set_value(); });
  auto finished = done.get_future();
  while (finished.wait_for(5ms) != std::future_status::ready) {
    most_in_flight = std::max(most_in_flight, prober.InFlight());
    most_fds = std::max(most_fds, OpenFds());
  }
  const auto total = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(most_in_flight, kBound);
  EXPECT_LE(most_fds, base_fds + kBound + 4);  // the directory being read, sockets closing
  EXPECT_GE(total, 900ms);                     // three waves of the time-out
  std::lock_guard lock(mu);
  for (const auto& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.ends_with("i/o timeout")) << r.error;
    EXPECT_EQ(r.address, "127.0.0.1:" + std::to_string(hole.port()));
    EXPECT_GE(r.elapsed_ms, 300);
    EXPECT_LT(r.elapsed_ms, 600) << "a probe's time counted its wait in the queue";
  }
}

// Batches from different callers share the bound, and each gets its own results and one done.
TEST(Prober, BatchesShareTheBoundAndEachEndsOnce) {
  tcp::acceptor open(test::LongLivedContext(), tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const int64_t port = open.local_endpoint().port();
  Prober prober(2);
  struct Outcome {
    std::vector<bool> ok;
    int done = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outcome> outcomes(3);
  const std::vector<std::vector<ProbeAddress>> batches = {
      {{"127.0.0.1", port}, {"127.0.0.1", 70000}, {"::1", port}},
      {},
      {{"127.0.0.1", port}, {"127.0.0.1", 0}},
  };
  for (size_t b = 0; b < batches.size(); ++b) {
    outcomes[b].ok.resize(batches[b].size());
    prober.Submit(
        batches[b], 1s,
        [&, b](size_t i, const ProbeResult& r) {
          std::lock_guard lock(mu);
          outcomes[b].ok.at(i) = r.ok;
        },
        [&, b] {
          std::lock_guard lock(mu);
          ++outcomes[b].done;
          cv.notify_all();
        });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(
      lock, 10s, [&] { return outcomes[0].done && outcomes[1].done && outcomes[2].done; }));
  lock.unlock();
  std::this_thread::sleep_for(50ms);  // a second done would have come by now
  lock.lock();
  EXPECT_EQ(outcomes[0].ok, (std::vector<bool>{true, false, false}));  // ::1 has no listener
  EXPECT_EQ(outcomes[2].ok, (std::vector<bool>{true, false}));
  for (const auto& o : outcomes) EXPECT_EQ(o.done, 1);
}

// Probes that end at once, without waiting on anything (a refused loopback port, a port out of
// range), still start one after another: a batch of tens of thousands never nests one probe's start
// inside the end of the one before it.
TEST(Prober, ProbesThatEndAtOnceDoNotNest) {
  tcp::acceptor closed(test::LongLivedContext(), tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const int64_t refused = closed.local_endpoint().port();
  closed.close();
  constexpr size_t kTargets = 30000;
  std::vector<ProbeAddress> targets;
  for (size_t i = 0; i < kTargets; ++i) targets.push_back({"127.0.0.1", i % 2 ? refused : 70000});
  Prober prober;
  std::atomic<size_t> failed{0};
  std::promise<void> done;
  prober.Submit(
      std::move(targets), 2s, [&](size_t, const ProbeResult& r) { failed += !r.ok; },
      [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(failed.load(), kTargets);
}

}  // namespace
}  // namespace veltrane::dial
