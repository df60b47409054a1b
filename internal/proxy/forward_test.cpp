/*
 * Checks the forwarder's pure pieces against tables of inputs and exact expected outputs, then
 * serves it for real. The ForwardServe fixture runs the accept loop on one loop thread and passes
 * each accepted socket to `multiplex`. Each Origin runs a one-connection server on a thread of its
 * own. The served tests drive a blocking client socket and check the timing and closing rules:
 * when the wait for an answer starts, the 504 after it, and a client leaving while the server is
 * silent.
 */
#include "internal/proxy/forward.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/control/state.h"
#include "internal/proxy/listener.h"

namespace veltrane::proxy {
namespace {

using namespace std::chrono_literals;

TEST(ForwardTarget, RoutesEachShapeOfTarget) {
  constexpr uint16_t kOwn = 1080;
  struct Case {
    std::string target;
    TargetRoute::Kind kind;
    // These fields are left empty or 0 for local and refused cases, because the loop checks them
    // only for kForward.
    std::string host = "";
    uint16_t port = 0;
    std::string authority = "", origin_form = "";
  };
  // The authority keeps the URL's own spelling ("h:0080", "Example.COM:8080"), while the port is
  // parsed as a number. An empty path becomes "/" and a bare query becomes "/?q".
  const Case kCases[] = {
      {"/status", TargetRoute::kLocal},
      {"*", TargetRoute::kLocal},
      {"http://127.0.0.1:1080/status", TargetRoute::kLocal},
      {"HTTP://LocalHost:1080/nodes?x=1", TargetRoute::kLocal},
      {"http://example.com/a/b?c=d&e", TargetRoute::kForward, "example.com", 80, "example.com",
       "/a/b?c=d&e"},
      {"http://Example.COM:8080", TargetRoute::kForward, "Example.COM", 8080, "Example.COM:8080",
       "/"},
      {"http://h?q", TargetRoute::kForward, "h", 80, "h", "/?q"},
      {"http://h:/x", TargetRoute::kForward, "h", 80, "h", "/x"},
      {"http://h:0080/x", TargetRoute::kForward, "h", 80, "h:0080", "/x"},
      {"http://[::1]:81/%7Ex", TargetRoute::kForward, "[::1]", 81, "[::1]:81", "/%7Ex"},
      {"http://127.0.0.1:1081/", TargetRoute::kForward, "127.0.0.1", 1081, "127.0.0.1:1081", "/"},
      {"http://127.0.0.1/status", TargetRoute::kForward, "127.0.0.1", 80, "127.0.0.1", "/status"},
      // Another spelling of the proxy port is forwarded; the connected socket tells it apart.
      {"http://127.0.0.2:1080/", TargetRoute::kForward, "127.0.0.2", 1080, "127.0.0.2:1080", "/"},
      {"http://0.0.0.0:1080/", TargetRoute::kForward, "0.0.0.0", 1080, "0.0.0.0:1080", "/"},
      {"https://example.com/", TargetRoute::kRefused},
      {"HTTPS://127.0.0.1:1080/status", TargetRoute::kRefused},
      {"ftp://example.com/", TargetRoute::kRefused},
      {"example.com:443", TargetRoute::kRefused},
      {"http:/x", TargetRoute::kRefused},
      {"http:///x", TargetRoute::kRefused},
      {"http://h/x#frag", TargetRoute::kRefused},
      {"http://user:pw@h/", TargetRoute::kRefused},
      {"http://ex%61mple.com/", TargetRoute::kRefused},
      {"http://[v1.x]/", TargetRoute::kRefused},
      {"http://h:0/", TargetRoute::kRefused},
      {"http://h:65536/", TargetRoute::kRefused},
      {"http://h:99999999999999999999/", TargetRoute::kRefused},
      {"http://h:8a/", TargetRoute::kRefused},
      {"http://h h/", TargetRoute::kRefused},
  };
  for (const Case& c : kCases) {
    const TargetRoute r = RouteTarget(c.target, kOwn);
    EXPECT_EQ(r.kind, c.kind) << c.target << " " << r.error;
    // An error text is expected exactly when the route is refused, never alongside a local or
    // forwarded one.
    EXPECT_EQ(r.error.empty(), c.kind != TargetRoute::kRefused) << c.target;
    // Only a forward carries a ForwardTarget worth comparing.
    if (c.kind != TargetRoute::kForward) continue;
    EXPECT_EQ(r.target.host, c.host) << c.target;
    EXPECT_EQ(r.target.port, c.port) << c.target;
    EXPECT_EQ(r.target.authority, c.authority) << c.target;
    EXPECT_EQ(r.target.origin_form, c.origin_form) << c.target;
  }
  // The control API's port is the listener's own, whatever it is.
  EXPECT_EQ(RouteTarget("http://localhost:9/", 9).kind, TargetRoute::kLocal);
  // Only the listener's port makes localhost local. With the listener at 9, localhost:1080 is just
  // another destination.
  EXPECT_EQ(RouteTarget("http://localhost:1080/", 9).kind, TargetRoute::kForward);
  // Address() writes the host as the URL gave it, so an IPv6 host keeps its brackets for dialling.
  EXPECT_EQ(RouteTarget("http://[::1]:1080/", kOwn).target.Address(), "[::1]:1080");
}

// The count runs through the empty line. "GET / HTTP/1.1\r\n" is 16 bytes and the empty line adds
// 2, giving 18. In the next case, "A: b\r\n" brings it to 24, and the second "\r\n\r\n" in the
// body is never reached.
TEST(ForwardHead, HeadSizeFindsTheFirstEmptyLine) {
  EXPECT_EQ(HeadSize(""), 0u);
  EXPECT_EQ(HeadSize("GET / HTTP/1.1\r\nHost: h\r\n"), 0u);
  EXPECT_EQ(HeadSize("GET / HTTP/1.1\r\n\r\n"), 18u);
  EXPECT_EQ(HeadSize("GET / HTTP/1.1\r\nA: b\r\n\r\nbody\r\n\r\n"), 24u);
}

TEST(ForwardHead, FramingFaultsThatCouldSmuggle) {
  struct Case {
    std::string fields;  // between the start line and the empty line
    std::string request_fault, response_fault;
  };
  const std::string kBoth = "Content-Length with Transfer-Encoding";
  const std::string kDiffer = "Content-Lengths differ";
  const std::string kFold = "folded field line";
  const std::string kNotLast = "Transfer-Encoding not ending in chunked";
  // An empty expectation means no fault. The last two cases differ by direction: a response's
  // Transfer-Encoding may end in a coding other than chunked, but a request's may not.
  const Case kCases[] = {
      {"", "", ""},
      {"Host: h\r\nContent-Length: 5\r\n", "", ""},
      {"Transfer-Encoding: chunked\r\n", "", ""},
      {"Transfer-Encoding: gzip, chunked\r\n", "", ""},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "", ""},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "", ""},
      {"Content-Length: 5, 5\r\n", "", ""},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", kBoth, kBoth},
      {"transfer-encoding: chunked\r\ncontent-length: 5\r\n", kBoth, kBoth},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", kBoth, kBoth},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", kDiffer, kDiffer},
      {"Content-Length: 5, 6\r\n", kDiffer, kDiffer},
      {"CONTENT-LENGTH: 5\r\nContent-Length:6\r\n", kDiffer, kDiffer},
      {"X-A: 1\r\n b\r\n", kFold, kFold},
      {"X-A: 1\r\n\tb\r\n", kFold, kFold},
      {" Host: h\r\n", kFold, kFold},
      {"Transfer-Encoding: chunked, gzip\r\n", kNotLast, ""},
      {"Transfer-Encoding: gzip\r\n", kNotLast, ""},
  };
  // Each field set is judged twice: behind a request line and behind a status line.
  for (const Case& c : kCases) {
    EXPECT_EQ(FramingFault("POST / HTTP/1.1\r\n" + c.fields + "\r\n", true), c.request_fault)
        << c.fields;
    EXPECT_EQ(FramingFault("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n", false), c.response_fault)
        << c.fields;
  }
  // Only the head is judged: a body that looks like fields is not.
  EXPECT_EQ(
      FramingFault("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n x\r\nContent-Length: 1", true),
      "");
}

// `head` parsed as a request or response head, as the engine parses one.
template <bool isRequest>
http::header<isRequest> Parse(const std::string& head) {
  // An empty_body parser reads only the head. A parse error fails the test but still returns
  // whatever was parsed.
  http::parser<isRequest, http::empty_body> parser;
  error_code ec;
  parser.put(net::buffer(head), ec);
  EXPECT_FALSE(ec) << ec.message() << "\n" << head;
  return parser.release().base();
}

template <bool isRequest>
std::string Text(const http::header<isRequest>& head) {
  std::ostringstream out;
  // The header's stream operator writes it in wire form, empty line included, so the expected
  // strings compare byte for byte.
  out << head;
  return out.str();
}

// The expected texts fix field order as well as content: kept fields stay in place, and Host,
// Connection, Via and the node's credentials land where RewriteRequest puts them.
TEST(ForwardRewrite, RequestLosesHopByHopFieldsAndGainsViaAndHost) {
  const ForwardTarget target{"h.example", 8080, "h.example:8080", "/p?q=1"};
  struct Case {
    std::string name, in;
    bool absolute_form;
    std::string auth;
    Framing body;
    std::string out;
  };
  // In order, the cases check: hop-by-hop and Connection-named fields dropped while end-to-end
  // ones and the earlier Via stay; an HTTP/1.0 request to a node leaving as HTTP/1.1 with only the
  // node's credentials; "3, 3" collapsing to one length; and Connection being unable to remove
  // Transfer-Encoding or Host.
  const Case kCases[] = {
      {"hop-by-hop and named fields go, end-to-end ones stay",
       "GET http://h.example:8080/p?q=1 HTTP/1.1\r\nHost: elsewhere\r\n"
       "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
       "Proxy-Connection: keep-alive\r\nTE: trailers\r\nTrailer: X-T\r\nUpgrade: h2c\r\n"
       "Proxy-Authorization: Basic dTpw\r\nProxy-Authenticate: x\r\nX-Keep: 2\r\n"
       "Via: 1.0 other\r\n\r\n",
       false,
       "",
       {},
       "GET /p?q=1 HTTP/1.1\r\nX-Keep: 2\r\nVia: 1.0 other\r\nVia: 1.1 veltrane\r\n"
       "Host: h.example:8080\r\nConnection: close\r\n\r\n"},
      {"an HTTP node gets the absolute form and its own credentials, never the client's",
       "GET http://h.example:8080/p?q=1 HTTP/1.0\r\nProxy-Authorization: Basic Y2xpZW50\r\n\r\n",
       true,
       "Basic bm9kZQ==",
       {},
       "GET http://h.example:8080/p?q=1 HTTP/1.1\r\nHost: h.example:8080\r\n"
       "Proxy-Authorization: Basic bm9kZQ==\r\nConnection: close\r\nVia: 1.1 veltrane\r\n\r\n"},
      {"a length is written once",
       "POST http://h.example:8080/ HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n",
       false,
       "",
       {Framing::kLength, 3},
       "POST /p?q=1 HTTP/1.1\r\nHost: h.example:8080\r\nContent-Length: 3\r\n"
       "Connection: close\r\nVia: 1.1 veltrane\r\n\r\n"},
      {"chunked stays chunked, codings and all; Connection cannot name the framing away",
       "POST http://h.example:8080/ HTTP/1.1\r\nConnection: Transfer-Encoding, Host\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n",
       false,
       "",
       {Framing::kChunked},
       "POST /p?q=1 HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nHost: h.example:8080\r\n"
       "Connection: close\r\nVia: 1.1 veltrane\r\n\r\n"},
  };
  for (const Case& c : kCases) {
    http::request_header<> head = Parse<true>(c.in);
    RewriteRequest(head, target, c.absolute_form, c.auth, c.body);
    EXPECT_EQ(Text(head), c.out) << c.name;
  }
}

TEST(ForwardRewrite, AnswerFramingFollowsTheClient) {
  struct Case {
    bool has_body;
    std::optional<uint64_t> length;
    bool chunked;
    unsigned version;
    Framing::Kind kind;
  };
  // Without a body the kind is kNone whatever the length or chunking says. Otherwise a known
  // length passes through for either version, and anything else is chunked for version 11 or
  // kClose for version 10.
  const Case kCases[] = {
      {false, 12, false, 11, Framing::kNone},
      {false, std::nullopt, true, 10, Framing::kNone},
      {true, 12, false, 10, Framing::kLength},
      {true, std::nullopt, true, 11, Framing::kChunked},
      {true, std::nullopt, true, 10, Framing::kClose},
      {true, std::nullopt, false, 11, Framing::kChunked},
      {true, std::nullopt, false, 10, Framing::kClose},
  };
  for (const Case& c : kCases) {
    const Framing f = ClientFraming(c.has_body, c.length, c.chunked, c.version);
    EXPECT_EQ(f.kind, c.kind) << c.has_body << c.chunked << c.version;
    // Only a kLength result carries a length to compare.
    if (f.kind == Framing::kLength) {
      EXPECT_EQ(f.length, *c.length);
    }
  }

  struct Rewrite {
    std::string in;
    Framing body;
    bool keep_alive;
    std::string out;
  };
  // The first case turns an HTTP/1.0 answer into HTTP/1.1, drops X-Hop (named by Connection),
  // Keep-Alive and Proxy-Authenticate, and keeps the connection open as asked.
  const Rewrite kRewrites[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
       "Keep-Alive: 1\r\nProxy-Authenticate: Basic\r\nServer: s\r\n\r\n",
       {Framing::kLength, 2},
       true,
       "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 2\r\nConnection: keep-alive\r\n"
       "Via: 1.1 veltrane\r\n\r\n"},
      // A server's body until close reaches an HTTP/1.1 client chunked, keeping its codings.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       {Framing::kChunked},
       true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: keep-alive\r\n"
       "Via: 1.1 veltrane\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       {Framing::kChunked},
       true,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
       "Via: 1.1 veltrane\r\n\r\n"},
      // ... and an HTTP/1.0 client gets it without the chunking, until close.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {Framing::kClose},
       false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\nVia: 1.1 "
       "veltrane\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       {Framing::kClose},
       false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nVia: 1.1 veltrane\r\n\r\n"},
      // No body: the length fields describe the body the answer stands for and stay.
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\nETag: \"e\"\r\n\r\n",
       {},
       true,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\nETag: \"e\"\r\n"
       "Connection: keep-alive\r\nVia: 1.1 veltrane\r\n\r\n"},
  };
  for (const Rewrite& r : kRewrites) {
    http::response_header<> head = Parse<false>(r.in);
    RewriteResponse(head, r.body, r.keep_alive);
    EXPECT_EQ(Text(head), r.out) << r.in;
  }

  // Connection names Link here, so the Link field goes with it even on an interim answer.
  http::response_header<> interim =
      Parse<false>("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nConnection: Link\r\n\r\n");
  RewriteInterim(interim);
  EXPECT_EQ(Text(interim), "HTTP/1.1 103 Early Hints\r\nVia: 1.1 veltrane\r\n\r\n");
}

TEST(ForwardLoop, OwnListenersOnAnyLoopbackSpelling) {
  // The listener's port 1080 is passed separately. The own ports add 8080, and together these are
  // the only ports that count.
  const std::vector<uint16_t> own = {8080};
  struct Case {
    std::string address;
    uint16_t port;
    bool own;
  };
  // Any address in 127/8, the unspecified addresses and their IPv4-mapped forms count. Port 80 or
  // 1081 on loopback, and any non-loopback address, do not.
  const Case kCases[] = {
      {"127.0.0.1", 1080, true},
      {"127.0.0.2", 1080, true},
      {"127.255.0.9", 8080, true},
      {"0.0.0.0", 1080, true},
      {"::1", 1080, true},
      {"::", 8080, true},
      {"::ffff:127.0.0.1", 1080, true},
      {"::ffff:0.0.0.0", 8080, true},
      {"127.0.0.1", 1081, false},
      {"127.0.0.1", 80, false},
      {"10.0.0.1", 1080, false},
      {"::ffff:10.0.0.1", 1080, false},
      {"fd00::1", 8080, false},
  };
  for (const Case& c : kCases) {
    // The endpoint stands for a connected socket's peer, i.e. where an upstream dial landed.
    const tcp::endpoint peer(net::ip::make_address(c.address), c.port);
    EXPECT_EQ(ReachesOwnListener(peer, 1080, own), c.own) << c.address << " " << c.port;
  }
}

TEST(ForwardRefusal, IsWholeAndCloses) {
  // 41 is the body's length: "Bad Gateway" (11) plus ": " (2) plus the 27-byte cause plus the
  // newline.
  EXPECT_EQ(RefusalResponse(http::status::bad_gateway, "connect: connection refused"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 41\r\nConnection: close\r\nVia: 1.1 veltrane\r\n\r\n"
            "Bad Gateway: connect: connection refused\n");
  // With an empty cause the body is the status words alone.
  EXPECT_TRUE(RefusalResponse(http::status::request_header_fields_too_large, "")
                  .ends_with("\r\n\r\nRequest Header Fields Too Large\n"));
}

// The forwarder on a listener of its own, served on one loop thread once started.
class ForwardServe : public ::testing::Test {
 protected:
  // The 504 text renders this wait in milliseconds, which the silent-server test checks as "300
  // ms".
  static constexpr auto kWait = 300ms;

  // Starts serving, with `wait` as the wait for an answer head.
  void Start(Duration wait) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    auto ctx = std::make_shared<const Context>(Context{.state = state_,
                                                       .dial_timeout = 5s,
                                                       .log = nullptr,
                                                       .forward_http = true,
                                                       .response_timeout = wait});
    // The accept coroutine is queued before the thread starts, so it begins as soon as run() does.
    net::co_spawn(loop_, Accept(acceptor_, ctx), net::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  // Stopping the loop abandons any coroutine still waiting, so an unfinished exchange cannot keep
  // the thread from joining.
  void TearDown() override {
    loop_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Accepting ends on the first error. Each connection is spawned on the acceptor's executor, i.e.
  // the same single loop.
  static net::awaitable<void> Accept(tcp::acceptor& acceptor, std::shared_ptr<const Context> ctx) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) co_return;
      net::co_spawn(acceptor.get_executor(), multiplex(std::move(socket), ctx), net::detached);
    }
  }

  // A blocking client connection to the forwarder.
  tcp::socket Client() {
    // Only blocking calls are made on this context, so it is never run.
    tcp::socket s(client_ioc_);
    s.connect(acceptor_.local_endpoint());
    return s;
  }

  // Everything the forwarder sends until it closes.
  static std::string ReadToEnd(tcp::socket& s) {
    std::string out;
    error_code ec;
    // The read stops at end of stream or any error. The error is dropped, so a reset still yields
    // the bytes that came before it.
    net::read(s, net::dynamic_buffer(out), ec);
    return out;
  }

  control::EngineState state_;
  // The hint of 1 matches the single thread that runs this context. It must be declared before
  // acceptor_, which is built on it.
  net::io_context loop_{1};
  tcp::acceptor acceptor_{loop_};
  std::thread thread_;
  net::io_context client_ioc_;
};

// An origin server that takes one connection and reads one request head, then runs `then`.
class Origin {
 public:
  // The server thread accepts exactly one connection and reads up to the end of the request head.
  // Bytes read past the empty line stay in `head`, which `then` never sees, so a test's body has
  // to arrive later.
  explicit Origin(std::function<void(tcp::socket&)> then) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    thread_ = std::thread([this, then] {
      tcp::socket s(ioc_);
      acceptor_.accept(s);
      std::string head;
      net::read_until(s, net::dynamic_buffer(head), "\r\n\r\n");
      then(s);
    });
  }
  // Joining waits for `then` to return. A test whose `then` blocks must release it before the
  // Origin goes out of scope.
  ~Origin() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// The server reads the request and then sits until `done` is set, so the engine's wait for an
// answer head must run out.
TEST_F(ForwardServe, SilentServerGetsGatewayTimeout) {
  std::promise<void> done;
  auto over = done.get_future();
  Origin origin([&](tcp::socket&) { over.wait(); });
  Start(kWait);
  tcp::socket c = Client();
  const auto start = std::chrono::steady_clock::now();
  net::write(c, net::buffer("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                            "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = ReadToEnd(c);
  // The 504 may not come before the whole wait has passed since the request was sent.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << got;
  EXPECT_TRUE(got.ends_with("Gateway Timeout: no answer within 300 ms\n")) << got;
  // Releasing the server before the test's locals unwind lets ~Origin's join return.
  done.set_value();
}

TEST_F(ForwardServe, WaitForTheAnswerStartsOnceTheRequestIsSent) {
  // The client takes longer than the wait to send its body; the server answers once it has it.
  Origin origin([](tcp::socket& s) {
    char body[4];
    net::read(s, net::buffer(body));
    net::write(s, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n") +
                              std::string(body, 4)));
  });
  Start(kWait);
  tcp::socket c = Client();
  // "Connection: close" makes the forwarder close after the answer, which ends ReadToEnd.
  net::write(c, net::buffer("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                            "/ HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close"
                            "\r\n\r\n"));
  // The body comes twice the wait after the head. A 200 proves the wait counts from the request's
  // last byte, not from its head.
  std::this_thread::sleep_for(2 * kWait);
  net::write(c, net::buffer(std::string("ping")));
  const std::string got = ReadToEnd(c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nping")) << got;
}

TEST_F(ForwardServe, ClientThatLeavesEndsTheWaitForAnAnswer) {
  // The server never answers; once the client has gone, the engine lets go of the server too.
  std::promise<error_code> server_saw;
  // The server never answers. Its single read returns only when the engine's connection to it
  // ends.
  Origin origin([&](tcp::socket& s) {
    char c;
    error_code ec;
    s.read_some(net::buffer(&c, 1), ec);
    server_saw.set_value(ec);
  });
  // A 60 s wait keeps the timeout from ending the exchange, so only the client's departure can.
  Start(60s);
  {
    tcp::socket c = Client();
    net::write(c, net::buffer("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                              "/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The pause gives the engine time to forward the request before the socket closes at the end
    // of this block.
    std::this_thread::sleep_for(100ms);
  }
  auto saw = server_saw.get_future();
  // A bounded wait turns a held upstream connection into a failure instead of a hang.
  ASSERT_EQ(saw.wait_for(5s), std::future_status::ready) << "the engine still holds the server";
  // An orderly close from the engine reads as eof on the server side.
  EXPECT_EQ(saw.get(), net::error::eof);
}

}  // namespace
}  // namespace veltrane::proxy
