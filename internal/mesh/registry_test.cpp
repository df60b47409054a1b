/*
 * Tests the registry and NodeJSON. They check the JSON's field order and escaping, and how health
 * updates change Alive, Latency, Failures and CheckedAt. They also check that AddNode stores the
 * caller's own record and replaces by ID, and that concurrent updates, additions and reads keep
 * the table whole.
 */
#include "internal/mesh/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace veltrane::mesh {
namespace {

// A node with a fixed host and port, so tests differ only in ID and health.
std::shared_ptr<Node> MakeNode(std::string id, int64_t latency = 0, bool alive = false) {
  auto n = std::make_shared<Node>();
  n->ID = std::move(id);
  n->Host = "127.0.0.1";
  n->Port = 9;
  n->Latency = latency;
  n->Alive = alive;
  return n;
}

TEST(NodeJSON, AllFieldsInFieldOrder) {
  Node n{"id<1>", "::1", 8080, "SOCKS5", "A & B", 30, 0.5, true, 2};
  EXPECT_EQ(
      NodeJSON(n),
      R"({"ID":"id\u003c1\u003e","Host":"::1","Port":8080,"Type":"SOCKS5","Region":"A \u0026 B",)"
      R"("Latency":30,"Loss":0.5,"Alive":true,"Failures":2})");
  EXPECT_EQ(
      NodeJSON(Node{}),
      R"({"ID":"","Host":"","Port":0,"Type":"","Region":"","Latency":0,"Loss":0,"Alive":false,"Failures":0})");
  Node tiny;
  tiny.Loss = 1e-7;
  EXPECT_NE(NodeJSON(tiny).find(R"("Loss":1e-7,)"), std::string::npos);
}

TEST(Registry, HealthUpdates) {
  auto reg = NewRegistry();
  reg->AddNode(MakeNode("a", 45, true));
  // A copy taken now must still show Latency 45 after the updates below.
  const auto before = reg->GetAllNodes();

  reg->UpdateHealth("a", 30, true);
  auto n = reg->GetAllNodes().at(0);
  EXPECT_TRUE(n.Alive);
  EXPECT_EQ(n.Latency, 30);
  EXPECT_EQ(n.Failures, 0);

  // A dead node keeps the latency of its last successful probe.
  reg->UpdateHealth("a", 2000, false);
  reg->UpdateHealth("a", 2000, false);
  n = reg->GetAllNodes().at(0);
  EXPECT_FALSE(n.Alive);
  EXPECT_EQ(n.Latency, 30);
  EXPECT_EQ(n.Failures, 2);

  reg->UpdateHealth("a", 7, true);
  n = reg->GetAllNodes().at(0);
  EXPECT_EQ(n.Latency, 7);
  EXPECT_EQ(n.Failures, 0);

  // Copies taken earlier do not change; unknown IDs are ignored.
  EXPECT_EQ(before.at(0).Latency, 45);
  reg->UpdateHealth("missing", 1, true);
  EXPECT_EQ(reg->GetAllNodes().size(), 1u);
}

TEST(Registry, CopyNodeHoldsTheHealthAndWhenItWasChecked) {
  auto reg = NewRegistry();
  reg->AddNode(MakeNode("a", 45, true));
  EXPECT_EQ(reg->CopyNode("missing"), std::nullopt);
  ASSERT_TRUE(reg->CopyNode("a").has_value());
  // CheckedAt stays 0 until the first UpdateHealth.
  EXPECT_EQ(reg->CopyNode("a")->CheckedAt, 0);  // never probed

  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = ms();
  reg->UpdateHealth("a", 2000, false);
  const std::optional<Node> n = reg->CopyNode("a");
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->Alive);
  EXPECT_EQ(n->Failures, 1);
  // The stamp must fall between the time read before the update and the time read after the copy.
  EXPECT_GE(n->CheckedAt, before);
  EXPECT_LE(n->CheckedAt, ms());
  EXPECT_EQ(*n, reg->GetAllNodes().at(0));
}

TEST(Registry, AddNodeStoresTheRecordAndReplacesById) {
  auto reg = NewRegistry();
  EXPECT_TRUE(reg->GetAllNodes().empty());
  auto [none, found] = reg->GetNode("x");
  EXPECT_FALSE(found);
  EXPECT_EQ(none, nullptr);

  auto first = MakeNode("x");
  first->Region = "first";
  reg->AddNode(first);
  auto [live, ok] = reg->GetNode("x");
  ASSERT_TRUE(ok);
  // The same pointer shows that AddNode keeps the caller's shared record, so updates are visible
  // through `first`.
  EXPECT_EQ(live.get(), first.get());  // the caller's record itself, not a copy
  reg->UpdateHealth("x", 5, true);
  EXPECT_TRUE(first->Alive);

  auto second = MakeNode("x");
  second->Region = "second";
  reg->AddNode(second);
  ASSERT_EQ(reg->GetAllNodes().size(), 1u);
  EXPECT_EQ(reg->GetNode("x").first->Region, "second");
  // The displaced record stays valid and no longer receives updates.
  reg->UpdateHealth("x", 2000, false);
  // After the replacement, updates reach `second` only. `first` keeps Failures 0 from its earlier
  // success.
  EXPECT_EQ(first->Failures, 0);
  EXPECT_EQ(second->Failures, 1);

  // A copy changed by its holder leaves the registry alone.
  auto copies = reg->GetAllNodes();
  copies[0].Region = "changed";
  EXPECT_EQ(reg->GetNode("x").first->Region, "second");
}

TEST(Registry, ConcurrentWritersAndReaders) {
  auto reg = NewRegistry();
  for (int i = 0; i < 8; ++i) reg->AddNode(MakeNode("n" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each run 2000 rounds. Each round makes one health update, every hundredth round
    // re-adds the thread's own extra node, and each round copies the whole table, which must never
    // hold fewer than the 8 starting nodes.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) {
        reg->UpdateHealth("n" + std::to_string(k % 8), k, (k + t) % 2 == 0);
        if (k % 100 == 0) reg->AddNode(MakeNode("extra" + std::to_string(t)));
        auto all = reg->GetAllNodes();
        ASSERT_GE(all.size(), 8u);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 starting nodes plus one extra per thread. Re-adding the same ID replaces rather than grows,
  // giving 12.
  EXPECT_EQ(reg->GetAllNodes().size(), 12u);
}

}  // namespace
}  // namespace veltrane::mesh
