/*
 * Tests the engine backend against a real registry, engine state and prober, with SOCKS5 servers
 * on loopback playing the upstream. Each fixture test starts from an empty registry set into its
 * own EngineState. The backend logs into lines_, so tests can read its lines back. Checks and
 * audits run on a long-lived io_context through test::RunTask; Connect, Nodes and GetState are
 * then called directly, and their effects are read from the state and the registry.
 */
#include "internal/backend/engine.h"

#include <gtest/gtest.h>

#include "internal/common/test_util.h"
#include "internal/control/connect.h"
#include "internal/upstream/handshake.h"
#include "internal/webui/state_stream.h"

namespace veltrane::backend {
namespace {

using namespace std::chrono_literals;

// A SOCKS5 server on loopback, for as many checks as come: it accepts "no authentication", or,
// given a login, only that user name and password.
class Socks5Server {
 public:
  // The acceptor is shared with the serving coroutine, so it stays valid for that coroutine after
  // this object is gone.
  explicit Socks5Server(net::io_context& ioc, std::optional<upstream::Credentials> login = {})
      : acceptor_(std::make_shared<tcp::acceptor>(
            ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0))) {
    net::co_spawn(ioc, Serve(acceptor_, std::move(login)), net::detached);
  }
  // Closing fails the pending async_accept, which ends Serve's loop; connections already accepted
  // keep their own coroutines.
  ~Socks5Server() { acceptor_->close(); }
  uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  // `n` bytes, or fewer when the peer stops sending.
  static net::awaitable<std::string> Read(tcp::socket& s, size_t n) {
    // A short read is resized to what arrived, so callers test the length instead of the error
    // code.
    std::string out(n, '\0');
    auto [ec, got] = co_await net::async_read(s, net::buffer(out), use_nothrow);
    out.resize(got);
    co_return out;
  }
  static net::awaitable<void> Serve(std::shared_ptr<tcp::acceptor> acceptor,
                                    std::optional<upstream::Credentials> login) {
    for (;;) {
      auto [ec, s] = co_await acceptor->async_accept(use_nothrow);
      if (ec) co_return;
      // Each connection gets its own coroutine, so checks that overlap are all answered.
      co_spawn(acceptor->get_executor(), Answer(std::move(s), login), net::detached);
    }
  }
  static net::awaitable<void> Answer(tcp::socket s, std::optional<upstream::Credentials> login) {
    // Reads the version and method count, then that many method bytes; the version byte is not
    // checked. A greeting 05 02 00 02 yields the methods 00 02.
    const std::string head = co_await Read(s, 2);
    if (head.size() < 2) co_return;
    const std::string methods = co_await Read(s, static_cast<uint8_t>(head[1]));
    // Without a login every greeting is answered with "no authentication", whatever methods it
    // offered.
    if (!login) {
      co_await net::async_write(s, net::buffer("\x05\x00", 2), use_nothrow);
      co_return;
    }
    // A client that does not offer user/password (0x02) gets 05 FF, which the check reports as
    // wanting authentication.
    if (methods.find('\x02') == std::string::npos) {
      co_await net::async_write(s, net::buffer("\x05\xff", 2), use_nothrow);
      co_return;
    }
    co_await net::async_write(s, net::buffer("\x05\x02", 2), use_nothrow);
    // Sub-negotiation: the version and user length in one read, then the user, then one length
    // byte and the password. Each length is a single byte, so each value is at most 255 bytes.
    const std::string user_length = co_await Read(s, 2);
    if (user_length.size() < 2) co_return;
    const std::string user = co_await Read(s, static_cast<uint8_t>(user_length[1]));
    const std::string pass_length = co_await Read(s, 1);
    if (pass_length.empty()) co_return;
    const std::string pass = co_await Read(s, static_cast<uint8_t>(pass_length[0]));
    // Both must match exactly. The reply 01 00 accepts and 01 01 refuses, and the connection then
    // ends.
    const bool right = user == login->user && pass == login->pass;
    co_await net::async_write(s, net::buffer(right ? "\x01\x00" : "\x01\x01", 2), use_nothrow);
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// The members are declared so that backend_, which holds references to state_ and prober_ and logs
// into lines_, is built after them and destroyed first.
class EngineBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh registry per test, set into the state so the backend reaches it through GetRegistry.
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

// A first check of an unregistered server makes Connect register a custom node and log two lines:
// the registration, then the connection. A second check and Connect find that node by host, port,
// type and credentials instead of adding another.
TEST_F(EngineBackendTest, ConnectGoesToTheServerCheckedLastRegisteringItOnce) {
  Socks5Server upstream(ioc_);
  auto check = [&] {
    return test::RunTask(ioc_, backend_.Check({"127.0.0.1", upstream.port()}, "SOCKS5", {}));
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
  // Alive because Connect registers the node as its successful check found it, though the auditor
  // never probed it.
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
  // Disconnect clears both the flag and the label.
  EXPECT_EQ(state_.GetStatus(), std::make_pair(false, std::string()));
  EXPECT_EQ(lines_.back(), control::kDisconnectedLine);
}

TEST_F(EngineBackendTest, ACheckedServerThatIsANodeConnectsToThatNode) {
  Socks5Server upstream(ioc_);
  // The type is in lower case and the node is marked dead. Connect matches type without case and
  // ignores health, so this node is chosen and no custom node is added.
  AddNode("n1", "127.0.0.1", upstream.port(), "socks5", false, 0);
  ASSERT_TRUE(
      test::RunTask(ioc_, backend_.Check({"127.0.0.1", upstream.port()}, "SOCKS5", {})).alive);
  backend_.Connect();
  EXPECT_EQ(state_.GetStatus().second,
            "Region n1 (127.0.0.1:" + std::to_string(upstream.port()) + ")");
  EXPECT_EQ(registry_->GetAllNodes().size(), 1u);
}

// The login of the last successful check goes with the connect: a registry node matches only
// with the same credentials, and a custom node registered for it keeps them. The lines never
// carry them.
TEST_F(EngineBackendTest, ConnectTakesTheCheckedLoginAlong) {
  const upstream::Credentials alice{"alice", "s3cret"};
  Socks5Server upstream(ioc_, alice);
  const std::string port = std::to_string(upstream.port());
  // Same host, port and type but no credentials, so it must not match a check made with alice's
  // login.
  AddNode("plain", "127.0.0.1", upstream.port(), "SOCKS5", true, 1);
  auto check = [&](webui::Backend::Login login) {
    return test::RunTask(ioc_, backend_.Check({"127.0.0.1", upstream.port()}, "SOCKS5", login));
  };
  const webui::Backend::Verdict wrong = check({"alice", "wrong"});
  EXPECT_FALSE(wrong.alive);
  EXPECT_EQ(wrong.reason, "Credentials refused");
  // An empty login offers only method 00, which this server answers with 05 FF.
  EXPECT_EQ(check({}).reason, "SOCKS5 server wants authentication");

  ASSERT_TRUE(check({"alice", "s3cret"}).alive);
  backend_.Connect();
  EXPECT_EQ(state_.GetStatus().second, "Custom: 127.0.0.1 (127.0.0.1:" + port + ")");
  std::shared_ptr<const mesh::Node> active = state_.GetActiveNode().node;
  ASSERT_NE(active, nullptr);
  EXPECT_TRUE(active->ID.starts_with("custom-"));
  // The custom node keeps the checked login, with an empty error.
  EXPECT_EQ(active->credentials, (mesh::Credentials{"alice", "s3cret", ""}));

  // Checked again: the node registered for that login, not a second one.
  ASSERT_TRUE(check({"alice", "s3cret"}).alive);
  backend_.Connect();
  EXPECT_EQ(state_.GetActiveNode().node->ID, active->ID);
  // The plain node plus the single custom node.
  EXPECT_EQ(registry_->GetAllNodes().size(), 2u);
  // Neither the registration line nor the connect line contains the password.
  for (const std::string& line : lines_) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(EngineBackendTest, WithoutASuccessfulCheckConnectTakesTheBestAliveNode) {
  AddNode("slow", "10.0.0.1", 1080, "SOCKS5", true, 90);
  AddNode("fast", "10.0.0.2", 1080, "SOCKS5", true, 20);
  // Lowest latency but dead, so it is not chosen; among the alive nodes, "fast" wins over "slow"
  // on latency.
  AddNode("dead", "10.0.0.3", 1080, "SOCKS5", false, 1);
  uint16_t closed;
  {
    // An acceptor bound and closed at once leaves a port with no listener, for a check that fails.
    tcp::acceptor a(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  // A failed check is not remembered.
  EXPECT_FALSE(test::RunTask(ioc_, backend_.Check({"127.0.0.1", closed}, "SOCKS4", {})).alive);
  // The failed check left nothing to remember, so Connect takes the best alive node and registers
  // nothing.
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
  // The targets are a port with no listener, a live server and a name under .invalid, which never
  // resolves; the answers keep that order.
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
  // A prober with one slot, taken first by a probe to a server that never answers, for up to 300
  // ms.
  dial::Prober prober(1);
  EngineBackend backend(state_, prober, 2s, {});
  prober.Submit({{"127.0.0.1", hole.port()}}, 300ms, {}, [&] { other_done = true; });
  Socks5Server up(ioc_);
  auto health = test::RunTask(ioc_, backend.Audit({{"127.0.0.1", up.port()}}));
  ASSERT_EQ(health.size(), 1u);
  EXPECT_TRUE(health[0].alive);
  // The other probe had finished when the audit's answer came back, so the audit waited for the
  // slot instead of probing beside it.
  EXPECT_TRUE(other_done);
}

// The list says whether a node has credentials and never what they are.
TEST_F(EngineBackendTest, NodesListTheRegistryWithoutCredentials) {
  AddNode("b", "10.0.0.2", 1080, "SOCKS5", true, 20);
  AddNode("a", "10.0.0.1", 8080, "HTTP", false, 0);
  // Node c copies b and adds credentials, and d has only a load error. Both show the credentials
  // flag; a and b do not.
  auto secret = std::make_shared<mesh::Node>(*registry_->GetNode("b").first);
  secret->ID = "c";
  secret->credentials = {"alice-the-user", "s3cret-pass", ""};
  registry_->AddNode(secret);
  auto broken = std::make_shared<mesh::Node>(*secret);
  broken->ID = "d";
  broken->credentials = {"", "", "password: not a string"};
  registry_->AddNode(broken);
  // A failed health update on a: failures becomes 1 and checked_at is set.
  registry_->UpdateHealth("a", 0, false);

  const std::vector<webui::Backend::NodeInfo> nodes = backend_.Nodes();
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].id, "a");
  EXPECT_EQ(nodes[0].label, "Region a");
  EXPECT_EQ(nodes[0].failures, 1);
  EXPECT_GT(nodes[0].checked_at_ms, 0);
  EXPECT_EQ(nodes[1].id, "b");
  EXPECT_EQ(nodes[1].latency_ms, 20);
  std::vector<bool> credentials;
  for (const auto& n : nodes) credentials.push_back(n.credentials);
  EXPECT_EQ(credentials, (std::vector<bool>{false, false, true, true}));
  // The JSON must carry neither value, only the flag.
  const std::string text = webui::NodesJSON(nodes);
  EXPECT_EQ(text.find("alice-the-user"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("credentials":true,"failures":0,"host":"10.0.0.2","id":"c")"),
            std::string::npos)
      << text;
}

TEST_F(EngineBackendTest, ConnectToANodeIsTheControlAPIsConnect) {
  AddNode("n1", "10.0.0.1", 1080, "SOCKS5", false, 0);
  AddNode("best", "10.0.0.2", 1080, "SOCKS5", true, 5);
  struct Case {
    std::string id;
    std::string label, active;  // as ChooseConnect gives them
  };
  const Case kCases[] = {
      {"n1", "Region n1 (10.0.0.1:1080)", "n1"},
      // An ID the registry does not hold names no node, as on the proxy port.
      {"gone", control::FallbackLabel(), ""},
  };
  for (const Case& c : kCases) {
    // The shown version is read before each connect, and the connect must change it; a dashboard
    // waiting on the state relies on that change.
    const uint64_t shown = backend_.GetState().version;
    backend_.ConnectTo(c.id);
    EXPECT_EQ(state_.GetStatus(), std::make_pair(true, c.label)) << c.id;
    const control::ActiveNode active = state_.GetActiveNode();
    EXPECT_EQ(active.node ? active.node->ID : "", c.active) << c.id;
    EXPECT_EQ(lines_.back(), control::ConnectedLine(c.label));
    EXPECT_NE(backend_.GetState().version, shown) << c.id;
  }
}

// A registry node is checked with its own credentials; a success counts as the check a connect
// without a node goes to.
TEST_F(EngineBackendTest, CheckNodeOffersTheNodesOwnCredentials) {
  Socks5Server upstream(ioc_, upstream::Credentials{"alice", "s3cret"});
  auto add = [&](std::string id, int64_t port, mesh::Credentials credentials) {
    AddNode(id, "127.0.0.1", port, "socks5", false, 0);
    // Adding a copy under the same ID replaces the node, so the registry ends with five nodes.
    auto n = std::make_shared<mesh::Node>(*registry_->GetNode(id).first);
    n->credentials = std::move(credentials);
    registry_->AddNode(n);
  };
  add("right", upstream.port(), {"alice", "s3cret", ""});
  add("wrong", upstream.port(), {"alice", "nope", ""});
  add("none", upstream.port(), {});
  add("broken", upstream.port(), {"", "", "username: not a string"});
  // A port beyond uint16_t, rejected before any connect.
  add("wide", 70000, {});
  struct Case {
    std::string id;
    bool alive;
    std::string reason;
  };
  const Case kCases[] = {
      {"wrong", false, "Credentials refused"},
      {"none", false, "SOCKS5 server wants authentication"},
      {"broken", false, "Invalid credentials"},
      {"wide", false, "Invalid port"},
      {"missing", false, "Unknown node"},
      {"right", true, ""},
  };
  for (const Case& c : kCases) {
    const webui::Backend::Verdict v = test::RunTask(ioc_, backend_.CheckNode(c.id));
    EXPECT_EQ(v.alive, c.alive) << c.id;
    EXPECT_EQ(v.reason, c.reason) << c.id;
  }
  // Only the check of "right" succeeded. Connect finds that registry node by its credentials and
  // adds no custom node.
  backend_.Connect();
  EXPECT_EQ(state_.GetActiveNode().node->ID, "right");
  EXPECT_EQ(registry_->GetAllNodes().size(), 5u);  // no custom node for it
}

TEST_F(EngineBackendTest, AnAddedNodeChecksWithItsLoginAndAHiddenOneStaysRegistered) {
  Socks5Server upstream(ioc_, upstream::Credentials{"alice", "s3cret"});
  // The label "Lab" becomes "Custom: Lab". The node starts dead until CheckNode, whose result
  // becomes its registry health.
  const webui::Backend::Added added =
      backend_.AddNode({{"127.0.0.1", upstream.port()}, "SOCKS5", "Lab", {"alice", "s3cret"}});
  ASSERT_EQ(added.error, "");
  const std::vector<webui::Backend::NodeInfo> nodes = backend_.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].id, added.id);
  EXPECT_EQ(nodes[0].label, "Custom: Lab");
  EXPECT_TRUE(nodes[0].credentials);
  EXPECT_FALSE(nodes[0].alive);  // not known until checked
  EXPECT_TRUE(test::RunTask(ioc_, backend_.CheckNode(added.id)).alive);
  EXPECT_TRUE(backend_.Nodes()[0].alive);
  // Only AddNode's line: CheckNode logs nothing.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "[API] Custom proxy registered: 127.0.0.1:" + std::to_string(upstream.port()));

  // Credentials a SOCKS5 node cannot be given are refused without quoting them.
  const webui::Backend::Added refused = backend_.AddNode(
      {{"127.0.0.1", upstream.port()}, "SOCKS5", "Long", {"alice", std::string(256, 'p')}});
  // A 256-byte password cannot fit SOCKS5's one-byte length, so AddNode refuses it, and its error
  // must not echo it.
  EXPECT_EQ(refused.id, "");
  EXPECT_NE(refused.error, "");
  EXPECT_EQ(refused.error.find("ppp"), std::string::npos) << refused.error;
  EXPECT_EQ(backend_.Nodes().size(), 1u);

  // Hiding succeeds once; a repeat and an unknown ID both return false.
  EXPECT_TRUE(backend_.HideNode(added.id));
  EXPECT_FALSE(backend_.HideNode(added.id));
  EXPECT_FALSE(backend_.HideNode("missing"));
  EXPECT_TRUE(backend_.Nodes().empty());
  // Hidden from the list only: the engine can still connect to it.
  backend_.ConnectTo(added.id);
  EXPECT_EQ(state_.GetActiveNode().node->ID, added.id);
  for (const std::string& line : lines_) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// The node's health is the route kill switch's while route mode is on and its last check was of
// that node; else the auditor's.
TEST_F(EngineBackendTest, StateShowsTheHealthOfTheRightCheck) {
  AddNode("n1", "10.0.0.1", 1080, "SOCKS5", true, 40);
  registry_->UpdateHealth("n1", 40, true);
  // The audit's time, expected in every case where the kill switch's check does not apply.
  const int64_t audited_at = registry_->CopyNode("n1")->CheckedAt;
  // One tunnel opened and bytes counted each way, read back through GetState's totals.
  state_.traffic().Opened();
  state_.traffic().Add(control::Direction::kUp, 300);
  state_.traffic().Add(control::Direction::kDown, 7000);

  webui::Backend::State s = backend_.GetState();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.node, std::nullopt);
  EXPECT_EQ(s.tunnels, 1);
  EXPECT_EQ(s.bytes_up, 300u);
  EXPECT_EQ(s.bytes_down, 7000u);

  backend_.ConnectTo("n1");
  const control::NodeAddress n1{"10.0.0.1", 1080};
  struct Case {
    std::string name;
    bool routed;
    std::optional<control::NodeCheck> check;
    bool alive;
    int64_t latency, checked_at;
  };
  const Case kCases[] = {
      {"audit", false, std::nullopt, true, 40, audited_at},
      {"audit, not routed", false, control::NodeCheck{n1, false, 9, 123}, true, 40, audited_at},
      {"another node's check", true, control::NodeCheck{{"10.0.0.9", 1080}, false, 9, 123}, true,
       40, audited_at},
      {"its check", true, control::NodeCheck{n1, true, 9, 123}, true, 9, 123},
      // A failed check keeps the latency of the last success.
      {"its failed check", true, control::NodeCheck{n1, false, 2000, 456}, false, 40, 456},
  };
  for (const Case& c : kCases) {
    // A fresh state per case, so route mode, the recorded check and lockdown start clean. The
    // backend over it shares registry_ and its audited health.
    control::EngineState state;
    state.SetRegistry(registry_);
    state.SetRouteMode(c.routed);
    state.SetConnected(true, "label", "n1");
    if (c.check) state.RecordCheck(*c.check);
    // Lockdown follows route mode here only to show that GetState passes it through.
    state.SetLockdown(c.routed);
    EngineBackend backend(state, prober_, 2s, {});
    s = backend.GetState();
    EXPECT_EQ(s.routed, c.routed) << c.name;
    EXPECT_EQ(s.lockdown, c.routed) << c.name;
    EXPECT_TRUE(s.connected) << c.name;
    ASSERT_TRUE(s.node.has_value()) << c.name;
    EXPECT_EQ(s.node->id, "n1");
    EXPECT_EQ(s.node->alive, c.alive) << c.name;
    EXPECT_EQ(s.node->latency_ms, c.latency) << c.name;
    EXPECT_EQ(s.node->checked_at_ms, c.checked_at) << c.name;
  }

  // Connected to no node of the registry: connected, and no node.
  backend_.ConnectTo("gone");
  // After ConnectTo with an ID the registry does not hold, the state is connected and has no node.
  s = backend_.GetState();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.node, std::nullopt);
}

}  // namespace
}  // namespace veltrane::backend
