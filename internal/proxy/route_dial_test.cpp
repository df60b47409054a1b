#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/test_util.h"
#include "internal/control/connect.h"
#include "internal/proxy/route.h"

namespace veltrane::proxy {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// A SOCKS5 node on loopback that answers every IPv4 CONNECT with `reply` and counts them.
class Node {
 public:
  explicit Node(std::string reply) : reply_(std::move(reply)) {
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        char buf[10];
        net::read(s, net::buffer(buf, 3), ec);
        net::write(s, net::buffer("\x05\x00", 2), ec);
        net::read(s, net::buffer(buf, 10), ec);
        if (ec) continue;
        ++requests;
        net::write(s, net::buffer(reply_), ec);
      }
    });
  }
  ~Node() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the accept under way
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> requests{0};

 private:
  const std::string reply_;
  net::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  std::thread thread_;
};

const std::string kGrant = "\x05\x00\x00\x01\0\0\0\0\0\0"s;
const std::string kRefuse = "\x05\x05\x00\x01\0\0\0\0\0\0"s;

// Route mode with failover over nodes "dead" (nothing listens), "good" (grants) and "refuses".
class RouteDialTest : public ::testing::Test {
 protected:
  RouteDialTest() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // a port where nothing listens
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    registry_->AddNode(Make("dead", ntohs(a.sin_port)));
    ::close(fd);
    registry_->AddNode(Make("good", good_.port()));
    registry_->AddNode(Make("refuses", refuses_.port()));
    state_.SetRegistry(registry_);
    state_.SetRouteMode(true);
  }
  static std::shared_ptr<mesh::Node> Make(const std::string& id, uint16_t port) {
    return std::make_shared<mesh::Node>(
        mesh::Node{.ID = id, .Host = "127.0.0.1", .Port = port, .Type = "SOCKS5", .Region = id});
  }
  void Connect(const std::string& id) {
    state_.SetConnected(true, control::NodeLabel(*registry_->GetNode(id).first), id);
  }
  // Switches the state to `id` after `delay`, on a thread of its own, as the kill switch would.
  std::thread SwitchLater(const std::string& id, std::chrono::milliseconds delay) {
    const uint64_t version = state_.Version();
    return std::thread([this, id, delay, version] {
      std::this_thread::sleep_for(delay);
      state_.SwitchNode(version, control::NodeLabel(*registry_->GetNode(id).first), id);
    });
  }
  struct Outcome {
    std::string error;
    Clock::duration took;
  };
  Outcome Dial(Duration timeout, bool with_failover = true,
               const std::string& dest = "10.0.0.1:80") {
    Context ctx{.state = state_,
                .dial_timeout = timeout,
                .log = [this](std::string_view l) { lines_.emplace_back(l); },
                .failover = with_failover ? &failover_ : nullptr};
    const auto start = Clock::now();
    upstream::Tunnel t = test::RunTask(ioc_, DialOutbound(dest, ctx));
    return {t.error, Clock::now() - start};
  }

  net::io_context ioc_;
  control::EngineState state_;
  std::shared_ptr<mesh::Registry> registry_ = mesh::NewRegistry();
  control::Failover failover_{state_, {"dead", "good", "refuses"}, {}, nullptr};
  Node good_{kGrant}, refuses_{kRefuse};
  std::vector<std::string> lines_;
};

TEST_F(RouteDialTest, ANodeThatDoesNotAnswerWaitsForTheMoveAndTriesOnceMore) {
  Connect("dead");
  std::thread kill_switch = SwitchLater("good", 300ms);
  const Outcome o = Dial(3s);
  kill_switch.join();
  EXPECT_EQ(o.error, "");
  // The switch thread's clock starts a little before the dial's.
  EXPECT_GE(o.took, 250ms);
  EXPECT_EQ(good_.requests, 1);
  EXPECT_EQ(lines_, std::vector<std::string>{"[ROUTE] 10.0.0.1:80 via good"});
  // The dial's failure counts against the node that did not answer.
  EXPECT_EQ(failover_.Candidates("x").front()->ID, "good");
}

TEST_F(RouteDialTest, WithoutAMoveOrWithoutFailoverTheTunnelFailsThroughItsNode) {
  struct Case {
    std::string name;
    bool with_failover;
    std::function<std::thread()> meanwhile;
    std::chrono::milliseconds at_least, below;
  };
  const Case kCases[] = {
      // No move comes: the tunnel gives up at its own deadline.
      {"no move", true, [] { return std::thread(); }, 600ms, 3s},
      // The user disconnects: no retry, and above all no direct dial.
      {"disconnect", true,
       [this] {
         return std::thread([this] {
           std::this_thread::sleep_for(200ms);
           state_.SetConnected(false, "");
         });
       },
       150ms, 600ms},
      // The user connects again to the same node: nothing to retry on.
      {"same node", true,
       [this] {
         return std::thread([this] {
           std::this_thread::sleep_for(200ms);
           Connect("dead");
         });
       },
       150ms, 600ms},
      // Without failover a node's failure is the tunnel's at once.
      {"no failover", false, [] { return std::thread(); }, 0ms, 300ms},
  };
  // Lower bounds sit below the 200 ms of the changes: their thread's clock starts before the
  // dial's, and a dial that did not wait at all fails within a few milliseconds.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Connect("dead");
    std::thread t = c.meanwhile();
    const Outcome o = Dial(600ms, c.with_failover);
    if (t.joinable()) t.join();
    EXPECT_TRUE(o.error.starts_with("via dead: connect: ")) << o.error;
    EXPECT_GE(o.took, c.at_least);
    EXPECT_LT(o.took, c.below);
    EXPECT_TRUE(lines_.empty());
  }
  EXPECT_EQ(good_.requests, 0);
}

// A node that answers and refuses the destination has not failed: the refusal is the tunnel's at
// once, and the node stays a candidate.
TEST_F(RouteDialTest, ARefusalIsNoNodeFailure) {
  Connect("refuses");
  const Outcome o = Dial(3s);
  EXPECT_EQ(o.error, "via refuses: handshake: refused with reply 0x05");
  EXPECT_LT(o.took, 1s);
  EXPECT_EQ(refuses_.requests, 1);
  std::vector<std::string> ids;
  for (const auto& n : failover_.Candidates("x")) ids.push_back(n->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"dead", "good", "refuses"}));
}

// A tunnel counts as open while it relays, and every byte it carries counts once, whether the
// node speaks TLS or not, the node's early bytes included.
TEST(RelayOutbound, CountsTheTunnelAndItsBytes) {
  char dir_template[] = "/tmp/relay-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_EQ(::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=node -days 2 -keyout '" +
                      dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null")
                         .c_str()),
            0);
  net::ssl::context server_ctx(net::ssl::context::tls_server);
  server_ctx.use_certificate_chain_file(dir + "/cert.pem");
  server_ctx.use_private_key_file(dir + "/key.pem", net::ssl::context::pem);
  std::filesystem::remove_all(dir);
  net::ssl::context client_ctx(net::ssl::context::tls_client);  // no check: the test's own node

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    net::io_context ioc;
    // Named sockets, not bindings: the coroutines below capture them.
    auto client_pair = test::SocketPair(ioc.get_executor());
    auto node_pair = test::SocketPair(ioc.get_executor());
    tcp::socket client = std::move(client_pair.first);
    tcp::socket outbound = std::move(node_pair.first);
    tcp::socket node_end = std::move(node_pair.second);
    bufferedConn conn(std::move(client_pair.second));
    upstream::Tunnel tunnel(ioc.get_executor());
    tunnel.early = "early";
    net::ssl::stream<tcp::socket> node_tls(std::move(node_end), server_ctx);
    if (tls) {
      tunnel.tls = std::make_unique<net::ssl::stream<tcp::socket>>(std::move(outbound), client_ctx);
    } else {
      tunnel.socket = std::move(outbound);
    }
    control::Traffic traffic;
    const std::string up(100000, 'u'), down(70000, 'd');

    auto scenario = [&]() -> net::awaitable<std::string> {
      using namespace net::experimental::awaitable_operators;
      if (tls) {
        co_await (tunnel.tls->async_handshake(net::ssl::stream_base::client, net::use_awaitable) &&
                  node_tls.async_handshake(net::ssl::stream_base::server, net::use_awaitable));
      }
      // The node's side: reads what the client sent to its end, then answers and ends.
      auto node = [&]() -> net::awaitable<void> {
        std::string got;
        for (;;) {
          std::array<char, 4096> buf;
          auto [ec, n] =
              tls ? co_await node_tls.async_read_some(net::buffer(buf), use_nothrow)
                  : co_await node_tls.next_layer().async_read_some(net::buffer(buf), use_nothrow);
          got.append(buf.data(), n);
          if (ec) break;
        }
        EXPECT_EQ(got, up);
        if (tls) {
          co_await net::async_write(node_tls, net::buffer(down), use_nothrow);
        } else {
          co_await net::async_write(node_tls.next_layer(), net::buffer(down), use_nothrow);
        }
        node_tls.next_layer().shutdown(tcp::socket::shutdown_send);
      };
      auto user = [&]() -> net::awaitable<std::string> {
        co_await net::async_write(client, net::buffer(up), use_nothrow);
        // The tunnel is open while it carries bytes.
        EXPECT_EQ(traffic.Read().tunnels, 1);
        client.shutdown(tcp::socket::shutdown_send);
        std::string got;
        co_await net::async_read(client, net::dynamic_buffer(got), use_nothrow);
        co_return got;
      };
      auto relay = [&]() -> net::awaitable<void> {
        co_await RelayOutbound(conn, tunnel, &traffic);
      };
      std::string got = co_await (user() && relay() && node());
      co_return got;
    };
    EXPECT_EQ(test::RunTask(ioc, scenario()), "early" + down);
    EXPECT_EQ(traffic.Read(), (control::Traffic::Totals{0, up.size(), 5 + down.size()}));
  }
}

// A name no resolver could take whole is refused before any dial, routed or direct: the node is
// never asked for what a C-string reading of it would give.
TEST_F(RouteDialTest, ANameWithAControlByteReachesNoNode) {
  const std::pair<std::string, std::string> kCases[] = {
      {"127.0.0.1\0.example:80"s, "dial tcp: lookup 127.0.0.1\\x00.example: no such host"},
      {"10.0.0.1\0:80"s, "dial tcp: lookup 10.0.0.1\\x00: no such host"},
      {"a\tb.example:80", "dial tcp: lookup a\\x09b.example: no such host"},
      {"a\x7f.example:80", "dial tcp: lookup a\\x7f.example: no such host"},
  };
  for (bool connected : {true, false}) {
    if (connected) {
      Connect("good");
    } else {
      state_.SetConnected(false, "");
    }
    for (const auto& [dest, error] : kCases) {
      SCOPED_TRACE(testing::PrintToString(dest) + (connected ? " routed" : " direct"));
      EXPECT_EQ(Dial(1s, true, dest).error, error);
    }
  }
  EXPECT_EQ(good_.requests, 0);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace veltrane::proxy
