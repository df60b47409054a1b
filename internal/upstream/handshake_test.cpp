/*
 * Unit tests for the upstream handshake functions, driven by tables of cases. They check that kind
 * names match regardless of case, that each CONNECT encoder sends literals and names byte for byte
 * or refuses them, and that credentials are carried exactly as each protocol allows or refused
 * with the same cause by every encoder. Every decoder is fed each answer whole with trailing
 * tunnel bytes, and at every truncation, to show when it becomes done and when it fails. Further
 * cases pin the byte at which a foreign protocol is rejected and the size bound on an HTTP answer
 * head.
 */
#include "internal/upstream/handshake.h"

#include <gtest/gtest.h>

#include <functional>

namespace veltrane::upstream {
namespace {

using namespace std::string_literals;

// Matching ignores case and nothing else: suffixes, shorter names and a trailing space give no
// kind.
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
  using Encoder = std::function<Request(std::string_view, uint16_t)>;
  struct Case {
    Encoder encode;
    std::string host;
    uint16_t port;
    std::string bytes;  // "" when refused
  };
  const Encoder s5 = EncodeSOCKS5Connect;
  // The SOCKS4 and HTTP encoders are wrapped to the host-and-port signature, so they run without
  // credentials here.
  const Encoder s4 = [](std::string_view h, uint16_t p) { return EncodeSOCKS4Connect(h, p); };
  const Encoder http = [](std::string_view h, uint16_t p) { return EncodeHTTPConnect(h, p); };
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
  // Bytes and error are tied together: exactly one of them is non-empty in every case.
  for (const Case& c : kCases) {
    Request r = c.encode(c.host, c.port);
    EXPECT_EQ(r.bytes, c.bytes) << c.host;
    EXPECT_EQ(r.error.empty(), !c.bytes.empty()) << c.host;
  }
  // Without credentials, the greeting offers method 0x00 alone.
  EXPECT_EQ(EncodeSOCKS5Greeting(), "\x05\x01\x00"s);
}

// Credentials go to each kind of node as its protocol carries them, exactly, or not at all.
TEST(UpstreamRequest, CredentialsGoAsGivenOrNotAtAll) {
  const Credentials alice{"alice", "s3cret"};
  EXPECT_EQ(EncodeSOCKS5Greeting(true), "\x05\x02\x00\x02"s);
  EXPECT_EQ(EncodeSOCKS5Greeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(EncodeSOCKS5Auth(alice).bytes,
            "\x01\x05"
            "alice\x06"
            "s3cret"s);
  const std::string longest(kMaxCredential, 'x');
  // At the bound, each length byte is 0xff (255).
  EXPECT_EQ(EncodeSOCKS5Auth({longest, longest}).bytes, "\x01\xff"s + longest + "\xff"s + longest);
  // An empty user name still goes out with its zero length byte.
  EXPECT_EQ(EncodeSOCKS5Auth({"", "p"}).bytes, "\x01\x00\x01p"s);
  // ':' is allowed in a SOCKS5 user name, since no Basic join happens there.
  EXPECT_EQ(EncodeSOCKS5Auth({"a:b", ""}).bytes,
            "\x01\x03"
            "a:b\x00"s);

  // SOCKS4: the user name is the user ID, before the name of SOCKS4a; the password stays home.
  EXPECT_EQ(EncodeSOCKS4Connect("10.1.2.3", 443, alice).bytes,
            "\x04\x01\x01\xbb\x0a\x01\x02\x03"
            "alice\x00"s);
  EXPECT_EQ(EncodeSOCKS4Connect("example.com", 80, {"a:b", "p"}).bytes,
            "\x04\x01\x00\x50\x00\x00\x00\x01"
            "a:b\x00"
            "example.com\x00"s);

  // HTTP: Basic over "user:pass", every padding length.
  struct Basic {
    Credentials c;
    std::string token;
  };
  // User and password joined by ':' come to 19, 2, 3, 3 and 4 bytes, so the tokens end in two,
  // one, no, no and two '=' characters.
  const Basic kBasic[] = {
      {{"Aladdin", "open sesame"}, "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {{"a", ""}, "YTo="},
      {{"ab", ""}, "YWI6"},
      {{"", "pw"}, "OnB3"},
      {{"\xff\xfe", "\x01"}, "//46AQ=="},
  };
  for (const Basic& b : kBasic) {
    EXPECT_EQ(
        EncodeHTTPConnect("h", 1, b.c).bytes,
        "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic " + b.token + "\r\n\r\n")
        << b.token;
  }

  // What no node can be given, and what an HTTP node cannot: never quoted in the cause.
  struct Bad {
    Kind kind;
    Credentials c;
    std::string error;  // "" when they can be offered
  };
  // One byte past the bound, to trip the length check.
  const std::string too_long(kMaxCredential + 1, 'x');
  const Bad kBad[] = {
      {Kind::kSOCKS5, alice, ""},
      {Kind::kSOCKS5, {}, ""},
      {Kind::kSOCKS5, {longest, longest}, ""},
      {Kind::kSOCKS5, {too_long, "p"}, "node user name longer than 255 bytes"},
      {Kind::kSOCKS4, {"u", too_long}, "node password longer than 255 bytes"},
      {Kind::kHTTP, {"a\0b"s, "p"}, "node user name holds a NUL"},
      {Kind::kHTTPS, {"u", "p\0"s}, "node password holds a NUL"},
      {Kind::kHTTP, {"a:b", "p"}, "node user name holds ':'"},
      {Kind::kHTTPS, {":", ""}, "node user name holds ':'"},
      {Kind::kHTTP, {"u", "p:q"}, ""},
      {Kind::kSOCKS5, {"a:b", "p"}, ""},
      {Kind::kSOCKS4, {"a:b", "p"}, ""},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.error);
    EXPECT_EQ(CredentialsError(b.kind, b.c), b.error);
    // Each kind's encoder must refuse the same credentials with the same cause as
    // CredentialsError, producing no bytes; accepted credentials must produce bytes.
    Request r = b.kind == Kind::kSOCKS5   ? EncodeSOCKS5Auth(b.c)
                : b.kind == Kind::kSOCKS4 ? EncodeSOCKS4Connect("10.1.2.3", 1, b.c)
                                          : EncodeHTTPConnect("h", 1, b.c);
    EXPECT_EQ(r.error, b.error);
    EXPECT_EQ(r.bytes.empty(), !b.error.empty());
  }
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
  // The extra Via header makes sure used stops at the empty line, not at the first line end.
  const std::string head = "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n";
  // Each name labels its case in failure traces, and errors are compared as full strings.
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
      // Without credentials offered, a node that wants them says so; with them, it may choose
      // either method, and a refusal of theirs is named as such.
      {"choice wants", DecodeSOCKS5Choice, "\x05\x02"s, "node wants credentials"},
      {"creds choice none", DecodeSOCKS5ChoiceWithCredentials, "\x05\x00"s, ""},
      {"creds choice auth", DecodeSOCKS5ChoiceWithCredentials, "\x05\x02"s, ""},
      {"creds choice refused", DecodeSOCKS5ChoiceWithCredentials, "\x05\xff"s,
       "node accepts none of the offered methods"},
      {"creds choice gssapi", DecodeSOCKS5ChoiceWithCredentials, "\x05\x01"s,
       "no acceptable method (0x01)"},
      {"creds choice v4", DecodeSOCKS5ChoiceWithCredentials, "\x04\x02"s,
       "bad SOCKS5 version 0x04"},
      {"auth", DecodeSOCKS5AuthReply, "\x01\x00"s, ""},
      {"auth refused", DecodeSOCKS5AuthReply, "\x01\x01"s, "node refused the credentials"},
      {"auth refused ff", DecodeSOCKS5AuthReply, "\x01\xff"s, "node refused the credentials"},
      {"auth version", DecodeSOCKS5AuthReply, "\x05\x00"s, "bad credentials reply version 0x05"},
      {"s4 user", DecodeSOCKS4ReplyWithUserID, "\x00\x5a\0\0\0\0\0\0"s, ""},
      {"s4 user refused", DecodeSOCKS4ReplyWithUserID, "\x00\x5d\0\0\0\0\0\0"s,
       "node refused the credentials"},
      {"s4 user other", DecodeSOCKS4ReplyWithUserID, "\x00\x5b\0\0\0\0\0\0"s,
       "refused with reply 0x5b"},
      {"s4 no user 5d", DecodeSOCKS4Reply, "\x00\x5d\0\0\0\0\0\0"s, "refused with reply 0x5d"},
      {"http creds 200", DecodeHTTPConnectReplyWithCredentials, head, ""},
      {"http creds 407", DecodeHTTPConnectReplyWithCredentials,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "node refused the credentials"},
      {"http creds 401", DecodeHTTPConnectReplyWithCredentials, "HTTP/1.0 401 Unauthorized\r\n\r\n",
       "node refused the credentials"},
      {"http 401", DecodeHTTPConnectReply, "HTTP/1.0 401 Unauthorized\r\n\r\n",
       "refused with status 401"},
      {"http creds 403", DecodeHTTPConnectReplyWithCredentials, "HTTP/1.0 403 No\r\n\r\n",
       "refused with status 403"},
      {"http creds junk", DecodeHTTPConnectReplyWithCredentials, "HTTP/1.1 4070\r\n\r\n",
       "malformed status line"},
  };
  // The tail begins with 0x05 and holds an empty line, so a decoder reading past its answer would
  // misjudge the length or the verdict.
  const std::string tail = "\x05tunnel bytes\r\n\r\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fed whole with the tail behind it, a good answer must be done with used equal to its own
    // length, and a bad one must fail with the expected cause.
    Step whole = c.decode(c.answer + tail);
    if (c.error.empty()) {
      ASSERT_EQ(whole.status, Step::kDone);
      EXPECT_EQ(whole.used, c.answer.size());
    } else {
      ASSERT_EQ(whole.status, Step::kFailed);
      EXPECT_EQ(whole.error, c.error);
    }
    // No proper prefix may be done. When a prefix already fails, its cause must match the whole
    // answer's, so an early verdict is never a different one.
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
  // One byte is enough to reject a wrong SOCKS5 version.
  EXPECT_EQ(DecodeSOCKS5Choice("\x04"s).error, "bad SOCKS5 version 0x04");
  EXPECT_EQ(DecodeHTTPConnectReply("SSH-2.0").error, "malformed status line");
  struct Case {
    std::string answer;
    size_t decided;  // bytes in when the verdict comes
    bool ok;
  };
  // decided is 12 for a well-formed start, or else the position of the first byte that breaks the
  // shape plus one: "HTTP/2" fails at byte 6, "HTTP/1.x" at byte 8 and "SSH" at byte 1.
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
    // Cutting at every length up to the whole shows that the verdict never changes once it is
    // made.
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
  // This head has no empty line and runs past the bound.
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHTTPHead, 'x');
  // One byte short of the bound, an unended head still waits for more.
  EXPECT_EQ(DecodeHTTPConnectReply(head.substr(0, kMaxHTTPHead - 1)).status, Step::kNeedMore);
  Step over = DecodeHTTPConnectReply(head);
  EXPECT_EQ(over.status, Step::kFailed);
  EXPECT_EQ(over.error, "answer head longer than 65536 bytes");
  // A head that ends just inside the bound opens the tunnel.
  std::string fits = "HTTP/1.1 200 OK\r\nX: ";
  // Leaving 4 bytes for the final CRLF CRLF makes the head exactly kMaxHTTPHead bytes, the largest
  // accepted; the "more" appended after it is left to the tunnel.
  fits += std::string(kMaxHTTPHead - fits.size() - 4, 'x') + "\r\n\r\n";
  EXPECT_EQ(DecodeHTTPConnectReply(fits + "more").used, kMaxHTTPHead);
}

}  // namespace
}  // namespace veltrane::upstream
