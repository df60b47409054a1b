/*
 * Runs the auditor against loopback listeners, a just-freed port, a test::BlackHole and an
 * out-of-range port, then checks the logged lines and the registry's health fields. The logger is
 * called on the prober's thread, so lines go into a vector guarded by mu_. Tests wait by polling
 * with RunUntil.
 */
#include "internal/mesh/auditor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/common/test_util.h"

namespace veltrane::mesh {
namespace {

using namespace std::chrono_literals;

class AuditorTest : public ::testing::Test {
 protected:
  Logger Log() {
    // Called from the prober's thread while the test thread reads through Lines, so both take mu_.
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers inspect it without holding mu_.
    return lines_;
  }
  // Waits until `done` holds or 20 s pass; the auditor runs on the prober's thread meanwhile.
  static bool RunUntil(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::shared_ptr<Node> MakeNode(std::string id, std::string host, int64_t port,
                                        int64_t latency = 45, bool alive = true) {
    auto n = std::make_shared<Node>();
    n->ID = std::move(id);
    n->Host = std::move(host);
    n->Port = port;
    n->Latency = latency;
    n->Alive = alive;
    return n;
  }
  // Searches a GetAllNodes snapshot by ID; a missing node fails the test and returns a default
  // Node so the checks that follow still run.
  static Node Find(const std::vector<Node>& nodes, const std::string& id) {
    for (const auto& n : nodes) {
      if (n.ID == id) return n;
    }
    ADD_FAILURE() << "no node " << id;
    return {};
  }
  // Returns the first line for id, or empty if none; the trailing " (" keeps "open" from matching
  // a longer ID that starts the same way.
  static std::string LineFor(const std::vector<std::string>& lines, const std::string& id) {
    for (const auto& l : lines) {
      if (l.starts_with("[AUDIT] Node " + id + " (")) return l;
    }
    return "";
  }

  // Declared before the prober, which may still log from its thread until it is destroyed.
  std::mutex mu_;
  std::vector<std::string> lines_;
  net::io_context ioc_;  // for the listeners only: the kernel accepts into their queues
  dial::Prober prober_;
};

TEST_F(AuditorTest, ProbesRecordHealthAndLogOneLinePerNode) {
  tcp::acceptor open4(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::acceptor open6(ioc_, tcp::endpoint(net::ip::address_v6::loopback(), 0));
  uint16_t refused_port;
  {
    // Closed at the end of the block, leaving a port that was just free, so connects to it are
    // refused.
    tcp::acceptor closed(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    refused_port = closed.local_endpoint().port();
  }
  test::BlackHole hole;

  auto reg = NewRegistry();
  reg->AddNode(MakeNode("open", "127.0.0.1", open4.local_endpoint().port(), 999, false));
  reg->AddNode(MakeNode("six", "::1", open6.local_endpoint().port()));
  reg->AddNode(MakeNode("refused", "127.0.0.1", refused_port, 45, true));
  reg->AddNode(MakeNode("silent", "127.0.0.1", hole.port(), 45, true));
  // 70000 does not fit a 16-bit port, so this probe must fail; the test checks only the FAIL and
  // the port as given.
  reg->AddNode(MakeNode("badport", "127.0.0.1", 70000, 45, true));

  // The silent probe runs to the 700 ms limit, so the first audit, starting at 300 ms, ends near
  // 1000 ms; its tick at 600 ms is then already due, so the second audit starts at once.
  auto auditor = NewAuditor(prober_, reg, 300ms, 700ms, Log());
  auditor->Start();
  // Two audits: five lines each.
  ASSERT_TRUE(RunUntil([&] { return Lines().size() >= 10; }));
  auditor->Stop();
  const auto lines = Lines();
  const auto nodes = reg->GetAllNodes();

  const std::string p4 = std::to_string(open4.local_endpoint().port());
  const std::string p6 = std::to_string(open6.local_endpoint().port());
  EXPECT_TRUE(
      LineFor(lines, "open").starts_with("[AUDIT] Node open (127.0.0.1:" + p4 + ") - Latency: "));
  EXPECT_TRUE(LineFor(lines, "open").ends_with("ms - OK"));
  EXPECT_TRUE(LineFor(lines, "six").starts_with("[AUDIT] Node six ([::1]:" + p6 + ") - Latency: "));
  EXPECT_TRUE(LineFor(lines, "six").ends_with("ms - OK"));
  EXPECT_TRUE(LineFor(lines, "refused")
                  .ends_with("ms - FAIL: dial tcp 127.0.0.1:" + std::to_string(refused_port) +
                             ": connect: connection refused"))
      << LineFor(lines, "refused");
  const std::string silent = LineFor(lines, "silent");
  EXPECT_TRUE(silent.ends_with(": i/o timeout")) << silent;
  EXPECT_NE(silent.find("FAIL: dial tcp 127.0.0.1:" + std::to_string(hole.port())),
            std::string::npos);
  // The logged time of a probe that ran into its limit is the whole limit.
  const auto at = silent.find("Latency: ") + 9;
  EXPECT_GE(std::stoi(silent.substr(at)), 700) << silent;
  EXPECT_TRUE(LineFor(lines, "badport").starts_with("[AUDIT] Node badport (127.0.0.1:70000) - "));
  EXPECT_NE(LineFor(lines, "badport").find(" - FAIL: "), std::string::npos);

  // Added dead with latency 999, it must now be alive, with no failures and a new latency, so
  // UpdateHealth overwrote all three.
  Node open = Find(nodes, "open");
  EXPECT_TRUE(open.Alive);
  EXPECT_EQ(open.Failures, 0);
  EXPECT_NE(open.Latency, 999);
  EXPECT_TRUE(Find(nodes, "six").Alive);
  for (const char* dead : {"refused", "silent", "badport"}) {
    Node n = Find(nodes, dead);
    EXPECT_FALSE(n.Alive) << dead;
    EXPECT_GE(n.Failures, 2) << dead;  // one more per audit
    EXPECT_EQ(n.Latency, 45) << dead;  // the last good latency stays
  }
}

TEST_F(AuditorTest, StopBeforeTheFirstTickMeansNoAudit) {
  auto reg = NewRegistry();
  reg->AddNode(MakeNode("n", "127.0.0.1", 1));
  auto auditor = NewAuditor(prober_, reg, 50ms, 100ms, Log());
  auditor->Start();
  // stopped_ is set long before the 50 ms tick, so the loop returns at its first check without
  // auditing.
  auditor->Stop();
  auditor->Stop();  // a second stop changes nothing
  // The loop has ended when it lets go of the auditor.
  EXPECT_TRUE(RunUntil([&] { return auditor.use_count() == 1; }));
  // Waits past the first tick and a probe's 100 ms limit, so any audit would have logged by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(reg->GetAllNodes().at(0).Failures, 0);
}

TEST_F(AuditorTest, StopEndsTheLoopAfterAudits) {
  auto reg = NewRegistry();  // empty: audits do nothing and log nothing
  auto auditor = NewAuditor(prober_, reg, 20ms, 100ms, Log());
  auditor->Start();
  // About five 20 ms ticks pass; each audit returns at once on the empty snapshot.
  std::this_thread::sleep_for(100ms);
  auditor->Stop();
  // The loop coroutine holds a shared_from_this copy, so the count falls to 1 only after it has
  // returned.
  EXPECT_TRUE(RunUntil([&] { return auditor.use_count() == 1; }));
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace veltrane::mesh
