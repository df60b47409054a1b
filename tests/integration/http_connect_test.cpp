// HTTP CONNECT tunnels through the real engine, with curl and with raw sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>

#include "internal/common/test_util.h"
#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The replies are matched byte for byte. The 200 carries no header fields, so whatever follows its
// blank line comes from the destination.
constexpr std::string_view k200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view k502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view k405 = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";

class HTTPConnect : public SharedEngine {
 protected:
  // Sends `request` through the proxy; returns the socket, or -1.
  static int Open(std::string_view request) {
    // 1080 is the engine's listening port. An empty request opens the connection and sends
    // nothing.
    int fd = Connect(1080);
    EXPECT_GE(fd, 0);
    // The send is skipped on a failed connect so SendAll never gets -1. The caller still receives
    // -1, and its later reads fail after EXPECT_GE has recorded the error.
    if (fd >= 0 && !request.empty()) SendAll(fd, request);
    return fd;
  }
};

TEST_F(HTTPConnect, CurlTransfersLargeBodiesBothWays) {
  // The +7 keeps the length off a round size, so a truncated or padded transfer shows up in the
  // size check.
  const std::string download = Pattern(32 * 1024 * 1024 + 7);
  Server server([&](int fd) { ServeHTTP(fd, download); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string dir = engine_->workdir();

  // curl's -p makes it tunnel with CONNECT even for a plain http URL, so the engine sees a tunnel
  // and not a forwarded GET.
  auto get =
      RunCommand({"curl", "-sS", "-p", "-x", "http://127.0.0.1:1080", "-o", dir + "/down.bin", url},
                 milliseconds(120000));
  ASSERT_EQ(get.status, 0) << get.err;
  std::ifstream in(dir + "/down.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got.size(), download.size());
  // EXPECT_TRUE is used instead of EXPECT_EQ so a mismatch does not print two 32 MiB strings.
  EXPECT_TRUE(got == download);

  // Worked length: 25165824 + 3 - 5 = 25165822 bytes, taken from offset 5 of the pattern.
  const std::string upload = Pattern(24 * 1024 * 1024 + 3).substr(5);
  std::ofstream(dir + "/up.bin", std::ios::binary) << upload;
  auto post =
      RunCommand({"curl", "-sS", "-p", "-x", "http://127.0.0.1:1080", "--data-binary",
                  "@" + dir + "/up.bin", "-H", "Content-Type: application/octet-stream", url},
                 milliseconds(120000));
  ASSERT_EQ(post.status, 0) << post.err;
  // Comparing against Sha256(upload) proves the whole body arrived without echoing 24 MiB back.
  EXPECT_EQ(post.out, Sha256(upload));
  EXPECT_TRUE(engine_->WaitForLine("[HTTP] Tunnel established: 127.0.0.1:"));
  EXPECT_TRUE(engine_->WaitForLine("↔ 127.0.0.1:" + std::to_string(server.port())));
}

TEST_F(HTTPConnect, SuccessReplyThenDestinationBytesThenEndOfStream) {
  // The destination speaks first and closes; the client stays silent and must still see the end.
  Server server([](int fd) { SendAll(fd, "hello from the destination"); });
  const std::string dest = "127.0.0.1:" + std::to_string(server.port());
  int fd = Open("CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n\r\n");
  bool closed = false;
  // RecvAll collects bytes until end of stream or the timeout, and reports through `closed` which
  // of the two ended it.
  std::string got = RecvAll(fd, seconds(10), &closed);
  EXPECT_EQ(got, std::string(k200) + "hello from the destination");
  EXPECT_TRUE(closed) << "end of stream did not reach the client";
  Close(fd);
  EXPECT_TRUE(engine_->WaitForLine("[HTTP] CONNECT → " + dest));
}

TEST_F(HTTPConnect, EarlyBytesBehindTheHeadReachTheDestinationFirst) {
  Server server(Echo);
  const std::string dest = "127.0.0.1:" + std::to_string(server.port());
  // There is no Host field, and the bytes after the blank line are sent in the same write as the
  // head.
  int fd = Open("CONNECT " + dest + " HTTP/1.1\r\n\r\nearly bytes|");
  // 12 is the length of "early bytes|". Echo returns them right after the 200, before "later" is
  // sent.
  EXPECT_EQ(RecvN(fd, k200.size() + 12), std::string(k200) + "early bytes|");
  SendAll(fd, "later");
  EXPECT_EQ(RecvN(fd, 5), "later");
  Close(fd);
}

TEST_F(HTTPConnect, HeadArrivingInPiecesIsReadToItsEnd) {
  // The first read sees only part of the head (cut inside the request line, then inside a
  // field); the rest and the early bytes come later.
  Server server(Echo);
  const std::string dest = "127.0.0.1:" + std::to_string(server.port());
  const std::string head = "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n\r\n";
  // A cut at 12 ends at "CONNECT 127.", inside the request line. A cut at size-5 keeps the last
  // port digit and the final "\r\n\r\n" back, splitting the Host field.
  for (size_t cut : {size_t{12}, head.size() - 5}) {
    int fd = Open(head.substr(0, cut));
    // The pause lets the engine's first read see only the first piece.
    std::this_thread::sleep_for(milliseconds(100));
    SendAll(fd, head.substr(cut) + "ping");
    EXPECT_EQ(RecvN(fd, k200.size() + 4), std::string(k200) + "ping") << "cut at " << cut;
    Close(fd);
  }
}

TEST_F(HTTPConnect, IPv6Destination) {
  Server server(Echo, "::1");
  int fd = Open("CONNECT [::1]:" + std::to_string(server.port()) + " HTTP/1.1\r\n\r\nping");
  EXPECT_EQ(RecvN(fd, k200.size() + 4), std::string(k200) + "ping");
  Close(fd);
}

TEST_F(HTTPConnect, RefusalsAreByteExact) {
  // A port is taken and then released, so dialling it is refused.
  Listener dead = Listen();
  const std::string dead_port = std::to_string(dead.port);
  Close(dead.fd);  // nothing listens there any more

  struct Case {
    std::string request;
    std::string_view reply;
    std::string log;
  };
  // The method is matched case-sensitively, so "Connect" gets the same 405 as COPY. A missing port
  // is a dial failure (502), not a parse error.
  const Case kCases[] = {
      {"CONNECT 127.0.0.1:" + dead_port + " HTTP/1.1\r\n\r\n", k502,
       "[HTTP] Dial failed 127.0.0.1:" + dead_port + ": dial tcp 127.0.0.1:" + dead_port +
           ": connect: connection refused"},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", k502,
       "[HTTP] Dial failed 127.0.0.1: dial tcp: address 127.0.0.1: missing port in address"},
      {"CONNECT no-such-host.invalid:80 HTTP/1.1\r\n\r\n", k502,
       "[HTTP] Dial failed no-such-host.invalid:80: dial tcp: lookup no-such-host.invalid"},
      {"COPY /file HTTP/1.1\r\nHost: x\r\n\r\n", k405, "[HTTP] Unsupported method: COPY"},
      {"Connect /x HTTP/1.1\r\nHost: x\r\n\r\n", k405, "[HTTP] Unsupported method: Connect"},
  };
  for (const auto& c : kCases) {
    int fd = Open(c.request);
    bool closed = false;
    EXPECT_EQ(RecvAll(fd, seconds(10), &closed), c.reply) << c.request;
    EXPECT_TRUE(closed) << c.request;
    Close(fd);
    EXPECT_TRUE(engine_->WaitForLine(c.log)) << c.log;
  }
}

TEST_F(HTTPConnect, SilentDestinationTimesOutWith502) {
  test::BlackHole hole;
  const std::string dest = "127.0.0.1:" + std::to_string(hole.port());
  int fd = Open("CONNECT " + dest + " HTTP/1.1\r\n\r\n");
  bool closed = false;
  // The engine's dial timeout must expire within this 15 s read budget for the 502 to arrive.
  EXPECT_EQ(RecvAll(fd, seconds(15), &closed), k502);
  EXPECT_TRUE(closed);
  Close(fd);
  EXPECT_TRUE(
      engine_->WaitForLine("[HTTP] Dial failed " + dest + ": dial tcp " + dest + ": i/o timeout"));
}

TEST_F(HTTPConnect, MalformedHeadClosesWithoutReply) {
  // The \x01 control byte inside the method makes the head unparseable. The engine sends no status
  // line at all.
  int fd = Open("CONNECT\x01 nonsense\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(RecvAll(fd, seconds(5), &closed), "");
  EXPECT_TRUE(closed);
  Close(fd);
  EXPECT_TRUE(engine_->WaitForLine("[HTTP] Request read error: "));
}

TEST_F(HTTPConnect, UnknownFirstBytesAreClosedAndLogged) {
  // HEAD is not answered with 405 like COPY. It is refused by its first byte 0x48 ('H') before any
  // HTTP handling, as is 0x16.
  for (std::string_view sent :
       {std::string_view("\x16\x03\x01\x00"), std::string_view("HEAD / HTTP/1.1\r\n\r\n")}) {
    int fd = Open(sent);
    EXPECT_TRUE(PeerClosed(fd));
    Close(fd);
  }
  EXPECT_TRUE(engine_->WaitForLine("[PROXY] Unknown protocol starting with byte: 0x16"));
  EXPECT_TRUE(engine_->WaitForLine("[PROXY] Unknown protocol starting with byte: 0x48"));
}

TEST_F(HTTPConnect, AbandonedConnectionsLeakNoDescriptors) {
  // The destination reads for up to 5 s, so good tunnels are still open while their clients
  // abandon them.
  Server server([](int fd) { RecvAll(fd, seconds(5)); });
  Listener dead = Listen();
  Close(dead.fd);
  // Let earlier tests' connections finish closing before taking the baseline.
  std::this_thread::sleep_for(milliseconds(500));
  const int baseline = engine_->OpenFds();
  const std::string good =
      "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n\r\n";
  const std::string refused =
      "CONNECT 127.0.0.1:" + std::to_string(dead.port) + " HTTP/1.1\r\n\r\n";
  // The kinds are: nothing, an unknown byte, a head cut mid-line, a malformed head, a good tunnel,
  // a refused dial, and a good head missing its final "\r\n".
  const std::string kinds[] = {"",   "\x99",  "CONNECT 127.0.0.1:1 HTT",      "C\r\n\r\n",
                               good, refused, good.substr(0, good.size() - 2)};
  // 300 rounds of 7 kinds open 2100 connections.
  for (int round = 0; round < 300; ++round) {
    for (const auto& sent : kinds) {
      int fd = Connect(1080);
      ASSERT_GE(fd, 0);
      if (!sent.empty()) SendAll(fd, sent);
      if (round % 2 == 0) {
        // Half of them reset instead of closing cleanly.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      Close(fd);
    }
  }
  int now = -1;
  // The loop polls for up to 200 × 50 ms = 10 s for the engine's descriptor count to fall back to
  // the baseline.
  for (int i = 0; i < 200 && now != baseline; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    now = engine_->OpenFds();
  }
  EXPECT_EQ(now, baseline);
}

}  // namespace
}  // namespace veltrane::testing
