/*
 * Unit tests for EngineState: a fresh instance is disconnected with no label and no registry, the
 * last SetConnected wins, the stored registry handle comes back unchanged, and a reader racing a
 * writer always gets a consistent pair. The process-wide instance is checked to start
 * disconnected.
 */
#include "internal/proxy/state.h"

#include <gtest/gtest.h>

#include <thread>

namespace veltrane::proxy {
namespace {

TEST(EngineState, ConnectDisconnectAndRegistry) {
  EngineState s;
  EXPECT_EQ(s.GetStatus(), std::make_pair(false, std::string()));
  EXPECT_EQ(s.GetRegistry(), nullptr);

  // The second connect replaces the first label outright; nothing from the earlier call survives.
  s.SetConnected(true, "A (h:1)");
  s.SetConnected(true, "B (h:2)");
  EXPECT_EQ(s.GetStatus(), std::make_pair(true, std::string("B (h:2)")));
  s.SetConnected(false, "");
  EXPECT_EQ(s.GetStatus(), std::make_pair(false, std::string()));

  auto reg = mesh::NewRegistry();
  s.SetRegistry(reg);
  EXPECT_EQ(s.GetRegistry(), reg);
}

TEST(EngineState, StatusIsReadAsOnePair) {
  // Each writer sets a flag and a label that belong together; a reader never sees them mixed.
  EngineState s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even iterations write (true, "on") and odd ones (false, ""), so any pair that breaks
    // connected == (node == "on") would be a torn read.
    for (int i = 0; !stop; ++i) s.SetConnected(i % 2 == 0, i % 2 == 0 ? "on" : "");
  });
  for (int i = 0; i < 20000; ++i) {
    auto [connected, node] = s.GetStatus();
    ASSERT_EQ(connected, node == "on");
  }
  stop = true;
  writer.join();
}

TEST(EngineState, GlobalStartsDisconnected) {
  EXPECT_EQ(globalState.GetStatus(), std::make_pair(false, std::string()));
}

}  // namespace
}  // namespace veltrane::proxy
