#include "internal/common/run_both.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "internal/common/test_util.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that only the stop ends it within the test's limits.
constexpr auto kForever = 30s;

struct Side {
  Clock::duration runs;  // how long it waits before it ends
  bool throws = false;   // ends by an exception, named after the side, instead of normally
};

// One side: waits on `timer`, then ends as `side` says. `ended` is set on either way out.
net::awaitable<void> Direction(net::steady_timer& timer, Side side, const char* name, bool& ended) {
  timer.expires_after(side.runs);
  co_await timer.async_wait(use_nothrow);
  ended = true;
  if (side.throws) throw std::runtime_error(name);
}

// Each side runs to its own end whichever ends first; a fault in the first stops the second at
// once; a fault in the second stops nothing; a fault is rethrown only after both have ended, the
// first's ahead of the second's.
TEST(RunBoth, BothEndBeforeItReturnsAndFaultsComeAfter) {
  struct Case {
    const char* name;
    Side first, second;
    bool stopped;          // stop_second was called
    std::string rethrown;  // empty: none
  };
  const Case kCases[] = {
      {"first ends first", {10ms}, {150ms}, false, ""},
      {"second ends first", {150ms}, {10ms}, false, ""},
      {"first throws", {10ms, true}, {kForever}, true, "first"},
      {"second throws", {150ms}, {10ms, true}, false, "second"},
      {"both throw", {10ms, true}, {kForever, true}, true, "first"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    auto run = [&]() -> net::awaitable<bool> {
      auto ex = co_await net::this_coro::executor;
      net::steady_timer first_timer(ex), second_timer(ex);
      bool first_ended = false, second_ended = false, stopped = false;
      const auto begin = Clock::now();
      std::string rethrown;
      try {
        auto first = Direction(first_timer, c.first, "first", first_ended);
        auto second = Direction(second_timer, c.second, "second", second_ended);
        co_await RunBoth(std::move(first), std::move(second), [&] {
          stopped = true;
          second_timer.cancel();
        });
      } catch (const std::runtime_error& e) {
        rethrown = e.what();
      }
      EXPECT_TRUE(first_ended);
      EXPECT_TRUE(second_ended);
      EXPECT_EQ(stopped, c.stopped);
      EXPECT_EQ(rethrown, c.rethrown);
      const auto took = Clock::now() - begin;
      if (c.stopped) {
        EXPECT_LT(took, 5s) << "the second ran on after the first failed";
      } else {
        EXPECT_GE(took, std::max(c.first.runs, c.second.runs)) << "one side was cut short";
      }
      co_return true;
    };
    EXPECT_TRUE(test::RunTask(ioc, run()));
  }
}

}  // namespace
}  // namespace veltrane
