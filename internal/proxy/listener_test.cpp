#include "internal/proxy/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/test_util.h"
#include "internal/dial/socket.h"
#include "internal/proxy/buffered_conn.h"
#include "internal/proxy/relay.h"

namespace veltrane::proxy {
namespace {

using test::RunTask;
using test::SocketPair;

// A tunnel as the handlers build it: `client` and `target` are the far ends that the test drives,
// `conn` and `out` the engine's ends that Relay copies between.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    ::signal(SIGPIPE, SIG_IGN);  // as the engine does from start-up
    NewTunnel();
  }

  void NewTunnel() {
    auto [c1, c2] = SocketPair(ioc_.get_executor());
    auto [t1, t2] = SocketPair(ioc_.get_executor());
    client_ = std::move(c1);
    conn_.emplace(std::move(c2));
    out_ = std::move(t1);
    target_ = std::move(t2);
  }

  // Reads from `s` until end of stream.
  static net::awaitable<std::string> ReadToEnd(tcp::socket& s) {
    std::string data;
    auto [ec, n] = co_await net::async_read(s, net::dynamic_buffer(data), use_nothrow);
    co_return data;
  }

  // With `traffic`, the relay counts there, and every byte must be counted once.
  bool TransferBothWays(control::Traffic* traffic = nullptr);

  net::io_context ioc_;
  tcp::socket client_{ioc_};
  std::optional<bufferedConn> conn_;
  tcp::socket out_{ioc_};
  tcp::socket target_{ioc_};
};

// Relays 3 MB up and 2 MB down with end of stream both ways; true when every byte arrived in order.
bool RelayTest::TransferBothWays(control::Traffic* traffic) {
  const std::string up(3 * 1024 * 1024 + 17, 'u');
  std::string down(2 * 1024 * 1024 + 5, 'd');
  for (size_t i = 0; i < down.size(); i += 4093) down[i] = static_cast<char>(i);

  auto scenario = [&]() -> net::awaitable<bool> {
    using namespace net::experimental::awaitable_operators;
    auto relay = [&]() -> net::awaitable<void> { co_await Relay(*conn_, out_, traffic); };
    auto client_side = [&]() -> net::awaitable<std::string> {
      co_await net::async_write(client_, net::buffer(up), use_nothrow);
      client_.shutdown(tcp::socket::shutdown_send);
      co_return co_await ReadToEnd(client_);
    };
    auto target_side = [&]() -> net::awaitable<std::string> {
      std::string got = co_await ReadToEnd(target_);  // ends when the client's end arrives
      co_await net::async_write(target_, net::buffer(down), use_nothrow);
      target_.shutdown(tcp::socket::shutdown_send);
      co_return got;
    };
    auto [got_down, got_up] = co_await (relay() && client_side() && target_side());
    EXPECT_EQ(got_up.size(), up.size());
    EXPECT_EQ(got_down.size(), down.size());
    if (traffic) {
      EXPECT_EQ(traffic->Read(), (control::Traffic::Totals{0, up.size(), down.size()}));
    }
    co_return got_up == up&& got_down == down;
  };
  return RunTask(ioc_, scenario());
}

TEST_F(RelayTest, CopiesBothWaysAndPassesEndOfStreamBothWays) { EXPECT_TRUE(TransferBothWays()); }

// Small reads, splices and the read-ahead are each counted once, in their own direction.
TEST_F(RelayTest, CountsEveryByteItDelivers) {
  control::Traffic traffic;
  EXPECT_TRUE(TransferBothWays(&traffic));

  NewTunnel();
  control::Traffic early;
  auto scenario = [&]() -> net::awaitable<std::string> {
    using namespace net::experimental::awaitable_operators;
    co_await net::async_write(client_, net::buffer(std::string("early")), use_nothrow);
    co_await conn_->Peek();
    auto relay = [&]() -> net::awaitable<void> { co_await Relay(*conn_, out_, &early); };
    auto client_side = [&]() -> net::awaitable<std::string> {
      co_await net::async_write(client_, net::buffer(std::string("-late")), use_nothrow);
      client_.shutdown(tcp::socket::shutdown_send);
      co_return co_await ReadToEnd(client_);
    };
    auto target_side = [&]() -> net::awaitable<void> {
      co_await ReadToEnd(target_);
      co_await net::async_write(target_, net::buffer(std::string("ok")), use_nothrow);
      target_.shutdown(tcp::socket::shutdown_send);
    };
    std::string got = co_await (relay() && client_side() && target_side());
    co_return got;
  };
  EXPECT_EQ(RunTask(ioc_, scenario()), "ok");
  EXPECT_EQ(early.Read(), (control::Traffic::Totals{0, 10, 2}));
}

TEST_F(RelayTest, CopiesThroughABufferWhenNoPipeCanBeHad) {
  // With every descriptor number below the limit in use, no pipe can be made; a fresh thread
  // has no pipes kept for reuse either.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  int probe[2];
  const bool pipe_refused = ::pipe(probe) != 0;
  bool ok = false;
  control::Traffic traffic;
  std::thread([&] { ok = TransferBothWays(&traffic); }).join();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(pipe_refused);
  EXPECT_TRUE(ok);
}

TEST(TuneListener, AcceptedConnectionsInheritTheOptions) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  dial::TuneListener(acceptor);
  tcp::socket client(ioc), accepted(ioc);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(accepted);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(accepted.native_handle(), level, name, &value, &len);
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 9);
}

TEST_F(RelayTest, DestinationCloseReachesClient) {
  // The client keeps its side open and silent; the destination answers and closes. The client
  // must still see end of stream after the answer.
  auto scenario = [&]() -> net::awaitable<std::string> {
    using namespace net::experimental::awaitable_operators;
    co_await net::async_write(target_, net::buffer(std::string("HTTP/1.0 200 OK\r\n\r\nbody")),
                              use_nothrow);
    target_.close();
    auto relay = [&]() -> net::awaitable<void> { co_await Relay(*conn_, out_); };
    auto client_side = [&]() -> net::awaitable<std::string> {
      std::string got = co_await ReadToEnd(client_);
      client_.close();  // lets the other direction end
      co_return got;
    };
    auto got = co_await (relay() && client_side());
    co_return got;
  };
  EXPECT_EQ(RunTask(ioc_, scenario()), "HTTP/1.0 200 OK\r\n\r\nbody");
}

TEST_F(RelayTest, ReadAheadBytesGoFirst) {
  // Bytes the client sent with its handshake sit in the read-ahead buffer; they must reach the
  // destination before anything read from the socket afterwards.
  auto scenario = [&]() -> net::awaitable<std::string> {
    using namespace net::experimental::awaitable_operators;
    co_await net::async_write(client_, net::buffer(std::string("early")), use_nothrow);
    co_await conn_->Peek();
    EXPECT_EQ(conn_->ReadAhead().size(), 5u);
    auto relay = [&]() -> net::awaitable<void> { co_await Relay(*conn_, out_); };
    auto client_side = [&]() -> net::awaitable<void> {
      co_await net::async_write(client_, net::buffer(std::string("-late")), use_nothrow);
      client_.shutdown(tcp::socket::shutdown_send);
    };
    auto target_side = [&]() -> net::awaitable<std::string> {
      std::string got = co_await ReadToEnd(target_);
      target_.close();
      co_return got;
    };
    auto got = co_await (relay() && client_side() && target_side());
    co_return got;
  };
  EXPECT_EQ(RunTask(ioc_, scenario()), "early-late");
}

TEST_F(RelayTest, UrgentByteIsDroppedAndLaterBytesFlow) {
  // splice stops at an urgent mark; the relay must get past it in either direction, dropping the
  // urgent byte as a plain read does, and carry on with what follows.
  auto send_with_urgent = [](tcp::socket& s) {
    const int fd = s.native_handle();
    return ::send(fd, "ab", 2, 0) == 2 && ::send(fd, "!", 1, MSG_OOB) == 1 &&
           ::send(fd, "cd", 2, 0) == 2;
  };
  auto scenario = [&](bool from_client) -> net::awaitable<std::string> {
    using namespace net::experimental::awaitable_operators;
    tcp::socket& sender = from_client ? client_ : target_;
    tcp::socket& receiver = from_client ? target_ : client_;
    EXPECT_TRUE(send_with_urgent(sender));
    sender.shutdown(tcp::socket::shutdown_send);
    auto relay = [&]() -> net::awaitable<void> { co_await Relay(*conn_, out_); };
    auto receiver_side = [&]() -> net::awaitable<std::string> {
      std::string got = co_await ReadToEnd(receiver);
      receiver.shutdown(tcp::socket::shutdown_send);  // lets the other direction end
      co_return got;
    };
    auto got = co_await (relay() && receiver_side());
    co_return got;
  };
  EXPECT_EQ(RunTask(ioc_, scenario(true)), "abcd");
  NewTunnel();
  EXPECT_EQ(RunTask(ioc_, scenario(false)), "abcd");
}

TEST(ReadFull, ReportsEofBeforeAndAfterFirstByte) {
  net::io_context ioc;
  struct Case {
    std::string sent;
    size_t want;
    std::string text;
  };
  const Case kCases[] = {{"", 4, "EOF"}, {"ab", 4, "unexpected EOF"}, {"abcd", 4, ""}};
  for (const auto& c : kCases) {
    auto [a, b] = SocketPair(ioc.get_executor());
    net::write(a, net::buffer(c.sent));
    a.shutdown(tcp::socket::shutdown_send);
    bufferedConn conn(std::move(b));
    auto read = [&]() -> net::awaitable<std::string> {
      char buf[8];
      size_t got = 0;
      error_code ec = co_await conn.ReadFull(net::buffer(buf, c.want), got);
      co_return ec ? ReadFullText(ec, got) : std::string();
    };
    EXPECT_EQ(RunTask(ioc, read()), c.text) << c.sent;
  }
}

// Blocking SOCKS5 client: one tunnel to `host`:`port` (a name or an IPv4 literal), one echoed
// message. Returns "" or what went wrong.
std::string EchoThroughSOCKS5(uint16_t proxy_port, const std::string& host, uint16_t port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  error_code ec;
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), proxy_port), ec);
  if (ec) return "connect: " + ec.message();
  std::string req = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, static_cast<char>(host.size())};
  req += host;
  req += {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  req += "ping";
  net::write(s, net::buffer(req), ec);
  char reply[2 + 10 + 4];
  net::read(s, net::buffer(reply), ec);
  if (ec) return "read: " + ec.message();
  if (reply[3] != 0x00) return "refused";
  if (std::string(reply + 12, 4) != "ping") return "echo: " + std::string(reply + 12, 4);
  return "";
}

TEST(Serve, ConnectionsStayOnTheFirstLoopUntilItIsBusierThanTheOthers) {
  ::signal(SIGPIPE, SIG_IGN);
  // An echo server on a context of its own.
  net::io_context dest_ioc;
  tcp::acceptor dest(dest_ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const uint16_t dest_port = dest.local_endpoint().port();
  std::function<void()> accept_next = [&] {
    dest.async_accept([&](error_code ec, tcp::socket s) {
      if (ec) return;
      auto conn = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 64>>();
      conn->async_read_some(net::buffer(*buf), [conn, buf](error_code ec, size_t n) {
        if (!ec) net::write(*conn, net::buffer(*buf, n), ec);
      });
      accept_next();
    });
  };
  accept_next();
  std::thread dest_thread([&] { dest_ioc.run(); });

  // Two loops, one thread each, as the engine runs them. Like the engine's, they are never
  // destroyed: the listener's coroutines stay suspended on them.
  static auto& loop_a = *new net::io_context(1);
  static auto& loop_b = *new net::io_context(1);
  std::vector<net::io_context*> loops = {&loop_a, &loop_b};
  // Kept running while they have nothing to do, as the engine's are.
  auto guard_a = net::make_work_guard(loop_a);
  auto guard_b = net::make_work_guard(loop_b);
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::string>> lines;  // Protected by mu.
  Logger log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(std::this_thread::get_id(), std::string(line));
  };
  constexpr uint16_t kPort = 1080;  // the test runs in a network namespace of its own
  static auto& state = *new control::EngineState();  // outlives the loops' coroutines too
  auto ctx = std::make_shared<const Context>(Context{state, std::chrono::seconds(5), log});
  net::co_spawn(loop_a, Serve("127.0.0.1:" + std::to_string(kPort), ctx, loops),
                [](std::exception_ptr, std::string error) { ADD_FAILURE() << error; });
  std::thread thread_a([&] { loop_a.run(); });
  std::thread thread_b([&] { loop_b.run(); });

  // The threads each tunnel's lines were logged on, by client address, from `from` on. A
  // tunnel's first line is logged before its dial, the last after the dial and the reply.
  auto threads_of = [&](size_t from) {
    std::lock_guard lock(mu);
    std::map<std::string, std::set<std::thread::id>> out;
    for (size_t i = from; i < lines.size(); ++i) {
      const auto& [thread, line] = lines[i];
      for (const std::string lead :
           {"[SOCKS5] New connection from ", "[SOCKS5] Tunnel established: "}) {
        if (!line.starts_with(lead)) continue;
        out[line.substr(lead.size(), line.find(' ', lead.size()) - lead.size())].insert(thread);
      }
    }
    return out;
  };
  auto lines_now = [&] {
    std::lock_guard lock(mu);
    return lines.size();
  };
  for (int i = 0; i < 200 && lines_now() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // One tunnel at a time: every step of every one runs on the accepting loop's thread.
  size_t from = lines_now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(EchoThroughSOCKS5(kPort, i % 2 ? "localhost" : "127.0.0.1", dest_port), "");
  }
  auto seen = threads_of(from);
  EXPECT_EQ(seen.size(), 10u);
  for (const auto& [client, threads] : seen) {
    EXPECT_EQ(threads, std::set{thread_a.get_id()}) << client;
  }

  // Connections that stay open keep the first loop busy, so the second gets a share of what
  // comes next: tunnels from several clients at once, half of them by name (their dial goes
  // through the lookup pool's threads and back). Each stays on one loop throughout.
  std::vector<tcp::socket> held;
  net::io_context client_ioc;
  for (int i = 0; i < 12; ++i) {
    held.emplace_back(client_ioc);
    held.back().connect(tcp::endpoint(net::ip::address_v4::loopback(), kPort));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted by then
  from = lines_now();
  std::vector<std::thread> clients;
  std::vector<std::string> results(40);
  for (size_t c = 0; c < results.size(); ++c) {
    clients.emplace_back([&, c] {
      results[c] = EchoThroughSOCKS5(kPort, c % 2 ? "localhost" : "127.0.0.1", dest_port);
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
  seen = threads_of(from);
  EXPECT_EQ(seen.size(), results.size());
  std::set<std::thread::id> used;
  for (const auto& [client, threads] : seen) {
    EXPECT_EQ(threads.size(), 1u) << client;
    used.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(used, (std::set{thread_a.get_id(), thread_b.get_id()}));

  held.clear();
  loop_a.stop();
  loop_b.stop();
  thread_a.join();
  thread_b.join();
  dest_ioc.stop();
  dest_thread.join();
}

}  // namespace
}  // namespace veltrane::proxy
