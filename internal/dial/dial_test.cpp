/*
 * Tests for the dialler. SplitHostPort and InterleaveFamilies are checked against fixed tables.
 * Dial and ConnectFirst run to completion through test::RunTask against loopback listeners bound
 * to port 0, so the kernel picks a free port. A listener that is closed again serves as a refusing
 * port. FullBacklog's listener never finishes a handshake, which makes deadlines and staggered
 * attempts testable without any outside network.
 */
#include "internal/dial/dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "internal/common/test_util.h"
#include "internal/dial/socket.h"

namespace veltrane::dial {
namespace {

using std::chrono::seconds;

// An empty host (":80", "[]:80") or an empty port ("host:") is not an error. Every error text
// repeats the whole input after "address ".
TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case kCases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"example.test:443", "example.test", "443", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      {"host:", "host", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
  };
  for (const auto& c : kCases) {
    HostPort hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
    EXPECT_EQ(hp.error, c.error) << c.in;
  }
}

TEST(InterleaveFamilies, AlternatesStartingWithFirst) {
  auto a = [](const char* s) { return net::ip::make_address(s); };
  auto out = InterleaveFamilies({a("::1"), a("::2"), a("::3"), a("10.0.0.1")});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], a("::1"));
  EXPECT_EQ(out[1], a("10.0.0.1"));
  EXPECT_EQ(out[2], a("::2"));
  EXPECT_EQ(out[3], a("::3"));
}

class DialTest : public ::testing::Test {
 protected:
  DialResult DialNow(std::string address, seconds timeout = seconds(5)) {
    return test::RunTask(ioc_, Dial(address, timeout));
  }
  // Dial requires the io_context to outlive any lookup abandoned at a deadline, so every test
  // shares one long-lived context instead of making one per test.
  net::io_context& ioc_ = test::LongLivedContext();
};

TEST_F(DialTest, ConnectsToLiteralAndLocalhost) {
  tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const auto port = std::to_string(acceptor.local_endpoint().port());
  // The ":port" case checks that an empty host reaches this machine. The no_delay check confirms
  // that the returned socket was tuned, not merely connected.
  for (const std::string addr : {"127.0.0.1:" + port, "localhost:" + port, ":" + port}) {
    DialResult r = DialNow(addr);
    EXPECT_TRUE(r.ok()) << addr << ": " << r.error;
    if (r.ok()) {
      EXPECT_EQ(r.socket.remote_endpoint().port(), acceptor.local_endpoint().port());
      tcp::no_delay no_delay;
      r.socket.get_option(no_delay);
      EXPECT_TRUE(no_delay.value());
    }
  }
}

TEST_F(DialTest, ErrorTexts) {
  // A port nothing listens on: bind one and close it again.
  uint16_t dead_port;
  {
    // The acceptor is destroyed at the end of this block, so connecting to its port should be
    // refused.
    tcp::acceptor a(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    dead_port = a.local_endpoint().port();
  }
  const std::string dead = std::to_string(dead_port);
  struct Case {
    std::string address;
    std::string error;
  };
  // Each case expects the full "dial tcp ..." text. An out-of-range port is reported by the port
  // alone, and a non-numeric port goes to a service lookup.
  const Case kCases[] = {
      {"127.0.0.1:" + dead, "dial tcp 127.0.0.1:" + dead + ": connect: connection refused"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"127.0.0.1:nosuchservice", "dial tcp: lookup tcp/nosuchservice: unknown port"},
      {"no-such-host.invalid:80", "dial tcp: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : kCases) {
    DialResult r = DialNow(c.address);
    EXPECT_FALSE(r.timed_out) << c.address;
    if (c.address.starts_with("no-such-host")) {
      // Without a reachable name server the resolver may answer differently; it must fail.
      EXPECT_TRUE(r.error.starts_with("dial tcp: lookup no-such-host.invalid: ")) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error) << c.address;
    }
  }
}

// The parsers and the resolver read C strings: a name with a zero byte must be refused whole, never
// dialled as the part before it; other control bytes are no name either. The error, which ends up
// on the console, shows them escaped.
TEST_F(DialTest, NameWithZeroByteIsRefusedNotCut) {
  tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const auto port = std::to_string(acceptor.local_endpoint().port());
  using namespace std::string_literals;
  const std::pair<std::string, std::string> kCases[] = {
      {"127.0.0.1\0.example"s, "127.0.0.1\\x00.example"},
      {"localhost\0evil"s, "localhost\\x00evil"},
      {"\0"s, "\\x00"},
      {"localhost\r\n"s, "localhost\\x0d\\x0a"},
      {"local\x7fhost"s, "local\\x7fhost"},
  };
  // Each control byte must appear escaped as \x followed by two lowercase hex digits, and the dial
  // must fail at once rather than time out.
  for (const auto& [host, shown] : kCases) {
    DialResult r = DialNow(JoinHostPort(host, port));
    EXPECT_EQ(r.error, "dial tcp: lookup " + shown + ": no such host");
    EXPECT_FALSE(r.timed_out);
  }
  // Only control bytes and 0x7f are refused. A space (0x20), an underscore and UTF-8 bytes all
  // pass UnusableName.
  for (const std::string_view name : {"under_score.example", "bücher.example", "a b"}) {
    EXPECT_FALSE(UnusableName(name)) << name;
  }
  // A zero byte in the port must also make the dial fail, rather than letting it connect to the
  // listening port before that byte.
  DialResult r = DialNow("127.0.0.1:"s + port + "\0x"s);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(LookupHost("localhost\0evil"s).error, "no such host");
  // A non-blocking accept that returns would_block shows that none of the dials above reached the
  // listener through the part of a name before its zero byte.
  acceptor.non_blocking(true);
  error_code ec;
  tcp::socket stray(ioc_);
  acceptor.accept(stray, ec);
  EXPECT_EQ(ec, net::error::would_block) << "a connection reached the cut address";
}

// A listener whose accept queue is full never completes a handshake, so a dial to it hangs.
struct FullBacklog {
  explicit FullBacklog(net::io_context& ioc) : acceptor(ioc), fillers() {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    // A backlog of 0 keeps the accept queue as small as possible. Eight pending connects fill it,
    // so later handshakes stay unanswered.
    acceptor.listen(0);
    // Plain non-blocking connects: once the queue is full they stay pending.
    const auto ep = acceptor.local_endpoint();
    for (int i = 0; i < 8; ++i) {
      fillers.emplace_back(ioc);
      fillers.back().open(tcp::v4());
      fillers.back().non_blocking(true);
      ::connect(fillers.back().native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
    }
  }
  tcp::acceptor acceptor;
  std::vector<tcp::socket> fillers;
};

// Only one address is tried, so the one-second deadline expires during connection set-up. The
// result must then be marked timed_out and read "i/o timeout".
TEST_F(DialTest, DeadlineCoversConnectionSetUp) {
  FullBacklog hole(ioc_);
  const auto ep = hole.acceptor.local_endpoint();
  DialResult r = DialNow("127.0.0.1:" + std::to_string(ep.port()), seconds(1));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error, "dial tcp 127.0.0.1:" + std::to_string(ep.port()) + ": i/o timeout");
}

// The first endpoint hangs. The second attempt starts 250 ms later without waiting for it and
// connects well inside the five seconds.
TEST_F(DialTest, DeadAddressDoesNotEatTheDeadline) {
  FullBacklog hole(ioc_);
  tcp::acceptor good(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  std::vector<tcp::endpoint> endpoints = {hole.acceptor.local_endpoint(), good.local_endpoint()};
  DialResult r =
      test::RunTask(ioc_, ConnectFirst(endpoints, std::chrono::steady_clock::now() + seconds(5)));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.socket.remote_endpoint(), good.local_endpoint());
}

// Both acceptors are closed when the loop ends, so both attempts are refused. The error must name
// the first endpoint, even though both fail.
TEST_F(DialTest, AllAttemptsRefusedReportsTheFirst) {
  std::vector<tcp::endpoint> endpoints;
  for (int i = 0; i < 2; ++i) {
    tcp::acceptor a(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    endpoints.push_back(a.local_endpoint());
  }
  DialResult r =
      test::RunTask(ioc_, ConnectFirst(endpoints, std::chrono::steady_clock::now() + seconds(5)));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.error, "dial tcp 127.0.0.1:" + std::to_string(endpoints[0].port()) +
                         ": connect: connection refused");
}

}  // namespace
}  // namespace veltrane::dial
