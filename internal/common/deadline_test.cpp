#include "internal/common/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "internal/common/test_util.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What an operation under a deadline saw.
struct Seen {
  bool ended = false;
  error_code wait;  // how its own wait ended
};

// Waits `runs`, then returns 7 or throws.
net::awaitable<int> Op(Clock::duration runs, bool throws, Seen& seen) {
  net::steady_timer timer(co_await net::this_coro::executor, runs);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  seen.wait = ec;
  seen.ended = true;
  if (throws) throw std::runtime_error("op failed");
  co_return 7;
}

net::awaitable<void> VoidOp(Clock::duration runs, bool throws, Seen& seen) {
  co_await Op(runs, throws, seen);
}

// In time: the result, without waiting for the deadline. Late: nothing, at the deadline, the
// operation's own wait cancelled and ended before the answer. A fault in time is rethrown rather
// than taken for a time-out. The same for an operation without a result.
TEST(WithDeadline, ResultOrNothingWithTheOperationCancelledAtTheDeadline) {
  struct Case {
    const char* name;
    Clock::duration runs, limit;
    bool throws;
    std::optional<int> want;  // nothing: timed out
  };
  const Case kCases[] = {
      {"in time", 10ms, 10s, false, 7},
      {"late", 30s, 100ms, false, std::nullopt},
      {"fails in time", 10ms, 10s, true, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (bool with_result : {true, false}) {
      SCOPED_TRACE(with_result ? "with a result" : "without a result");
      net::io_context ioc;
      auto run = [&]() -> net::awaitable<bool> {
        Seen seen;
        const auto begin = Clock::now();
        std::optional<int> got;
        bool failed = false;
        try {
          if (with_result) {
            auto op = Op(c.runs, c.throws, seen);
            got = co_await WithDeadline(std::move(op), begin + c.limit);
          } else {
            auto op = VoidOp(c.runs, c.throws, seen);
            const bool in_time = co_await WithDeadline(std::move(op), begin + c.limit);
            if (in_time) got = 7;
          }
        } catch (const std::runtime_error&) {
          failed = true;
        }
        const auto took = Clock::now() - begin;
        EXPECT_TRUE(seen.ended) << "returned before the operation ended";
        EXPECT_EQ(failed, c.throws);
        EXPECT_EQ(got, c.want);
        if (c.runs < c.limit) {
          EXPECT_FALSE(seen.wait);
          EXPECT_LT(took, 5s) << "waited for the deadline";
        } else {
          EXPECT_EQ(seen.wait, net::error::operation_aborted);
          EXPECT_GE(took, c.limit);
          EXPECT_LT(took, 5s) << "the operation was not cancelled";
        }
        co_return true;
      };
      EXPECT_TRUE(test::RunTask(ioc, run()));
    }
  }
}

}  // namespace
}  // namespace veltrane
