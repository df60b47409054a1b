/*
 * Tests the SOCKS wire helpers: SOCKS4 header decoding and replies, SOCKS5 replies and bound
 * tails, IPv6 host text, and the prefix decoders at every truncation point. For the decoders it
 * checks that following their need values reads a message exactly to its end. The last test drives
 * parseSOCKS5Address over a real socket pair fed in chunks by a writer thread, then cut at every
 * point, and checks the error text the handler would log.
 */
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
    // The port bytes 0x1f 0x90 decode big-endian to 8080 in every case.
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
  // The cases cover compressing the longest zero run, leaving a lone zero group as it is, dotted
  // text for IPv4-mapped addresses, and lower-case output.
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
  // 0x1234 goes out as 0x12 0x34 after the four address bytes 127 0 0 2.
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

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A message read the way the handler reads it, starting from `start` bytes already in: asks the
// decoder how much more it needs and takes that much, until it needs nothing. Returns how many
// bytes were taken in all, so a reader that ran past the message or stopped short shows.
template <typename Decode>
size_t ReadAsTold(const std::string& msg, size_t start, Decode decode) {
  // The loop stops once have passes the message, so a decoder that asks for too much returns a
  // total above msg.size() instead of looping, and one that stops short returns less.
  size_t have = start;
  for (size_t need = decode(Bytes(msg.substr(0, have))).need; need != 0;
       need = decode(Bytes(msg.substr(0, have))).need) {
    have += need;
    if (have > msg.size()) break;
  }
  return have;
}

TEST(SOCKS5Greeting, EveryTruncationAndSplit) {
  struct Case {
    std::string bytes;
    bool no_auth;
  };
  // The 0x04 case shows that the decoder does not check the version: no_auth still comes out true.
  const Case kCases[] = {
      {std::string("\x05\x01\x00", 3), true},      {std::string("\x05\x03\x02\x01\x00", 5), true},
      {std::string("\x05\x02\x01\x02", 4), false}, {std::string("\x05\x00", 2), false},
      {std::string("\x04\x01\x00", 3), true},  // the caller refuses the version
  };
  for (const auto& c : kCases) {
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SOCKS5Greeting g = DecodeSOCKS5Greeting(Bytes(c.bytes.substr(0, cut)));
      // Example: for 05 03 02 01 00 cut at 3, need is 5 - 3 = 2; cut at 1, need is 2 - 1 = 1 byte
      // of the fixed part.
      EXPECT_EQ(g.need, cut < 2 ? 2 - cut : c.bytes.size() - cut) << "cut at " << cut;
      if (cut >= 1) {
        EXPECT_EQ(g.version, uint8_t(c.bytes[0]));
      }
      // no_auth is expected only for the whole greeting, never for a prefix.
      EXPECT_EQ(g.no_auth, cut == c.bytes.size() && c.no_auth) << "cut at " << cut;
      EXPECT_EQ(ReadAsTold(c.bytes, cut, DecodeSOCKS5Greeting), c.bytes.size());
    }
  }
  const SOCKS5RequestHeader h = DecodeSOCKS5RequestHeader({0x05, 0x01, 0x00, 0x03});
  EXPECT_EQ(h.version, 0x05);
  EXPECT_EQ(h.command, 0x01);
  EXPECT_EQ(h.atyp, 0x03);
}

TEST(SOCKS5Address, DecoderEveryTruncationAndSplit) {
  struct Field {
    const char* name;
    size_t length;
  };
  struct Case {
    uint8_t atyp;
    std::string bytes;
    std::vector<Field> fields;
    std::string host;
    uint16_t port;
  };
  // The empty name has no "read domain" field, and the 255-byte name with port ff ff is the
  // longest address, port 65535.
  const Case kCases[] = {
      {0x01,
       std::string("\x7f\x00\x00\x01\x1f\x90", 6),
       {{"read IPv4", 4}, {"read port", 2}},
       "127.0.0.1",
       8080},
      {0x03,
       std::string("\x09localhost\x00\x50", 12),
       {{"read domain len", 1}, {"read domain", 9}, {"read port", 2}},
       "localhost",
       80},
      {0x03, std::string("\x00\x00\x50", 3), {{"read domain len", 1}, {"read port", 2}}, "", 80},
      {0x03,
       std::string("\xff") + std::string(255, 'a') + "\xff\xff",
       {{"read domain len", 1}, {"read domain", 255}, {"read port", 2}},
       std::string(255, 'a'),
       65535},
      {0x04,
       std::string(15, '\0') + "\x01" + "\x01\xbb",
       {{"read IPv6", 16}, {"read port", 2}},
       "::1",
       443},
  };
  for (const auto& c : kCases) {
    auto decode = [&c](std::span<const uint8_t> in) { return DecodeSOCKS5Address(c.atyp, in); };
    // field indexes the field the cut falls in and field_end is where that field ends; each time
    // cut reaches field_end, the next field becomes current. Example: for localhost, cut 1 moves
    // to "read domain" with field_end 10, so need is 9.
    size_t field = 0, field_end = c.fields[0].length;
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      if (cut == field_end) field_end += c.fields[++field].length;
      SOCKS5Address a = decode(Bytes(c.bytes.substr(0, cut)));
      EXPECT_EQ(a.error, "");
      EXPECT_STREQ(a.field, c.fields[field].name) << "atyp " << int(c.atyp) << " cut at " << cut;
      EXPECT_EQ(a.need, field_end - cut) << "atyp " << int(c.atyp) << " cut at " << cut;
      EXPECT_EQ(ReadAsTold(c.bytes, cut, decode), c.bytes.size());
    }
    // Whole, and whole with the tunnel's first bytes behind it.
    for (const std::string& in : {c.bytes, c.bytes + "GET"}) {
      SOCKS5Address a = decode(Bytes(in));
      EXPECT_EQ(a.need, 0u);
      EXPECT_EQ(a.target.Host, c.host);
      EXPECT_EQ(a.target.Port, c.port);
    }
  }
  // Every ATYP other than 01, 03 and 04 fails with need 0 even on empty input, so no read is asked
  // for.
  for (auto [atyp, text] : {std::pair{0x00, "0x00"}, {0x02, "0x02"}, {0xff, "0xff"}}) {
    SOCKS5Address a = DecodeSOCKS5Address(atyp, {});
    EXPECT_EQ(a.error, std::string("unsupported address type: ") + text);
    EXPECT_EQ(a.need, 0u);
  }
}

// Feeds `sent` to parseSOCKS5Address, split into writes of `chunk` bytes, then ends the stream.
SOCKS5Parse ParseFed(uint8_t atyp, const std::string& sent, size_t chunk) {
  // The writer runs on its own thread so that its blocking writes interleave with the reads
  // RunTask drives through parseSOCKS5Address.
  net::io_context& ioc = test::LongLivedContext();
  auto [client, b] = test::SocketPair(ioc.get_executor());
  tcp::socket& a = client;  // a name of its own: clang 14 cannot capture a structured binding
  bufferedConn conn(std::move(b));
  std::thread writer([&a, sent, chunk] {
    for (size_t i = 0; i < sent.size(); i += chunk) {
      net::write(a, net::buffer(sent.substr(i, chunk)));
    }
    // Shutting down the send side gives the reader end of stream after the last chunk, which turns
    // a truncated message into EOF or unexpected EOF.
    a.shutdown(tcp::socket::shutdown_send);
  });
  SOCKS5Parse out = test::RunTask(ioc, parseSOCKS5Address(conn, atyp));
  // Joined before returning, since the writer holds a reference to the local socket a.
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
    // Chunks of 1, 2 and 3 bytes split fields across reads; the last size sends the whole message
    // in one write.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, c.bytes.size()}) {
      SOCKS5Parse whole = ParseFed(c.atyp, c.bytes, chunk);
      EXPECT_EQ(whole.error, "");
      EXPECT_EQ(whole.target.Host, c.host);
      EXPECT_EQ(whole.target.Port, c.port);
    }
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SOCKS5Parse part = ParseFed(c.atyp, c.bytes.substr(0, cut), 1);
      // The expected text depends on which field the stream ends in and whether any of that
      // field's bytes arrived. Example: IPv4 cut at 2 gives "read IPv4: unexpected EOF", and cut
      // at 4 gives "read port: EOF". For localhost, cut at 1 ends before the name, giving "read
      // domain: EOF". For the empty name port_at is 1, so cut 1 is already in the port.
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
  // An unknown ATYP fails in the decoder before any read, even when nothing was sent.
  EXPECT_EQ(ParseFed(0x05, "", 1).error, "unsupported address type: 0x05");
}

}  // namespace
}  // namespace veltrane::proxy
