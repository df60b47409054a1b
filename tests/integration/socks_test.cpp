// SOCKS4, SOCKS4a and SOCKS5 tunnels through the real engine, with curl and with raw sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "internal/common/test_util.h"
#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kGreeting = B({0x05, 0x01, 0x00});
const std::string kChosen = B({0x05, 0x00});
std::string S5Reply(int code) { return B({0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}); }
std::string S4Reply(int code) { return B({0x00, code, 0, 0, 0, 0, 0, 0}); }

using Socks = SharedEngine;

TEST_F(Socks, CurlClients) {
  const std::string body = Pattern(4 * 1024 * 1024 + 1);
  Server v4([&](int fd) { ServeHTTP(fd, body); });
  Server v6([&](int fd) { ServeHTTP(fd, body); }, "::1");
  const std::string p4 = std::to_string(v4.port()), p6 = std::to_string(v6.port());
  struct Case {
    std::vector<std::string> flags;
    std::string url;
    std::string log;
  };
  const Case kCases[] = {
      {{"--socks5", "127.0.0.1:1080"},
       "http://127.0.0.1:" + p4 + "/",
       "[SOCKS5] CONNECT → 127.0.0.1:" + p4},
      {{"--socks5-hostname", "127.0.0.1:1080"},
       "http://localhost:" + p4 + "/",
       "[SOCKS5] CONNECT → localhost:" + p4},
      {{"--socks5", "127.0.0.1:1080"}, "http://[::1]:" + p6 + "/", "[SOCKS5] CONNECT → ::1:" + p6},
      {{"--socks4", "127.0.0.1:1080"},
       "http://127.0.0.1:" + p4 + "/",
       "[SOCKS4] CONNECT → 127.0.0.1:" + p4},
      {{"--socks4a", "127.0.0.1:1080"},
       "http://localhost:" + p4 + "/",
       "[SOCKS4] CONNECT → localhost:" + p4},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {"curl", "-sS"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back(c.url);
    auto r = RunCommand(argv, milliseconds(60000));
    EXPECT_EQ(r.status, 0) << c.url << ": " << r.err;
    EXPECT_TRUE(r.out == body) << c.url << " got " << r.out.size() << " bytes";
    EXPECT_TRUE(engine_->WaitForLine(c.log)) << c.log;
  }
}

// One raw exchange: send `sent` (then half-close when `finish`), expect exactly `reply` and the
// connection closed, and a log line containing `log` (when given).
struct Exchange {
  std::string name;
  std::string sent;
  std::string reply;
  std::string log;
  bool finish = false;
};

void Check(Engine& engine, const Exchange& x, milliseconds wait = milliseconds(10000)) {
  int fd = Connect(1080);
  ASSERT_GE(fd, 0);
  SendAll(fd, x.sent);
  if (x.finish) ::shutdown(fd, SHUT_WR);
  bool closed = false;
  std::string got = RecvAll(fd, wait, &closed);
  EXPECT_EQ(got, x.reply) << x.name;
  EXPECT_TRUE(closed) << x.name;
  Close(fd);
  if (!x.log.empty()) EXPECT_TRUE(engine.WaitForLine(x.log)) << x.name << ": " << x.log;
}

TEST_F(Socks, Socks5RefusalsAreByteExact) {
  Listener dead = Listen();
  Close(dead.fd);
  const std::string ip4 = B({0x7f, 0, 0, 1});
  const std::string dead_dest = "127.0.0.1:" + std::to_string(dead.port);
  const Exchange kCases[] = {
      {"only user/password offered", B({5, 1, 2}), B({5, 0xff}),
       "[SOCKS5] No acceptable auth method offered by client"},
      {"no methods", B({5, 0}), B({5, 0xff}), ""},
      {"methods cut short", B({5, 3, 0}), "", "[SOCKS5] Methods read error: unexpected EOF", true},
      {"greeting cut short", B({5}), "", "[SOCKS5] Greeting read error: unexpected EOF", true},
      {"request cut short", kGreeting + B({5, 1}), kChosen,
       "[SOCKS5] Request header read error: unexpected EOF", true},
      {"BIND", kGreeting + B({5, 2, 0, 1}) + ip4 + PortBytes(80), kChosen + S5Reply(0x07),
       "[SOCKS5] Unsupported command: 0x02"},
      {"UDP ASSOCIATE", kGreeting + B({5, 3, 0, 1}) + ip4 + PortBytes(80), kChosen + S5Reply(0x07),
       "[SOCKS5] Unsupported command: 0x03"},
      {"request version 4", kGreeting + B({4, 1, 0, 1}) + ip4 + PortBytes(80),
       kChosen + S5Reply(0x01), ""},
      {"address type 5", kGreeting + B({5, 1, 0, 5}), kChosen + S5Reply(0x08),
       "[SOCKS5] Address parse error: unsupported address type: 0x05"},
      {"no port byte", kGreeting + B({5, 1, 0, 1}) + ip4, kChosen + S5Reply(0x08),
       "[SOCKS5] Address parse error: read port: EOF", true},
      {"one port byte", kGreeting + B({5, 1, 0, 1}) + ip4 + B({0}), kChosen + S5Reply(0x08),
       "[SOCKS5] Address parse error: read port: unexpected EOF", true},
      {"domain cut short", kGreeting + B({5, 1, 0, 3, 9}) + "loc", kChosen + S5Reply(0x08),
       "[SOCKS5] Address parse error: read domain: unexpected EOF", true},
      {"refused", kGreeting + B({5, 1, 0, 1}) + ip4 + PortBytes(dead.port), kChosen + S5Reply(0x04),
       "[SOCKS5] Dial failed " + dead_dest + ": dial tcp " + dead_dest +
           ": connect: connection refused"},
      {"unknown name", kGreeting + B({5, 1, 0, 3, 20}) + "no-such-host.invalid" + PortBytes(80),
       kChosen + S5Reply(0x04), "[SOCKS5] Dial failed no-such-host.invalid:80: dial tcp: lookup"},
  };
  for (const auto& c : kCases) Check(*engine_, c);
}

TEST_F(Socks, Socks4RefusalsAreByteExact) {
  Listener dead = Listen();
  Close(dead.fd);
  const std::string dead_dest = "127.0.0.1:" + std::to_string(dead.port);
  const Exchange kCases[] = {
      {"BIND", B({4, 2}) + PortBytes(80) + B({127, 0, 0, 1, 0}), S4Reply(0x5b),
       "[SOCKS4] Unsupported command: 0x02"},
      {"header cut short", B({4, 1, 0}), "", "[SOCKS4] Header read error: unexpected EOF", true},
      {"closed inside the user ID", B({4, 1}) + PortBytes(80) + B({127, 0, 0, 1}) + "bob", "", "",
       true},
      {"closed inside the name", B({4, 1}) + PortBytes(80) + B({0, 0, 0, 1, 0}) + "local", "", "",
       true},
      {"refused", B({4, 1}) + PortBytes(dead.port) + B({127, 0, 0, 1}) + "user" + B({0}),
       S4Reply(0x5b),
       "[SOCKS4] Dial failed " + dead_dest + ": dial tcp " + dead_dest +
           ": connect: connection refused"},
      {"unknown name",
       B({4, 1}) + PortBytes(80) + B({0, 0, 0, 1, 0}) + "no-such-host.invalid" + B({0}),
       S4Reply(0x5b), "[SOCKS4] Dial failed no-such-host.invalid:80: dial tcp: lookup"},
      {"name longer than 255 bytes",
       B({4, 1}) + PortBytes(80) + B({0, 0, 0, 1, 0}) + std::string(300, 'a') + B({0}),
       S4Reply(0x5b), "[SOCKS4] Domain read error: longer than 255 bytes"},
  };
  for (const auto& c : kCases) Check(*engine_, c);
}

TEST_F(Socks, SilentDestinationTimesOut) {
  test::BlackHole hole;
  const uint16_t p = hole.port();
  // Both dials run side by side; each ends at the 5-second deadline.
  int s5 = Connect(1080), s4 = Connect(1080);
  SendAll(s5, kGreeting + B({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(p));
  SendAll(s4, B({4, 1}) + PortBytes(p) + B({127, 0, 0, 1, 0}));
  EXPECT_EQ(RecvAll(s5, seconds(15)), kChosen + S5Reply(0x03));
  EXPECT_EQ(RecvAll(s4, seconds(15)), S4Reply(0x5b));
  Close(s5);
  Close(s4);
  EXPECT_TRUE(engine_->WaitForLine("[SOCKS5] Dial failed 127.0.0.1:" + std::to_string(p) +
                                   ": dial tcp 127.0.0.1:" + std::to_string(p) + ": i/o timeout"));
}

// A successful tunnel: the handshake `sent` (sent whole, or one byte per write), then data both
// ways.
void Tunnel(const std::string& sent, const std::string& reply_prefix, size_t reply_size,
            bool byte_at_a_time, const std::string& early = "") {
  int fd = Connect(1080);
  ASSERT_GE(fd, 0);
  if (byte_at_a_time) {
    for (char c : sent) {
      SendAll(fd, std::string(1, c));
      std::this_thread::sleep_for(milliseconds(2));
    }
  } else {
    SendAll(fd, sent + early);
  }
  std::string reply = RecvN(fd, reply_size + early.size());
  ASSERT_EQ(reply.size(), reply_size + early.size()) << reply;
  EXPECT_EQ(reply.substr(0, reply_prefix.size()), reply_prefix);
  EXPECT_EQ(reply.substr(reply_size), early);  // the echo of the early bytes comes first
  SendAll(fd, "after");
  EXPECT_EQ(RecvN(fd, 5), "after");
  Close(fd);
}

TEST_F(Socks, HandshakesInOnePacketOrByteByByte) {
  Server echo(Echo);
  Server echo6(Echo, "::1");
  const uint16_t p = echo.port();
  std::string v6 = std::string(15, '\0') + B({1});
  std::string mapped = std::string(10, '\0') + B({0xff, 0xff, 127, 0, 0, 1});
  struct Case {
    std::string name;
    std::string sent;
    std::string reply_prefix;
    size_t reply_size;
  };
  const Case kCases[] = {
      {"socks5 ipv4", kGreeting + B({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(p),
       kChosen + B({5, 0, 0, 1, 127, 0, 0, 1}), 12},
      {"socks5 methods 2 then 0", B({5, 2, 2, 0}) + B({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(p),
       kChosen, 12},
      {"socks5 empty name dials this machine", kGreeting + B({5, 1, 0, 3, 0}) + PortBytes(p),
       kChosen + B({5, 0}), 12},
      {"socks5 ipv6", kGreeting + B({5, 1, 0, 4}) + v6 + PortBytes(echo6.port()),
       kChosen + B({5, 0, 0, 1, 0, 0, 0, 0}), 12},
      {"socks5 ipv4-mapped", kGreeting + B({5, 1, 0, 4}) + mapped + PortBytes(p),
       kChosen + B({5, 0, 0, 1, 127, 0, 0, 1}), 12},
      {"socks4", B({4, 1}) + PortBytes(p) + B({127, 0, 0, 1, 0}), S4Reply(0x5a), 8},
      {"socks4 address 0.0.0.0", B({4, 1}) + PortBytes(p) + B({0, 0, 0, 0}) + "id" + B({0}),
       S4Reply(0x5a), 8},
      {"socks4a",
       B({4, 1}) + PortBytes(p) + B({0, 0, 0, 1}) + "someone" + B({0}) + "localhost" + B({0}),
       S4Reply(0x5a), 8},
      {"socks4a empty name", B({4, 1}) + PortBytes(p) + B({0, 0, 0, 9, 0, 0}), S4Reply(0x5a), 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tunnel(c.sent, c.reply_prefix, c.reply_size, false, "early data|");
    Tunnel(c.sent, c.reply_prefix, c.reply_size, true);
  }
  EXPECT_TRUE(engine_->WaitForLine("[SOCKS5] CONNECT → ::1:" + std::to_string(echo6.port())));
  EXPECT_TRUE(engine_->WaitForLine("[SOCKS5] Tunnel established: 127.0.0.1:"));
  EXPECT_TRUE(engine_->WaitForLine("[SOCKS4] CONNECT → :" + std::to_string(p)));
  EXPECT_TRUE(engine_->WaitForLine("[SOCKS4] CONNECT → 0.0.0.0:" + std::to_string(p)));
}

}  // namespace
}  // namespace veltrane::testing
