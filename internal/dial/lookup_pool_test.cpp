#include "internal/dial/lookup_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace veltrane::dial {
namespace {

using namespace std::chrono_literals;

// Two slow lookups and a fast one queued together while two threads sit idle: the fast one must
// get a thread of its own at once, not wait behind the slow ones. Each round starts from idle
// threads again, since the fault lay in how idle threads were counted.
TEST(LookupPool, FastJobIsNotHeldBehindSlowOnes) {
  LookupPool pool(8, 10s);
  for (int round = 0; round < 20; ++round) {
    // Two threads that have finished their jobs and wait for more.
    std::latch warmed(2);
    pool.Submit([&] { warmed.count_down(); });
    pool.Submit([&] { warmed.count_down(); });
    warmed.wait();
    std::this_thread::sleep_for(5ms);  // let both get back to waiting

    std::promise<void> release;
    std::shared_future<void> slow_may_end = release.get_future().share();
    std::promise<void> fast_done;
    pool.Submit([slow_may_end] { slow_may_end.wait(); });
    pool.Submit([slow_may_end] { slow_may_end.wait(); });
    pool.Submit([&] { fast_done.set_value(); });
    const bool fast_ran = fast_done.get_future().wait_for(5s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(fast_ran) << "round " << round;
  }
}

// At the thread limit jobs queue and run as threads come free; every job runs exactly once.
TEST(LookupPool, JobsBeyondTheLimitWaitForAThread) {
  std::atomic<int> ran{0};
  {
    LookupPool pool(2, 10s);
    std::promise<void> release;
    std::shared_future<void> may_end = release.get_future().share();
    for (int i = 0; i < 2; ++i) {
      pool.Submit([may_end, &ran] {
        may_end.wait();
        ++ran;
      });
    }
    for (int i = 0; i < 10; ++i) pool.Submit([&ran] { ++ran; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0);  // both threads are held: nothing else has run
    release.set_value();
  }  // the destructor runs what is queued and waits for the threads
  EXPECT_EQ(ran.load(), 12);
}

}  // namespace
}  // namespace veltrane::dial
