#include "internal/control/traffic.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace veltrane::control {
namespace {

TEST(Traffic, SumsEveryThreadsAdds) {
  Traffic traffic;
  constexpr int kThreads = 8;
  constexpr uint64_t kAdds = 20000;
  std::atomic<bool> stop{false};
  // A reader racing with the adds never sees a sum go down.
  std::thread reader([&] {
    Traffic::Totals last;
    while (!stop) {
      const Traffic::Totals now = traffic.Read();
      ASSERT_GE(now.up, last.up);
      ASSERT_GE(now.down, last.down);
      last = now;
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&traffic, t] {
      for (uint64_t i = 1; i <= kAdds; ++i) {
        traffic.Add(Direction::kUp, i);
        traffic.Add(Direction::kDown, static_cast<uint64_t>(t));
      }
    });
  }
  for (auto& a : adders) a.join();
  stop = true;
  reader.join();
  const Traffic::Totals t = traffic.Read();
  EXPECT_EQ(t.up, kThreads * (kAdds * (kAdds + 1) / 2));
  EXPECT_EQ(t.down, kAdds * (kThreads * (kThreads - 1) / 2));
  EXPECT_EQ(t.tunnels, 0);
}

TEST(Traffic, TunnelsCloseOnAnotherThreadThanTheyOpened) {
  Traffic traffic;
  std::vector<std::unique_ptr<OpenTunnel>> open;
  std::thread([&] {
    for (int i = 0; i < 5; ++i) open.push_back(std::make_unique<OpenTunnel>(&traffic));
  }).join();
  EXPECT_EQ(traffic.Read().tunnels, 5);
  std::thread([&] { open.resize(2); }).join();
  EXPECT_EQ(traffic.Read().tunnels, 2);
  open.clear();
  EXPECT_EQ(traffic.Read(), Traffic::Totals{});
  OpenTunnel nowhere(nullptr);  // counts in no instance
}

// A thread remembers its counters per instance: one that adds to two, in turns, keeps them apart,
// and a new instance where an old one was starts from nothing.
TEST(Traffic, InstancesOnOneThreadStayApart) {
  Traffic a;
  auto b = std::make_unique<Traffic>();
  for (int i = 0; i < 3; ++i) {
    a.Add(Direction::kUp, 1);
    b->Add(Direction::kDown, 10);
  }
  EXPECT_EQ(a.Read(), (Traffic::Totals{0, 3, 0}));
  EXPECT_EQ(b->Read(), (Traffic::Totals{0, 0, 30}));
  b.reset();
  b = std::make_unique<Traffic>();
  b->Add(Direction::kUp, 7);
  EXPECT_EQ(b->Read(), (Traffic::Totals{0, 7, 0}));
  EXPECT_EQ(a.Read(), (Traffic::Totals{0, 3, 0}));
}

}  // namespace
}  // namespace veltrane::control
