#include "internal/backend/engine.h"

#include <gtest/gtest.h>

#include "internal/common/test_util.h"
#include "internal/control/connect.h"

namespace veltrane::backend {
namespace {

using namespace std::chrono_literals;

// A SOCKS5 server on loopback that accepts "no authentication", for as many checks as come.
class Socks5Server {
 public:
  explicit Socks5Server(net::io_context& ioc)
      : acceptor_(std::make_shared<tcp::acceptor>(
            ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0))) {
    net::co_spawn(ioc, Serve(acceptor_), net::detached);
  }
  ~Socks5Server() { acceptor_->close(); }
  uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  static net::awaitable<void> Serve(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, s] = co_await acceptor->async_accept(use_nothrow);
      if (ec) co_return;
      std::array<char, 3> greeting;
      auto [rec, n] = co_await net::async_read(s, net::buffer(greeting), use_nothrow);
      co_await net::async_write(s, net::buffer("\x05\x00", 2), use_nothrow);
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

class EngineBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = mesh::NewRegistry();
    state_.SetRegistry(registry_);
  }

  void AddNode(std::string id, std::string host, int64_t port, std::string type, bool alive,
               int64_t latency) {
    auto n = std::make_shared<mesh::Node>();
    n->ID = std::move(id);
    n->Host = std::move(host);
    n->Port = port;
    n->Type = std::move(type);
    n->Region = "Region " + n->ID;
    n->Alive = alive;
    n->Latency = latency;
    registry_->AddNode(n);
  }

  // Outlives the tests: a name lookup may finish after its test has ended.
  net::io_context& ioc_ = test::LongLivedContext();
  std::shared_ptr<mesh::Registry> registry_;
  std::vector<std::string> lines_;
  control::EngineState state_;
  dial::Prober prober_;
  EngineBackend backend_{state_, prober_, 2s,
                         [this](std::string_view l) { lines_.emplace_back(l); }};
};

TEST_F(EngineBackendTest, ConnectGoesToTheServerCheckedLastRegisteringItOnce) {
  Socks5Server upstream(ioc_);
  auto check = [&] {
    return test::RunTask(ioc_, backend_.Check({"127.0.0.1", upstream.port()}, "SOCKS5"));
  };
  ASSERT_TRUE(check().alive);
  backend_.Connect();
  auto [connected, label] = state_.GetStatus();
  EXPECT_TRUE(connected);
  const std::string expected =
      "Custom: 127.0.0.1 (127.0.0.1:" + std::to_string(upstream.port()) + ")";
  EXPECT_EQ(label, expected);
  ASSERT_EQ(registry_->GetAllNodes().size(), 1u);
  const mesh::Node node = registry_->GetAllNodes()[0];
  EXPECT_TRUE(node.ID.starts_with("custom-"));
  EXPECT_EQ(node.Type, "SOCKS5");
  EXPECT_TRUE(node.Alive);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].starts_with("[API] Custom proxy registered: 127.0.0.1:")) << lines_[0];
  EXPECT_EQ(lines_[1], control::ConnectedLine(expected));

  // Checked again and connected again: the same node, not a second one.
  ASSERT_TRUE(check().alive);
  backend_.Connect();
  EXPECT_EQ(registry_->GetAllNodes().size(), 1u);
  EXPECT_EQ(state_.GetStatus().second, expected);

  backend_.Disconnect();
  EXPECT_EQ(state_.GetStatus(), std::make_pair(false, std::string()));
  EXPECT_EQ(lines_.back(), control::kDisconnectedLine);
}

TEST_F(EngineBackendTest, ACheckedServerThatIsANodeConnectsToThatNode) {
  Socks5Server upstream(ioc_);
  AddNode("n1", "127.0.0.1", upstream.port(), "socks5", false, 0);
  ASSERT_TRUE(test::RunTask(ioc_, backend_.Check({"127.0.0.1", upstream.port()}, "SOCKS5")).alive);
  backend_.Connect();
  EXPECT_EQ(state_.GetStatus().second,
            "Region n1 (127.0.0.1:" + std::to_string(upstream.port()) + ")");
  EXPECT_EQ(registry_->GetAllNodes().size(), 1u);
}

TEST_F(EngineBackendTest, WithoutASuccessfulCheckConnectTakesTheBestAliveNode) {
  AddNode("slow", "10.0.0.1", 1080, "SOCKS5", true, 90);
  AddNode("fast", "10.0.0.2", 1080, "SOCKS5", true, 20);
  AddNode("dead", "10.0.0.3", 1080, "SOCKS5", false, 1);
  uint16_t closed;
  {
    tcp::acceptor a(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  // A failed check is not remembered.
  EXPECT_FALSE(test::RunTask(ioc_, backend_.Check({"127.0.0.1", closed}, "SOCKS4")).alive);
  backend_.Connect();
  EXPECT_EQ(state_.GetStatus().second, "Region fast (10.0.0.2:1080)");
  EXPECT_EQ(registry_->GetAllNodes().size(), 3u);
}

TEST_F(EngineBackendTest, AuditAnswersEveryTargetInOrder) {
  Socks5Server up(ioc_);
  uint16_t closed;
  {
    tcp::acceptor a(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  std::vector<webui::Backend::ServerEntry> targets = {
      {"127.0.0.1", closed}, {"127.0.0.1", up.port()}, {"no-such-host.invalid", 80}};
  auto health = test::RunTask(ioc_, backend_.Audit(targets));
  ASSERT_EQ(health.size(), 3u);
  EXPECT_FALSE(health[0].alive);
  EXPECT_TRUE(health[1].alive);
  EXPECT_FALSE(health[2].alive);
  EXPECT_GE(health[1].latency_ms, 0);
}

// Audits from the dashboard take their turn in the prober the auditor uses: with its one slot
// held by another caller's probe, an audit waits for that probe to end instead of probing beside
// it.
TEST_F(EngineBackendTest, AuditsShareTheProbersBound) {
  test::BlackHole hole;
  std::atomic<bool> other_done{false};
  dial::Prober prober(1);
  EngineBackend backend(state_, prober, 2s, {});
  prober.Submit({{"127.0.0.1", hole.port()}}, 300ms, {}, [&] { other_done = true; });
  Socks5Server up(ioc_);
  auto health = test::RunTask(ioc_, backend.Audit({{"127.0.0.1", up.port()}}));
  ASSERT_EQ(health.size(), 1u);
  EXPECT_TRUE(health[0].alive);
  EXPECT_TRUE(other_done);
}

}  // namespace
}  // namespace veltrane::backend
