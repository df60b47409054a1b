/*
 * Tests the control API in two ways. The pure pieces (origin check, Host check, response head,
 * request path, status body) are run against case tables. Whole requests are served through
 * ServeOne, which runs ServeAPIRequest on a real loopback connection and reads back the body and
 * the logged lines. The state tests check what a request leaves in control::EngineState and the
 * registry, and that credentials never appear in an answer or a log line.
 */
#include "internal/proxy/api.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace veltrane::proxy {
namespace {

// Everything after the first blank line. When there is none, as when the connection closed without
// an answer, it returns "<no head>", which matches no expected body.
std::string BodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "<no head>" : response.substr(at + 4);
}

// The cases pin down the rules. The port is not range-checked (99999 is echoed). The scheme must
// be http. Names are matched case-sensitively. A trailing "/" or an empty port is refused. Every
// refusal names the dashboard origin.
TEST(APIOrigin, LoopbackOriginsAreEchoedOthersRefused) {
  struct Case {
    std::string origin;
    std::string allowed;
    bool refused;
  };
  const Case kCases[] = {
      {"", "*", false},
      {"http://127.0.0.1", "http://127.0.0.1", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://localhost:3000", "http://localhost:3000", false},
      {"http://[::1]", "http://[::1]", false},
      {"http://[::1]:99999", "http://[::1]:99999", false},
      {"https://127.0.0.1", "http://127.0.0.1:8080", true},
      {"http://localhost:", "http://127.0.0.1:8080", true},
      {"http://localhost:80a", "http://127.0.0.1:8080", true},
      {"http://localhost.evil.com", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", true},
      {"http://LOCALHOST", "http://127.0.0.1:8080", true},
      {"http://example.com", "http://127.0.0.1:8080", true},
      {"null", "http://127.0.0.1:8080", true},
  };
  // Streaming the origin after each expectation names the failing case in the output.
  for (const auto& c : kCases) {
    OriginCheck got = CheckOrigin(c.origin);
    EXPECT_EQ(got.allowed, c.allowed) << c.origin;
    EXPECT_EQ(got.refused, c.refused) << c.origin;
  }
}

// A page on a name that rebinds to loopback sends its own name as Host; only loopback names pass,
// and only origin-form targets are judged by it.
TEST(APIHost, OriginFormNeedsALoopbackHost) {
  struct Case {
    std::string target;
    std::vector<std::string> hosts;
    bool allowed;
  };
  // Unlike Origin, the Host name matches regardless of case ("LocalHost" passes). An unbracketed
  // "::1", an empty Host and a second Host field are all refused. An origin-form target with no
  // Host is served, and so is an absolute-form target whatever its Host says.
  const Case kCases[] = {
      {"/nodes", {}, true},
      {"/nodes", {"127.0.0.1"}, true},
      {"/nodes", {"127.0.0.1:1080"}, true},
      {"/nodes", {"localhost:1080"}, true},
      {"/nodes", {"LocalHost"}, true},
      {"/status", {"[::1]:1080"}, true},
      {"/nodes", {"evil.example:1080"}, false},
      {"/nodes", {"evil.example"}, false},
      {"/nodes", {""}, false},
      {"/nodes", {"localhost:"}, false},
      {"/nodes", {"localhost.evil.example"}, false},
      {"/nodes", {"127.0.0.1.nip.example"}, false},
      {"/nodes", {"::1"}, false},
      {"/nodes", {"127.0.0.1", "evil.example"}, false},
      {"http://evil.example/nodes", {"evil.example"}, true},
  };
  for (const auto& c : kCases) {
    http::request_header<> head;
    head.target(c.target);
    // Each listed value becomes its own Host field, so the two-value case tests a duplicated
    // header rather than one joined value.
    for (const auto& h : c.hosts) head.insert(http::field::host, h);
    EXPECT_EQ(HostAllowed(head), c.allowed) << c.target << " " << ::testing::PrintToString(c.hosts);
  }
}

TEST(APIHead, ExactLines) {
  // 68 is the length of the fresh status body checked in APIStatus, so this head is the one that
  // body is sent with.
  EXPECT_EQ(ResponseHead(200, "*", "application/json", 68),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 68\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_TRUE(ResponseHead(403, "http://127.0.0.1:8080", "text/plain", 0)
                  .starts_with("HTTP/1.1 403 Forbidden\r\nAccess-Control-Allow-Origin: "
                               "http://127.0.0.1:8080\r\n"));
  EXPECT_TRUE(
      ResponseHead(400, "*", "application/json", 1).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(
      ResponseHead(404, "*", "application/json", 1).starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(APIPath, TargetsToPaths) {
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  // Percent-escapes are decoded but the path is not normalized: "/status/" and "//status" stay
  // distinct from "/status". An absolute URL without a path gives "". A bad escape or a target not
  // starting with "/" (other than "*" or an absolute URL) gives nothing.
  const Case kCases[] = {
      {"/status", "/status"},
      {"/status?x=1&y", "/status"},
      {"/api%2Fstatus", "/api/status"},
      {"/st%61tus", "/status"},
      {"/status/", "/status/"},
      {"//status", "//status"},
      {"http://example.com/api/status?q", "/api/status"},
      {"http://example.com", ""},
      {"*", "*"},
      {"/bad%zz", std::nullopt},
      {"/bad%4", std::nullopt},
      {"status", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(RequestPath(c.target), c.path) << c.target;
}

TEST(APIStatus, FreshBodyIs68Bytes) {
  const std::string body = StatusBody(false, "");
  EXPECT_EQ(body, R"({"active_node":"","connected":false,"installed":true,"running":true})");
  EXPECT_EQ(body.size(), 68u);
  EXPECT_EQ(
      StatusBody(true, "A <b> (h:1)"),
      R"x({"active_node":"A \u003cb\u003e (h:1)","connected":true,"installed":true,"running":true})x");
}

// Sends `raw` to a connection served by the control API, on a loopback pair, and returns the body
// of everything written back before the close. Lines logged go to `lines`.
std::string ServeOne(control::EngineState& state, const std::string& raw,
                     std::vector<std::string>& lines) {
  net::io_context ioc;
  // Port 0 lets the system pick a free port. The synchronous connect completes through the listen
  // backlog before accept is called.
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  std::mutex mu;
  Logger log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  // Built from the state under test, a five-second duration and the collecting logger.
  const Context ctx{state, std::chrono::seconds(5), log};
  net::co_spawn(net::make_strand(ioc), ServeAPIRequest(bufferedConn(acceptor.accept()), ctx),
                net::detached);
  std::string out;
  // The peer writes the whole request at once and then reads until the server closes. The read's
  // error is ignored because the close always ends it, with eof.
  std::thread peer([&] {
    net::write(client, net::buffer(raw));
    error_code ec;
    net::read(client, net::dynamic_buffer(out), ec);
  });
  // The client's blocking calls on the peer thread need no running loop, so run() on this thread
  // only drives the server side.
  ioc.run();  // returns once the connection's task has ended
  peer.join();
  return BodyOf(out);
}

// lines accumulates over all four requests. The list request logs nothing, which is why exactly
// three lines are expected.
TEST(APIWithoutRegistry, ListIsNullConnectFallsBackCustomNodeNotStored) {
  control::EngineState state;
  ASSERT_EQ(state.GetRegistry(), nullptr);
  std::vector<std::string> lines;
  EXPECT_EQ(ServeOne(state, "GET /api/proxy/list HTTP/1.1\r\n\r\n", lines),
            R"({"nodes":null,"success":true})");
  EXPECT_EQ(
      ServeOne(state, "POST /connect HTTP/1.1\r\nContent-Length: 18\r\n\r\n{\"node_id\":\"us-1\"}",
               lines),
      R"j({"node":"US-East (serveo.net)","status":"connected","success":true})j");
  EXPECT_EQ(state.GetStatus(), std::make_pair(true, std::string("US-East (serveo.net)")));
  const std::string body = ServeOne(
      state,
      "POST /custom-node HTTP/1.1\r\nContent-Length: 29\r\n\r\n{\"host\":\"127.0.0.1\",\"port\":1}",
      lines);
  // Only the start is compared, because the latency value depends on the probe.
  EXPECT_TRUE(body.starts_with(R"({"alive":false,"latency":)")) << body;
  EXPECT_EQ(state.GetRegistry(), nullptr);
  EXPECT_EQ(ServeOne(state, "POST /disconnect HTTP/1.1\r\n\r\n", lines),
            R"({"status":"disconnected","success":true})");
  // Only the start of the custom-node line is checked because it ends with the measured ping.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[API] Connected tunnel → US-East (serveo.net)");
  EXPECT_TRUE(
      lines[1].starts_with("[API] Custom proxy registered: 127.0.0.1:1 (Alive: false, Ping: "))
      << lines[1];
  EXPECT_EQ(lines[2], "[API] Tunnel disconnected");
}

TEST(APIWithRegistry, ConnectKeepsTheChosenNodeForRouting) {
  // Two nodes that differ in ID, port, type, label and one numeric field. An empty body must
  // select "fast", not the first node added.
  auto reg = mesh::NewRegistry();
  reg->AddNode(std::make_shared<mesh::Node>(
      mesh::Node{"slow", "127.0.0.1", 1, "HTTP", "Slow", 90, 0, true, 0}));
  reg->AddNode(std::make_shared<mesh::Node>(
      mesh::Node{"fast", "127.0.0.1", 2, "SOCKS5", "Fast", 10, 0, true, 0}));
  control::EngineState state;
  state.SetRegistry(reg);
  struct Case {
    std::string body;
    std::string label;
    std::string node;  // the active node's ID, "" for none
  };
  const Case kCases[] = {
      {R"({"node_id":"slow"})", "Slow (127.0.0.1:1)", "slow"},
      {"", "Fast (127.0.0.1:2)", "fast"},
      {R"({"node_id":"nope"})", "US-East (serveo.net)", ""},
  };
  std::vector<std::string> lines;
  // State carries over from case to case. Each connect replaces the active node, and the unknown
  // ID leaves none while still answering connected with the fixed fallback label.
  for (const Case& c : kCases) {
    const std::string body =
        ServeOne(state,
                 "POST /api/connect HTTP/1.1\r\nContent-Length: " + std::to_string(c.body.size()) +
                     "\r\n\r\n" + c.body,
                 lines);
    EXPECT_EQ(body, R"({"node":")" + c.label + R"(","status":"connected","success":true})");
    control::ActiveNode active = state.GetActiveNode();
    EXPECT_TRUE(active.connected);
    EXPECT_EQ(active.node ? active.node->ID : "", c.node) << c.body;
  }
  // Disconnect must clear both the flag and the node kept for routing.
  ServeOne(state, "POST /disconnect HTTP/1.1\r\n\r\n", lines);
  EXPECT_EQ(state.GetActiveNode().connected, false);
  EXPECT_EQ(state.GetActiveNode().node, nullptr);
}

std::string CustomNodeRequest(const std::string& body) {
  // Content-Length is taken from the body, so the cases may vary its size freely.
  return "POST /custom-node HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// In route mode a custom node keeps its user name and password, which must be fit to send; without
// it they are dropped as they come. Neither the answer nor a line ever carries them.
TEST(APICustomNode, CredentialsAreKeptInRouteModeOnly) {
  struct Case {
    bool route;
    std::string members;  // behind "host" and "port"
    bool ok;
    mesh::Credentials kept;
  };
  // 255 bytes is accepted and 256 refused, for the user as for the password, but only in route
  // mode.
  const std::string longest(255, 'p'), too_long(256, 'p');
  // Without route mode, oversized or NUL-bearing credentials pass because they are discarded, but
  // a password of the wrong JSON type is still refused. In route mode a user containing ":" passes
  // without a type but not with type "HTTPS".
  const Case kCases[] = {
      {true, R"("user":"alice","pass":"s3cret")", true, {"alice", "s3cret", ""}},
      {true, R"("type":"http","user":"alice","pass":"s3:cret")", true, {"alice", "s3:cret", ""}},
      {true, R"("user":"a:b","pass":"s3cret")", true, {"a:b", "s3cret", ""}},
      {true, R"("pass":")" + longest + R"(")", true, {"", longest, ""}},
      {true, R"("label":"plain")", true, {}},
      {true, R"("pass":")" + too_long + R"(")", false, {}},
      {true, R"("user":")" + too_long + R"(")", false, {}},
      {true, R"("user":"alice","pass":"s3\u0000cret")", false, {}},
      {true, R"("type":"HTTPS","user":"a:b","pass":"s3cret")", false, {}},
      {true, R"("user":5,"pass":"s3cret")", false, {}},
      {false, R"("user":"alice","pass":"s3cret")", true, {}},
      {false, R"("pass":")" + too_long + R"(")", true, {}},
      {false, R"("type":"HTTP","user":"a:b","pass":"s3\u0000cret")", true, {}},
      // A wrong type was refused before credentials were judged, and still is.
      {false, R"("user":"alice","pass":["s3cret"])", false, {}},
  };
  for (const Case& c : kCases) {
    const std::string body = R"({"host":"127.0.0.1","port":1,)" + c.members + "}";
    SCOPED_TRACE((c.route ? "route " : "") + body);
    // A fresh registry, state and line list per case keep one case's node or log line from
    // satisfying the next.
    auto reg = mesh::NewRegistry();
    control::EngineState state;
    state.SetRegistry(reg);
    state.SetRouteMode(c.route);
    std::vector<std::string> lines;
    const std::string answer = ServeOne(state, CustomNodeRequest(body), lines);
    const std::vector<mesh::Node> nodes = reg->GetAllNodes();
    // A refused request must leave nothing behind: the fixed error body, no stored node and no log
    // line.
    if (!c.ok) {
      EXPECT_EQ(answer, R"({"error":"Invalid proxy parameters"})");
      EXPECT_TRUE(nodes.empty());
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].credentials, c.kept);
    // The answer must carry the node's JSON as it looks with credentials cleared, so stored
    // credentials must not leak into the response.
    mesh::Node bare = nodes[0];
    bare.credentials = {};
    EXPECT_NE(answer.find(R"("node":)" + mesh::NodeJSON(bare) + ","), std::string::npos) << answer;
    // "s3" is part of most passwords in these cases, so finding it in the answer or the line means
    // a secret was written out.
    EXPECT_EQ(answer.find("s3"), std::string::npos) << answer;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("s3"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace veltrane::proxy
