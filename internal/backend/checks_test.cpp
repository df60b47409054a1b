#include "internal/backend/checks.h"

#include <gtest/gtest.h>

#include "internal/common/test_util.h"

namespace veltrane::backend {
namespace {

using namespace std::chrono_literals;

// A loopback server that answers its first connection with `reply` once it has read `expect`
// bytes (an empty reply: it reads and says nothing, keeping the connection open). Its state is
// shared with its coroutine, which may resume after the server is gone.
class FakeServer {
 public:
  FakeServer(net::io_context& ioc, std::string expect, std::string reply)
      : state_(std::make_shared<State>(ioc)) {
    net::co_spawn(ioc, Serve(state_, std::move(expect), std::move(reply)), net::detached);
  }
  ~FakeServer() {
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->socket.close(ignored);
  }
  uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  const std::string& received() const { return state_->received; }

 private:
  struct State {
    explicit State(net::io_context& ioc)
        : acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0)), socket(ioc) {}
    tcp::acceptor acceptor;
    tcp::socket socket;
    std::string received;
  };
  static net::awaitable<void> Serve(std::shared_ptr<State> st, std::string expect,
                                    std::string reply) {
    auto [ec, s] = co_await st->acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    st->socket = std::move(s);
    st->received.resize(expect.size());
    co_await net::async_read(st->socket, net::buffer(st->received), use_nothrow);
    if (!reply.empty()) co_await net::async_write(st->socket, net::buffer(reply), use_nothrow);
  }
  std::shared_ptr<State> state_;
};

TEST(CheckProxy, SpeaksEachTypeAndReportsWhyNot) {
  net::io_context ioc;
  struct Case {
    std::string type, expect, reply;
    bool alive;
    std::string reason;
    std::chrono::milliseconds limit = 10s;  // generous: a loaded machine is slow to answer
  };
  dial::Prober prober;
  const Case kCases[] = {
      {"SOCKS5", "\x05\x01", std::string("\x05\x00", 2), true, ""},
      {"SOCKS5", "\x05\x01", "\x05\xff", false, "SOCKS5 server wants authentication"},
      {"SOCKS5", "\x05\x01", "SSH-2.0-x\r\n", false, "Not a SOCKS5 server"},
      {"SOCKS4", "", "", true, ""},
      {"HTTP", "CONNECT ", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true, ""},
      {"HTTP", "CONNECT ", "SSH-2.0-x\r\n", false, "Not an HTTP proxy"},
      // A server that accepts, reads and says nothing: the limit ends the check.
      {"HTTP", "CONNECT ", "", false, "No answer within 300 ms", 300ms},
      {"HTTPS", "", "", false, "No answer within 300 ms", 300ms},
  };
  for (const auto& c : kCases) {
    FakeServer server(ioc, c.expect, c.reply);
    Verdict v = test::RunTask(ioc, CheckProxy(prober, "127.0.0.1", server.port(), c.type, c.limit));
    EXPECT_EQ(v.alive, c.alive) << c.type << " " << c.reply;
    EXPECT_EQ(v.reason, c.reason) << c.type << " " << c.reply;
    if (!c.expect.empty()) {
      EXPECT_EQ(server.received(), c.expect) << c.type;
    }
  }
}

// A loopback server that follows a script on its first connection: at each step it reads `read`
// bytes (an HTTP head when 0) and answers `reply`; after the last it waits for the peer to close.
// Its state is shared with its coroutine, which may resume after the server is gone.
class ScriptedServer {
 public:
  struct Step {
    size_t read;
    std::string reply;
  };
  ScriptedServer(net::io_context& ioc, std::vector<Step> script)
      : state_(std::make_shared<State>(ioc)) {
    net::co_spawn(ioc, Serve(state_, std::move(script)), net::detached);
  }
  ~ScriptedServer() {
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->socket.close(ignored);
  }
  uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  const std::string& received() const { return state_->received; }

 private:
  struct State {
    explicit State(net::io_context& ioc)
        : acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0)), socket(ioc) {}
    tcp::acceptor acceptor;
    tcp::socket socket;
    std::string received;
  };
  static net::awaitable<void> Serve(std::shared_ptr<State> st, std::vector<Step> script) {
    auto [ec, s] = co_await st->acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    st->socket = std::move(s);
    for (const Step& step : script) {
      const size_t start = st->received.size();
      char c;
      while (step.read > 0 ? st->received.size() - start < step.read
                           : !st->received.ends_with("\r\n\r\n")) {
        auto [rec, n] = co_await net::async_read(st->socket, net::buffer(&c, 1), use_nothrow);
        if (rec) co_return;
        st->received += c;
      }
      co_await net::async_write(st->socket, net::buffer(step.reply), use_nothrow);
    }
    char c;
    co_await net::async_read(st->socket, net::buffer(&c, 1), use_nothrow);
  }
  std::shared_ptr<State> state_;
};

// With credentials, a SOCKS5 check offers them and goes through their sub-negotiation when the
// server chooses it, and an HTTP check sends them with its CONNECT; a refusal is no proxy that
// serves us. Unfit credentials are never sent.
TEST(CheckProxy, OffersCredentialsAndReportsTheirRefusal) {
  net::io_context ioc;
  dial::Prober prober;
  const upstream::Credentials alice{"alice", "s3cret"};
  const std::string greeting("\x05\x02\x00\x02", 4), auth =
                                                         "\x01\x05"
                                                         "alice\x06s3cret";
  using Script = std::vector<ScriptedServer::Step>;
  struct Case {
    std::string name, type;
    upstream::Credentials credentials;
    Script script;
    std::string received;
    bool alive;
    std::string reason;
  };
  const std::string basic = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";
  const Case kCases[] = {
      {"socks5 granted",
       "SOCKS5",
       alice,
       {{4, "\x05\x02"}, {14, std::string("\x01\x00", 2)}},
       greeting + auth,
       true,
       ""},
      {"socks5 refused",
       "SOCKS5",
       alice,
       {{4, "\x05\x02"}, {14, "\x01\x01"}},
       greeting + auth,
       false,
       "Credentials refused"},
      {"socks5 bad reply",
       "SOCKS5",
       alice,
       {{4, "\x05\x02"}, {14, std::string("\x05\x00", 2)}},
       greeting + auth,
       false,
       "Not a SOCKS5 server"},
      {"socks5 needs none", "SOCKS5", alice, {{4, std::string("\x05\x00", 2)}}, greeting, true, ""},
      {"socks5 none acceptable",
       "SOCKS5",
       alice,
       {{4, "\x05\xff"}},
       greeting,
       false,
       "SOCKS5 server accepts none of the offered methods"},
      {"socks5 without",
       "SOCKS5",
       {},
       {{3, "\x05\xff"}},
       std::string("\x05\x01\x00", 3),
       false,
       "SOCKS5 server wants authentication"},
      {"http granted", "HTTP", alice, {{0, "HTTP/1.1 200 OK\r\n\r\n"}}, basic, true, ""},
      {"http refused",
       "HTTP",
       alice,
       {{0, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}},
       basic,
       false,
       "Credentials refused"},
      {"http unauthorized",
       "HTTP",
       alice,
       {{0, "HTTP/1.0 401 Unauthorized\r\n\r\n"}},
       basic,
       false,
       "Credentials refused"},
      {"http forbidden", "HTTP", alice, {{0, "HTTP/1.1 403 Forbidden\r\n\r\n"}}, basic, true, ""},
      {"http colon", "HTTP", {"a:b", "p"}, {}, "", false, "Invalid credentials"},
      {"socks5 long", "SOCKS5", {std::string(256, 'u'), "p"}, {}, "", false, "Invalid credentials"},
      {"socks4 nul", "SOCKS4", {"u", std::string("p\0", 2)}, {}, "", false, "Invalid credentials"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ioc, c.script);
    Verdict v = test::RunTask(
        ioc, CheckProxy(prober, "127.0.0.1", server.port(), c.type, 10s, c.credentials));
    EXPECT_EQ(v.alive, c.alive);
    EXPECT_EQ(v.reason, c.reason);
    if (c.type == "HTTP") {
      EXPECT_NE(server.received().find(c.received), std::string::npos) << server.received();
    } else {
      EXPECT_EQ(server.received(), c.received);
    }
  }
}

TEST(CheckProxy, RefusedConnectionsAndPlainServersAsHTTPSAreDead) {
  net::io_context ioc;
  dial::Prober prober;
  uint16_t closed_port;
  {
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    closed_port = a.local_endpoint().port();
  }
  Verdict refused = test::RunTask(ioc, CheckProxy(prober, "127.0.0.1", closed_port, "SOCKS4", 10s));
  EXPECT_FALSE(refused.alive);
  EXPECT_NE(refused.reason.find("connection refused"), std::string::npos) << refused.reason;

  // A plain-text server is no TLS server: the handshake fails, with a reason naming TLS.
  FakeServer plain(ioc, "", "HTTP/1.1 400 Bad Request\r\n\r\n");
  Verdict tls = test::RunTask(ioc, CheckProxy(prober, "127.0.0.1", plain.port(), "HTTPS", 10s));
  EXPECT_FALSE(tls.alive);
  EXPECT_TRUE(tls.reason.starts_with("TLS: ")) << tls.reason;
}

// The connection waits its turn in the prober, and the check's limit covers that wait: a prober
// kept busy by other callers cannot stretch a check past its limit.
TEST(CheckProxy, ItsLimitCoversTheWaitForTheProber) {
  net::io_context ioc;
  test::BlackHole hole;
  std::atomic<bool> other_done{false};
  dial::Prober prober(1);
  prober.Submit({{"127.0.0.1", hole.port()}}, 5s, {}, [&] { other_done = true; });
  FakeServer server(ioc, "", "");
  Verdict v = test::RunTask(ioc, CheckProxy(prober, "127.0.0.1", server.port(), "SOCKS4", 300ms));
  EXPECT_FALSE(v.alive);
  EXPECT_EQ(v.reason, "No answer within 300 ms");
  EXPECT_FALSE(other_done);
}

}  // namespace
}  // namespace veltrane::backend
