#include <gtest/gtest.h>

#include "internal/common/test_util.h"
#include "internal/proxy/socks4.h"
#include "internal/proxy/socks5.h"

namespace veltrane::proxy {
namespace {

TEST(SOCKS4Header, FourAOnlyForZeroZeroZeroNonZero) {
  struct Case {
    std::array<uint8_t, 4> ip;
    bool is4a;
  };
  const Case kCases[] = {{{0, 0, 0, 1}, true},  {{0, 0, 0, 255}, true}, {{0, 0, 0, 0}, false},
                         {{0, 0, 1, 0}, false}, {{0, 1, 0, 1}, false},  {{127, 0, 0, 1}, false}};
  for (const auto& c : kCases) {
    auto h = DecodeSOCKS4Header({0x04, 0x01, 0x1f, 0x90, c.ip[0], c.ip[1], c.ip[2], c.ip[3]});
    EXPECT_EQ(h.IsSOCKS4a(), c.is4a);
    EXPECT_EQ(h.port, 8080);
  }
  auto reply = EncodeSOCKS4Reply(kSOCKS4Rejected);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.end()),
            (std::vector<uint8_t>{0x00, 0x5B, 0, 0, 0, 0, 0, 0}));
}

TEST(SOCKS5Address, IPv6HostText) {
  struct Case {
    const char* in;
    const char* host;
  };
  const Case kCases[] = {
      {"::1", "::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the longest zero run is compressed
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group is not
      {"::ffff:10.1.2.3", "10.1.2.3"},                   // IPv4-mapped: dotted
      {"FE80::ABCD", "fe80::abcd"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SOCKS5IPv6Host(net::ip::make_address_v6(c.in).to_bytes()), c.host) << c.in;
  }
}

TEST(SOCKS5Reply, TailsAndDefault) {
  EXPECT_EQ(EncodeSOCKS5Reply(kSOCKS5HostUnreachable),
            (std::vector<uint8_t>{0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  auto v4 = SOCKS5BoundTail(tcp::endpoint(net::ip::make_address("127.0.0.2"), 0x1234));
  EXPECT_EQ(EncodeSOCKS5Reply(kSOCKS5Succeeded, v4),
            (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 2, 0x12, 0x34}));
  auto v6 = SOCKS5BoundTail(tcp::endpoint(net::ip::make_address("::1"), 0x0102));
  EXPECT_EQ(std::vector<uint8_t>(v6.begin(), v6.end()),
            (std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0x01, 0x02}));
  auto mapped = SOCKS5BoundTail(tcp::endpoint(net::ip::make_address("::ffff:10.0.0.9"), 80));
  EXPECT_EQ(std::vector<uint8_t>(mapped.begin(), mapped.end()),
            (std::vector<uint8_t>{0x01, 10, 0, 0, 9, 0, 80}));
}

// Feeds `sent` to parseSOCKS5Address, split into writes of `chunk` bytes, then ends the stream.
SOCKS5Parse ParseFed(uint8_t atyp, const std::string& sent, size_t chunk) {
  net::io_context& ioc = test::LongLivedContext();
  auto [client, b] = test::SocketPair(ioc.get_executor());
  tcp::socket& a = client;  // a name of its own: clang 14 cannot capture a structured binding
  bufferedConn conn(std::move(b));
  std::thread writer([&a, sent, chunk] {
    for (size_t i = 0; i < sent.size(); i += chunk) {
      net::write(a, net::buffer(sent.substr(i, chunk)));
    }
    a.shutdown(tcp::socket::shutdown_send);
  });
  SOCKS5Parse out = test::RunTask(ioc, parseSOCKS5Address(conn, atyp));
  writer.join();
  return out;
}

TEST(SOCKS5Address, EveryTruncationAndSplit) {
  struct Case {
    uint8_t atyp;
    std::string bytes;
    std::string host;
    uint16_t port;
    std::string cut_error;  // prefix of the error at each truncation point before the port
  };
  const Case kCases[] = {
      {0x01, std::string("\x7f\x00\x00\x01\x1f\x90", 6), "127.0.0.1", 8080, "read IPv4"},
      {0x03, std::string("\x09localhost\x00\x50", 12), "localhost", 80, "read domain"},
      {0x03, std::string("\x00\x00\x50", 3), "", 80, "read domain len"},
      {0x04, std::string(15, '\0') + "\x01" + "\x01\xbb", "::1", 443, "read IPv6"},
  };
  for (const auto& c : kCases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, c.bytes.size()}) {
      SOCKS5Parse whole = ParseFed(c.atyp, c.bytes, chunk);
      EXPECT_EQ(whole.error, "");
      EXPECT_EQ(whole.target.Host, c.host);
      EXPECT_EQ(whole.target.Port, c.port);
    }
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SOCKS5Parse part = ParseFed(c.atyp, c.bytes.substr(0, cut), 1);
      const size_t port_at = c.bytes.size() - 2;
      std::string want;
      if (cut >= port_at) {
        want = std::string("read port: ") + (cut == port_at ? "EOF" : "unexpected EOF");
      } else if (c.atyp == 0x03 && cut == 0) {
        want = "read domain len: EOF";
      } else if (c.atyp == 0x03) {
        want = std::string("read domain: ") + (cut == 1 ? "EOF" : "unexpected EOF");
      } else {
        want = c.cut_error + ": " + (cut == 0 ? "EOF" : "unexpected EOF");
      }
      EXPECT_EQ(part.error, want) << "atyp " << int(c.atyp) << " cut at " << cut;
    }
  }
  EXPECT_EQ(ParseFed(0x05, "", 1).error, "unsupported address type: 0x05");
}

}  // namespace
}  // namespace veltrane::proxy
