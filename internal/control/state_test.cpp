#include "internal/control/state.h"

#include <gtest/gtest.h>

#include <thread>

namespace veltrane::control {
namespace {

TEST(EngineState, ConnectDisconnectAndRegistry) {
  EngineState s;
  EXPECT_EQ(s.GetStatus(), std::make_pair(false, std::string()));
  EXPECT_EQ(s.GetRegistry(), nullptr);

  s.SetConnected(true, "A (h:1)");
  s.SetConnected(true, "B (h:2)");
  EXPECT_EQ(s.GetStatus(), std::make_pair(true, std::string("B (h:2)")));
  s.SetConnected(false, "");
  EXPECT_EQ(s.GetStatus(), std::make_pair(false, std::string()));

  auto reg = mesh::NewRegistry();
  s.SetRegistry(reg);
  EXPECT_EQ(s.GetRegistry(), reg);
}

TEST(EngineState, ActiveNodeIsFoundByItsID) {
  EngineState s;
  auto reg = mesh::NewRegistry();
  reg->AddNode(std::make_shared<mesh::Node>(mesh::Node{.ID = "a", .Host = "h", .Port = 1}));
  // Before a registry is stored nothing can be found, even when connected.
  s.SetConnected(true, "A (h:1)", "a");
  EXPECT_TRUE(s.GetActiveNode().connected);
  EXPECT_EQ(s.GetActiveNode().node, nullptr);
  s.SetRegistry(reg);

  struct Case {
    bool connected;
    std::string id;
    std::string want;  // the found node's ID, "" for none
  };
  const Case kCases[] = {
      {true, "a", "a"},
      {true, "", ""},      // a connect that named no node
      {true, "gone", ""},  // an ID the registry does not hold
      {false, "", ""},
  };
  for (const Case& c : kCases) {
    s.SetConnected(c.connected, c.connected ? "label" : "", c.id);
    ActiveNode active = s.GetActiveNode();
    EXPECT_EQ(active.connected, c.connected) << c.id;
    EXPECT_EQ(active.node ? active.node->ID : "", c.want) << c.id;
    EXPECT_EQ(s.GetStatus().second, c.connected ? "label" : "");
  }
}

TEST(EngineState, StatusIsReadAsOnePair) {
  // Each writer sets a flag and a label that belong together; a reader never sees them mixed.
  EngineState s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) s.SetConnected(i % 2 == 0, i % 2 == 0 ? "on" : "");
  });
  for (int i = 0; i < 20000; ++i) {
    auto [connected, node] = s.GetStatus();
    ASSERT_EQ(connected, node == "on");
  }
  stop = true;
  writer.join();
}

TEST(EngineState, RouteTargetIsTheReachableActiveNode) {
  EngineState s;
  EXPECT_FALSE(s.GetActiveNode().connected);
  EXPECT_EQ(s.RouteTarget(), std::nullopt);
  auto reg = mesh::NewRegistry();
  for (const auto& [id, port] :
       {std::pair<std::string, int64_t>{"ok", 1080}, {"wide", 70000}, {"zero", 0}}) {
    auto node = std::make_shared<mesh::Node>();
    node->ID = id;
    node->Host = "h";
    node->Port = port;
    reg->AddNode(node);
  }
  s.SetRegistry(reg);
  struct Case {
    bool connected;
    std::string id;
    std::optional<NodeAddress> want;
  };
  const Case kCases[] = {
      {true, "ok", NodeAddress{"h", 1080}},
      // Connected, but no tunnel can be opened: nothing but loopback may leave.
      {true, "wide", NodeAddress{}},
      {true, "zero", NodeAddress{}},
      {true, "gone", NodeAddress{}},
      {true, "", NodeAddress{}},
      {false, "", std::nullopt},
  };
  for (const Case& c : kCases) {
    s.SetConnected(c.connected, "label", c.id);
    EXPECT_EQ(s.RouteTarget(), c.want) << c.id;
  }
}

}  // namespace
}  // namespace veltrane::control
