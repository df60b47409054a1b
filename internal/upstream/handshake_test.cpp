#include "internal/upstream/handshake.h"

#include <gtest/gtest.h>

#include <functional>

namespace veltrane::upstream {
namespace {

using namespace std::string_literals;

TEST(UpstreamKind, TypeIsCaseInsensitive) {
  EXPECT_EQ(KindOf("socks5"), Kind::kSOCKS5);
  EXPECT_EQ(KindOf("Socks4"), Kind::kSOCKS4);
  EXPECT_EQ(KindOf("http"), Kind::kHTTP);
  EXPECT_EQ(KindOf("HTTPS"), Kind::kHTTPS);
  for (const char* t : {"", "SOCKS4A", "SOCKS", "HTTP ", "wireguard"}) {
    EXPECT_FALSE(KindOf(t).has_value()) << t;
  }
}

TEST(UpstreamRequest, DestinationsGoAsGiven) {
  struct Case {
    Request (*encode)(std::string_view, uint16_t);
    std::string host;
    uint16_t port;
    std::string bytes;  // "" when refused
  };
  const auto s5 = EncodeSOCKS5Connect, s4 = EncodeSOCKS4Connect, http = EncodeHTTPConnect;
  const Case kCases[] = {
      {s5, "10.1.2.3", 443, "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s},
      {s5, "example.com", 80,
       "\x05\x01\x00\x03\x0b"
       "example.com\x00\x50"s},
      {s5, "::1", 1, "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x01"s},
      {s5, "::ffff:1.2.3.4", 1, "\x05\x01\x00\x01\x01\x02\x03\x04\x00\x01"s},
      {s5, std::string(255, 'a'), 1, "\x05\x01\x00\x03\xff"s + std::string(255, 'a') + "\0\1"s},
      {s5, std::string(256, 'a'), 1, ""},
      {s4, "10.1.2.3", 443, "\x04\x01\x01\xbb\x0a\x01\x02\x03\x00"s},
      {s4, "example.com", 80,
       "\x04\x01\x00\x50\x00\x00\x00\x01\x00"
       "example.com\x00"s},
      {s4, "::1", 80, ""},
      {s4, "a\0b"s, 80, ""},
      {http, "example.com", 443,
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
      {http, "::1", 8, "CONNECT [::1]:8 HTTP/1.1\r\nHost: [::1]:8\r\n\r\n"},
      // A name that would add lines to the request, or split its first one.
      {http, "a\r\nX-Injected: 1\r\n\r\nGET http://b/ HTTP/1.1", 80, ""},
      {http, "a\nb", 80, ""},
      {http, "a b", 80, ""},
      {http, "a\0b"s, 80, ""},
      {http, "a\x7f", 80, ""},
  };
  for (const Case& c : kCases) {
    Request r = c.encode(c.host, c.port);
    EXPECT_EQ(r.bytes, c.bytes) << c.host;
    EXPECT_EQ(r.error.empty(), !c.bytes.empty()) << c.host;
  }
  EXPECT_EQ(EncodeSOCKS5Greeting(), "\x05\x01\x00"s);
}

// Each answer is fed whole, behind it some tunnel bytes, and at every truncation: a decoder is
// done exactly when the whole answer has arrived, uses only the answer, and fails exactly on the
// answers it must refuse, as soon as the deciding byte is in.
TEST(UpstreamAnswer, EveryTruncationAndWhatFollows) {
  using Decoder = std::function<Step(std::string_view)>;
  struct Case {
    const char* name;
    Decoder decode;
    std::string answer;
    std::string error;  // "" when the answer opens the tunnel
  };
  const std::string head = "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n";
  const Case kCases[] = {
      {"choice", DecodeSOCKS5Choice, "\x05\x00"s, ""},
      {"choice refused", DecodeSOCKS5Choice, "\x05\xff"s, "no acceptable method (0xff)"},
      {"choice v4", DecodeSOCKS5Choice, "\x04\x00"s, "bad SOCKS5 version 0x04"},
      {"s5 ipv4", DecodeSOCKS5Reply, "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s, ""},
      {"s5 ipv6", DecodeSOCKS5Reply, "\x05\x00\x00\x04"s + std::string(16, '\1') + "\1\2", ""},
      {"s5 name", DecodeSOCKS5Reply,
       "\x05\x00\x00\x03\x03"
       "abc\x00\x01"s,
       ""},
      {"s5 refused", DecodeSOCKS5Reply, "\x05\x05\x00\x01\0\0\0\0\0\0"s, "refused with reply 0x05"},
      {"s5 atyp", DecodeSOCKS5Reply, "\x05\x00\x00\x07"s, "unknown address type 0x07 in reply"},
      {"s4", DecodeSOCKS4Reply, "\x00\x5a\0\0\0\0\0\0"s, ""},
      {"s4 refused", DecodeSOCKS4Reply, "\x00\x5b\0\0\0\0\0\0"s, "refused with reply 0x5b"},
      {"http 200", DecodeHTTPConnectReply, head, ""},
      {"http 204 bare", DecodeHTTPConnectReply, "HTTP/1.0 204\r\n\r\n", ""},
      {"http 407", DecodeHTTPConnectReply, "HTTP/1.1 407 Auth\r\n\r\n", "refused with status 407"},
      {"http junk", DecodeHTTPConnectReply, "SSH-2.0-x\r\n\r\n", "malformed status line"},
  };
  const std::string tail = "\x05tunnel bytes\r\n\r\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Step whole = c.decode(c.answer + tail);
    if (c.error.empty()) {
      ASSERT_EQ(whole.status, Step::kDone);
      EXPECT_EQ(whole.used, c.answer.size());
    } else {
      ASSERT_EQ(whole.status, Step::kFailed);
      EXPECT_EQ(whole.error, c.error);
    }
    for (size_t n = 0; n < c.answer.size(); ++n) {
      Step part = c.decode(std::string_view(c.answer).substr(0, n));
      EXPECT_NE(part.status, Step::kDone) << n;
      if (part.status == Step::kFailed) {
        EXPECT_EQ(part.error, c.error) << n;
      }
    }
  }
}

// A server of another protocol that says a few bytes and then waits is known by its first foreign
// byte, not by a time-out. The start of a status line takes any status, judged byte by byte.
TEST(UpstreamAnswer, AnotherProtocolFailsAtItsFirstForeignByte) {
  EXPECT_EQ(DecodeSOCKS5Choice("\x04"s).error, "bad SOCKS5 version 0x04");
  EXPECT_EQ(DecodeHTTPConnectReply("SSH-2.0").error, "malformed status line");
  struct Case {
    std::string answer;
    size_t decided;  // bytes in when the verdict comes
    bool ok;
  };
  const Case kCases[] = {
      {"HTTP/1.1 200 Connection established\r\n", 12, true},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n", 12, true},
      {"HTTP/1.1 502", 12, true},
      {"SSH-2.0-OpenSSH_9.2\r\n", 1, false},
      {"HTTP/2 200 x", 6, false},
      {"HTTP/1.x 200", 8, false},
      {"HTTP/1.1 20x", 12, false},
      {"\x05\x00"s, 1, false},
  };
  for (const Case& c : kCases) {
    for (size_t n = 0; n <= c.answer.size(); ++n) {
      Step s = DecodeHTTPStatusLine(std::string_view(c.answer).substr(0, n));
      SCOPED_TRACE(c.answer + " cut at " + std::to_string(n));
      if (n < c.decided) {
        EXPECT_EQ(s.status, Step::kNeedMore);
      } else if (c.ok) {
        EXPECT_EQ(s.status, Step::kDone);
        EXPECT_EQ(s.used, 12u);
      } else {
        EXPECT_EQ(s.status, Step::kFailed);
        EXPECT_EQ(s.error, "malformed status line");
      }
    }
  }
}

TEST(UpstreamAnswer, HTTPHeadIsBounded) {
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHTTPHead, 'x');
  EXPECT_EQ(DecodeHTTPConnectReply(head.substr(0, kMaxHTTPHead - 1)).status, Step::kNeedMore);
  Step over = DecodeHTTPConnectReply(head);
  EXPECT_EQ(over.status, Step::kFailed);
  EXPECT_EQ(over.error, "answer head longer than 65536 bytes");
  // A head that ends just inside the bound opens the tunnel.
  std::string fits = "HTTP/1.1 200 OK\r\nX: ";
  fits += std::string(kMaxHTTPHead - fits.size() - 4, 'x') + "\r\n\r\n";
  EXPECT_EQ(DecodeHTTPConnectReply(fits + "more").used, kMaxHTTPHead);
}

}  // namespace
}  // namespace veltrane::upstream
