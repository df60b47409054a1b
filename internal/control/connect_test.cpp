/*
 * Checks the connect labels, BestNode's choice among alive nodes, and ChooseConnect's order: the
 * named node, then the best alive node for an empty ID, then the fallback.
 */
#include "internal/control/connect.h"

#include <gtest/gtest.h>

namespace veltrane::control {
namespace {

TEST(Connect, LabelsAndBestNode) {
  mesh::Node six{"six", "::1", 1080, "SOCKS5", "Custom: ::1", 3, 0, false, 0};
  EXPECT_EQ(NodeLabel(six), "Custom: ::1 (::1:1080)");
  EXPECT_EQ(FallbackLabel(), "US-East (serveo.net)");

  auto node = [](std::string id, int64_t latency, bool alive) {
    // The ID doubles as Region, so each node's label starts with its ID; all of them share host
    // "h" and port 1.
    return mesh::Node{id, "h", 1, "", id, latency, 0, alive, 0};
  };
  EXPECT_FALSE(BestNode({}).has_value());
  EXPECT_FALSE(BestNode({node("a", 1, false)}).has_value());
  // The lowest latency among alive nodes; the first of equals.
  EXPECT_EQ(BestNode({node("a", 1, false), node("b", 50, true), node("c", 20, true),
                      node("d", 20, true), node("e", 90, true)})
                ->ID,
            "c");
}

TEST(Connect, ChoiceByIDThenBestThenFallback) {
  auto reg = mesh::NewRegistry();
  reg->AddNode(std::make_shared<mesh::Node>(
      mesh::Node{"slow", "127.0.0.1", 1, "HTTP", "Slow", 90, 0, true, 0}));
  reg->AddNode(std::make_shared<mesh::Node>(
      mesh::Node{"fast", "127.0.0.1", 2, "SOCKS5", "Fast", 10, 0, true, 0}));
  struct Case {
    const mesh::Registry* registry;
    std::string node_id;
    std::string label;
    std::string id;
  };
  // The "nope" case shows that an unknown ID does not fall through to the best node; the
  // null-registry case gives the fallback even for an ID the registry holds.
  const Case kCases[] = {
      {reg.get(), "slow", "Slow (127.0.0.1:1)", "slow"},
      {reg.get(), "", "Fast (127.0.0.1:2)", "fast"},
      {reg.get(), "nope", "US-East (serveo.net)", ""},
      {nullptr, "slow", "US-East (serveo.net)", ""},
  };
  for (const Case& c : kCases) {
    ConnectChoice choice = ChooseConnect(c.registry, c.node_id);
    EXPECT_EQ(choice.label, c.label) << c.node_id;
    EXPECT_EQ(choice.id, c.id) << c.node_id;
  }
}

}  // namespace
}  // namespace veltrane::control
