#include "internal/common/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrane {
namespace {

// The pauses double from the first up to the most, and a success starts them over; a most that
// is not a power-of-two multiple of the first is reached, not passed.
TEST(AcceptBackoff, DoublesUpToTheMostAndResetStartsOver) {
  using ms = std::chrono::milliseconds;
  struct Case {
    ms first, most;
    std::vector<long> want;  // milliseconds, then a Reset, then one more
  };
  const Case kCases[] = {
      {ms(50), ms(1000), {50, 100, 200, 400, 800, 1000, 1000}},
      {ms(5), ms(1000), {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}},
  };
  net::io_context ioc;
  for (const Case& c : kCases) {
    AcceptBackoff backoff(ioc.get_executor(), c.first, c.most);
    std::vector<long> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(backoff.Next().count());
    EXPECT_EQ(got, c.want) << c.first.count();
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), c.first);
  }
}

}  // namespace
}  // namespace veltrane
