#include "internal/common/wakeup.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/common/test_util.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A timed wait ends at its time without a Notify, and ends early at one; an untimed wait after a
// timed one waits for its Notify, not for the time the timed one had.
TEST(Wakeup, WaitsEndAtNotifyOrAtTheirTime) {
  net::io_context ioc;
  auto run = [&]() -> net::awaitable<bool> {
    auto ex = co_await net::this_coro::executor;
    Wakeup wake(ex);
    net::steady_timer notifier(ex);
    auto notify_after = [&](Clock::duration d) {
      notifier.expires_after(d);
      notifier.async_wait([&](error_code ec) {
        if (!ec) wake.Notify();
      });
    };

    auto begin = Clock::now();
    co_await wake.WaitUntil(begin + 50ms);
    EXPECT_GE(Clock::now() - begin, 50ms) << "the timed wait ended before its time";

    begin = Clock::now();
    notify_after(150ms);
    co_await wake.Wait();
    EXPECT_GE(Clock::now() - begin, 150ms) << "the untimed wait kept the earlier time";

    begin = Clock::now();
    notify_after(20ms);
    co_await wake.WaitUntil(begin + 10s);
    EXPECT_LT(Clock::now() - begin, 5s) << "Notify did not end the timed wait";
    co_return true;
  };
  EXPECT_TRUE(test::RunTask(ioc, run()));
}

}  // namespace
}  // namespace veltrane
