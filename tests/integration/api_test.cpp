// The node file at start-up, the control API on the proxy port and the health auditor, through
// the real engine: raw sockets where bytes must be exact, curl where a real client matters.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "internal/common/test_util.h"
#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every request goes to this port, because the control API answers on the proxy's own listener;
// the Host header that Get sends names the same port, so the host rule accepts it.
constexpr uint16_t kPort = 1080;
// The status of an engine that has never connected, with keys in alphabetical order; answers are
// compared byte for byte, so this text also fixes the Content-Length the expected head carries.
constexpr std::string_view kFreshStatus =
    R"({"active_node":"","connected":false,"installed":true,"running":true})";
// Error bodies are compared whole, so any change of wording or key order fails the route tests.
constexpr std::string_view kNotFound = R"({"error":"Endpoint not found"})";
constexpr std::string_view kBadCustom = R"({"error":"Invalid proxy parameters"})";
// The label that connect answers with when the named ID is unknown, or when no ID is usable and no
// node is alive.
constexpr std::string_view kFallback = "US-East (serveo.net)";

// The head every answer carries.
std::string Head(int status, std::string_view origin, std::string_view type, size_t length) {
  // Only the four statuses the tests expect get their own reason phrase; any other status would be
  // rendered as "Not Found".
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 403 ? "Forbidden"
                                       : "Not Found";
  // Header order, spelling and CRLFs are compared exactly; Connection: close is what lets Exchange
  // read the answer to end of stream.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nAccess-Control-Allow-Origin: " + std::string(origin) +
         "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
         "\r\nAccess-Control-Allow-Headers: Content-Type, Authorization"
         "\r\nAccess-Control-Allow-Credentials: true\r\nContent-Type: " +
         std::string(type) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

// Content-Length is taken from the body's size; the origin defaults to "*", which is what the
// engine echoes when a request carries no Origin or an empty one.
std::string JSONAnswer(int status, std::string_view body, std::string_view origin = "*") {
  return Head(status, origin, "application/json", body.size()) + std::string(body);
}

// Sends `raw` and returns everything the engine writes before it closes.
std::string Exchange(std::string_view raw) {
  // A failed connect becomes a marker string, so the comparison that follows fails with a readable
  // value instead of the test stopping.
  int fd = Connect(kPort);
  if (fd < 0) return "<connect failed>";
  SendAll(fd, raw);
  bool closed = false;
  // Reads for up to 15 s; when the engine has not closed by then, "<not closed>" is appended, so a
  // correct answer that leaves the connection open still fails the comparison.
  std::string got = RecvAll(fd, seconds(15), &closed);
  Close(fd);
  return closed ? got : got + "<not closed>";
}

// The final CRLF ends the head; each header in `extra_headers` must end in its own CRLF, or it
// runs into that blank line.
std::string Get(std::string_view path, std::string_view extra_headers = "") {
  return Exchange("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:1080\r\n" +
                  std::string(extra_headers) + "\r\n");
}

// Content-Length always follows the body's size, so an empty body is sent as "Content-Length: 0"
// with nothing after the head.
std::string Post(std::string_view path, std::string_view body) {
  return Exchange("POST " + std::string(path) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:1080\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// Everything after the first blank line; an answer with no head end, such as "<connect failed>",
// gives an empty body.
std::string BodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// A JSON string member's value, for the few answers whose values are not known in advance.
std::string Member(const std::string& json, const std::string& key) {
  // The pattern stops at the first quote, so a value containing an escaped quote is cut short; the
  // result is "" when the key is absent. `key` goes into the regex unescaped and must be plain
  // text.
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
  return m[1];
}

// An engine started in a working directory prepared by the test.
class EngineDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; each test
    // gets a fresh directory, and node files never leak between tests.
    char tmpl[] = "/tmp/veltrane-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The engine is stopped before its working directory is removed.
    engine_.reset();
    fs::remove_all(dir_);
  }
  void WriteNodes(std::string_view text) {
    fs::create_directories(dir_ + "/configs");
    // Binary mode writes the bytes exactly as given, including an empty file or leading bytes
    // before the JSON.
    std::ofstream(dir_ + "/configs/nodes.json", std::ios::binary) << text;
  }
  // `wait_ready` is false for engines that are expected to exit during start-up and never become
  // ready.
  void Start(bool wait_ready = true) {
    Engine::Options o;
    o.workdir = dir_;
    o.wait_ready = wait_ready;
    engine_ = std::make_unique<Engine>(o);
  }
  std::string NodesPath() const { return dir_ + "/configs/nodes.json"; }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
};

using StartUp = EngineDir;

TEST_F(StartUp, NoConfigsFolderCreatesTheDefaultFile) {
  ::umask(022);  // the engine inherits it
  Start();
  ASSERT_TRUE(engine_->WaitForLine("[MESH] Loaded 4 nodes into routing registry."));
  const std::string out = engine_->Stdout();
  const auto warn = out.find("[WARN] configs/nodes.json missing. Creating default...\n");
  ASSERT_NE(warn, std::string::npos);
  // The warning must come before the count line, because the defaults are written before they are
  // loaded.
  EXPECT_LT(warn, out.find("[MESH] Loaded"));

  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/configs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(NodesPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(NodesPath(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The default file's exact layout, tabs included, is pinned at both ends.
  EXPECT_TRUE(
      text.starts_with("[\n\t\t\t{\"ID\": \"us-east-1\", \"Host\": \"serveo.net\", "
                       "\"Port\": 443, \"Type\": \"HTTPS\", \"Region\": \"US-East (Free "
                       "Fast Node)\", \"Alive\": true, \"Latency\": 45},\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\"Alive\": true, \"Latency\": 12}\n\t\t]")) << text;

  // The node list holds the four defaults, with the health figures of the file.
  const std::string list = BodyOf(Get("/api/proxy/list"));
  // Each default node must appear with the health figures from the file, with Loss 0 and Failures
  // 0 added.
  for (
      const char* node :
      {R"j({"ID":"us-east-1","Host":"serveo.net","Port":443,"Type":"HTTPS","Region":"US-East (Free Fast Node)","Latency":45,"Loss":0,"Alive":true,"Failures":0})j",
       R"j({"ID":"eu-central-1","Host":"9.9.9.9","Port":80,"Type":"HTTP","Region":"EU-Frankfurt (Free Node)","Latency":78,"Loss":0,"Alive":true,"Failures":0})j",
       R"j({"ID":"ap-tokyo-1","Host":"8.8.8.8","Port":53,"Type":"SOCKS5","Region":"JP-Tokyo (DNS Proxy)","Latency":110,"Loss":0,"Alive":true,"Failures":0})j",
       R"j({"ID":"cf-warp-1","Host":"1.1.1.1","Port":443,"Type":"HTTPS","Region":"Cloudflare WARP (Auto-Detect)","Latency":12,"Loss":0,"Alive":true,"Failures":0})j"}) {
    EXPECT_NE(list.find(node), std::string::npos) << node;
  }
}

TEST_F(StartUp, FolderInPlaceOfTheFileRunsOnTheDefaults) {
  // A directory where the file should be is treated like a missing file: the engine warns, runs on
  // the defaults and leaves the directory as it is, with nothing on stderr.
  fs::create_directories(NodesPath());
  Start();
  ASSERT_TRUE(engine_->WaitForLine("[MESH] Loaded 4 nodes into routing registry."));
  EXPECT_NE(engine_->Stdout().find("[WARN] configs/nodes.json missing. Creating default..."),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(NodesPath()));
  EXPECT_EQ(engine_->Stderr(), "");
}

TEST_F(StartUp, EmptyListsAndDuplicates) {
  struct Case {
    std::string text;
    std::string count_line;
    std::string list;
  };
  // An empty array and a JSON null both load zero nodes without a warning; the third case shows
  // duplicates, case-insensitive keys, unknown keys and fields left at their zero values.
  const Case kCases[] = {
      {"[]", "[MESH] Loaded 0 nodes", R"({"nodes":[],"success":true})"},
      {" null\n", "[MESH] Loaded 0 nodes", R"({"nodes":[],"success":true})"},
      // Both entries count; the later one is kept. Lower-case keys and unknown keys load too.
      {R"([{"ID":"a","Host":"h1","Port":1},{"id":"a","host":"h2","port":2,"Comment":"x","Loss":0.5}])",
       "[MESH] Loaded 2 nodes",
       R"({"nodes":[{"ID":"a","Host":"h2","Port":2,"Type":"","Region":"","Latency":0,"Loss":0.5,"Alive":false,"Failures":0}],"success":true})"},
  };
  // Each case restarts an engine in the same directory over a rewritten file; the reset at the end
  // stops it before the next Start.
  for (const auto& c : kCases) {
    WriteNodes(c.text);
    Start();
    EXPECT_TRUE(engine_->WaitForLine(c.count_line + " into routing registry.")) << c.text;
    EXPECT_EQ(engine_->Stdout().find("[WARN]"), std::string::npos);
    EXPECT_EQ(BodyOf(Get("/nodes")), c.list) << c.text;
    engine_.reset();
  }
}

TEST_F(StartUp, UndecodableFileIsFatal) {
  // Each text must fail to decode; none of them may be replaced by the defaults.
  const std::string kBad[] = {"", "[{\"ID\":\"a\",}]", "[{\"Port\":\"443\"}]", "\xef\xbb\xbf[]",
                              "{}"};
  // The whole of stderr must be exactly one dated FATAL line and nothing else.
  const std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[FATAL\] Failed to parse nodes\.json: .+\n$)");
  for (const auto& text : kBad) {
    WriteNodes(text);
    Start(/*wait_ready=*/false);
    // The engine must exit with code 1 within 20 s, before logging any mesh or proxy line.
    EXPECT_EQ(engine_->Wait(seconds(20)), 1) << text;
    EXPECT_TRUE(std::regex_match(engine_->Stderr(), line)) << engine_->Stderr();
    const std::string out = engine_->Stdout();
    EXPECT_EQ(out.find("[MESH]"), std::string::npos);
    EXPECT_EQ(out.find("[PROXY]"), std::string::npos);
    // The bad file is left byte for byte as written.
    std::ifstream in(NodesPath(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              text);
    engine_.reset();
  }
}

// One engine for the route tests: the default nodes, which all fail at once in the namespace.
using Routes = SharedEngine;

TEST_F(Routes, StatusPreflightAndNotFound) {
  EXPECT_EQ(Get("/api/status"), JSONAnswer(200, kFreshStatus));
  // Pins the length, so the expected head's Content-Length is 68.
  EXPECT_EQ(kFreshStatus.size(), 68u);
  // The query string is ignored, and so are the /api prefix and a percent-encoded slash in the
  // path.
  EXPECT_EQ(Get("/status?x=1"), JSONAnswer(200, kFreshStatus));
  EXPECT_EQ(Get("/api%2Fstatus"), JSONAnswer(200, kFreshStatus));
  // A full URL as target routes by its path alone; nothing is forwarded.
  EXPECT_EQ(Get("http://example.com/status"), JSONAnswer(200, kFreshStatus));

  // OPTIONS on any path, even "*" without a Host, is an empty 200 text/plain preflight.
  EXPECT_EQ(Exchange("OPTIONS /whatever HTTP/1.1\r\nHost: 127.0.0.1:1080\r\n\r\n"),
            Head(200, "*", "text/plain", 0));
  EXPECT_EQ(Exchange("OPTIONS * HTTP/1.1\r\n\r\n"), Head(200, "*", "text/plain", 0));

  // Each of these gets a 404: the wrong method for a path, a trailing slash, different letter
  // case, the bare root and an unknown method. Content-Length: 0 gives every method a defined,
  // empty body.
  for (const std::string req : {"GET /connect", "POST /status", "GET /status/", "PUT /api/status",
                                "PATCH /status", "GET /STATUS", "GET /", "OPTIONSX /status"}) {
    EXPECT_EQ(Exchange(req + " HTTP/1.1\r\nHost: 127.0.0.1:1080\r\nContent-Length: 0\r\n\r\n"),
              JSONAnswer(404, kNotFound))
        << req;
  }
}

TEST_F(Routes, OriginRule) {
  // Local origins are echoed back as given; an empty Origin is treated as absent and gets "*".
  EXPECT_EQ(Get("/status", "Origin: http://localhost:3000\r\n"),
            JSONAnswer(200, kFreshStatus, "http://localhost:3000"));
  EXPECT_EQ(Get("/status", "Origin: http://[::1]\r\n"),
            JSONAnswer(200, kFreshStatus, "http://[::1]"));
  EXPECT_EQ(Get("/status", "Origin: \r\n"), JSONAnswer(200, kFreshStatus));

  // A refusal always names the same fixed origin, whatever the request sent.
  const std::string refused = Head(403, "http://127.0.0.1:8080", "text/plain", 0);
  // Stdout is snapshotted so that only lines logged after this point are searched.
  const std::string before = engine_->Stdout();
  for (const std::string origin :
       {"http://evil.example", "http://localhost.evil.example", "https://127.0.0.1", "null"}) {
    EXPECT_EQ(Get("/status", "Origin: " + origin + "\r\n"), refused) << origin;
    EXPECT_EQ(
        Exchange("POST /connect HTTP/1.1\r\nOrigin: " + origin + "\r\nContent-Length: 0\r\n\r\n"),
        refused);
    EXPECT_EQ(Exchange("POST /custom-node HTTP/1.1\r\nOrigin: " + origin +
                       "\r\nContent-Length: 20\r\n\r\n{\"host\":\"127.0.0.1\"}"),
              refused);
    EXPECT_EQ(Exchange("OPTIONS /x HTTP/1.1\r\nOrigin: " + origin + "\r\n\r\n"), refused);
  }
  // Refused requests change nothing and log nothing.
  EXPECT_EQ(Get("/status"), JSONAnswer(200, kFreshStatus));
  // The refused custom-node request registered nothing.
  EXPECT_EQ(BodyOf(Get("/nodes")).find("custom-"), std::string::npos);
  // Gives late console output time to reach the pipe before asserting that nothing was logged.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(engine_->Stdout().substr(before.size()).find("[API]"), std::string::npos);
}

// A page whose name rebinds to 127.0.0.1 reads without an Origin but sends its own name as Host.
TEST_F(Routes, HostRule) {
  const std::string refused = Head(403, "http://127.0.0.1:8080", "text/plain", 0);
  const std::string before = engine_->Stdout();
  // Names that are not local are refused, including one that merely begins with 127.0.0.1.
  for (const std::string host : {"evil.example:1080", "evil.example", "127.0.0.1.evil.example"}) {
    EXPECT_EQ(Exchange("GET /nodes HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), refused) << host;
    EXPECT_EQ(Exchange("POST /connect HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n"),
              refused);
  }
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(engine_->Stdout().substr(before.size()).find("[API]"), std::string::npos);
  EXPECT_EQ(Get("/status"), JSONAnswer(200, kFreshStatus));  // nothing changed
  // Accepted: localhost and [::1] hosts, HTTP/1.0 with no Host at all, and an absolute-form target
  // even when the Host header names a foreign host.
  for (const std::string head :
       {"GET /nodes HTTP/1.1\r\nHost: localhost:1080\r\n\r\n",
        "GET /nodes HTTP/1.1\r\nHost: [::1]\r\n\r\n", "GET /nodes HTTP/1.0\r\n\r\n",
        "GET http://evil.example/nodes HTTP/1.1\r\nHost: evil.example\r\n\r\n"}) {
    EXPECT_TRUE(Exchange(head).starts_with("HTTP/1.1 200 OK\r\n")) << head;
  }
}

TEST_F(Routes, MalformedHeadsAreClosedSilently) {
  // Counting open descriptors before and after shows whether a dropped connection leaks its
  // socket.
  const int fds_before = engine_->OpenFds();
  const std::string before = engine_->Stdout();
  // Each head is malformed: no target, a header without a colon, a bad percent escape, a target
  // without a slash, a non-numeric length, and a head that never ends.
  for (const std::string raw :
       {"GET\r\n\r\n", "GET /status HTTP/1.1\r\nBad Header\r\n\r\n", "GET /bad%zz HTTP/1.1\r\n\r\n",
        "GET status HTTP/1.1\r\n\r\n", "POST /connect HTTP/1.1\r\nContent-Length: x\r\n\r\n",
        "GET /status HTTP/1.1\r\n"}) {
    int fd = Connect(kPort);
    ASSERT_GE(fd, 0);
    SendAll(fd, raw);
    // The last head lacks its blank line; shutting the write side gives the engine end of stream,
    // so it meets an incomplete head instead of waiting for more.
    if (!raw.ends_with("\r\n\r\n")) ::shutdown(fd, SHUT_WR);
    bool closed = false;
    // The engine must close without writing a byte, not even an error answer.
    EXPECT_EQ(RecvAll(fd, seconds(10), &closed), "") << raw;
    EXPECT_TRUE(closed) << raw;
    Close(fd);
  }
  std::this_thread::sleep_for(milliseconds(200));
  const std::string logged = engine_->Stdout().substr(before.size());
  EXPECT_EQ(logged.find("[API]"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("[PROXY]"), std::string::npos) << logged;
  EXPECT_EQ(engine_->OpenFds(), fds_before);
}

TEST_F(Routes, ConnectDisconnectWithoutLiveNodes) {
  // A node named by ID labels the connection whatever its health; an unknown ID gives the
  // fallback label. Keys match ignoring letter case.
  EXPECT_EQ(
      Post("/connect", R"({"node_id":"ap-tokyo-1"})"),
      JSONAnswer(
          200,
          R"j({"node":"JP-Tokyo (DNS Proxy) (8.8.8.8:53)","status":"connected","success":true})j"));
  EXPECT_EQ(
      BodyOf(Get("/status")),
      R"j({"active_node":"JP-Tokyo (DNS Proxy) (8.8.8.8:53)","connected":true,"installed":true,"running":true})j");
  // Keys match regardless of letter case, and an unknown ID still connects, under the fallback
  // label.
  EXPECT_EQ(BodyOf(Post("/api/connect", R"({"NODE_ID":"nope"})")),
            R"j({"node":"US-East (serveo.net)","status":"connected","success":true})j");
  EXPECT_TRUE(engine_->WaitForLine("[API] Connected tunnel → US-East (serveo.net)"));

  // Disconnect ignores its body, whatever it holds.
  EXPECT_EQ(Exchange("POST /disconnect HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"),
            JSONAnswer(200, R"({"status":"disconnected","success":true})"));
  EXPECT_TRUE(engine_->WaitForLine("[API] Tunnel disconnected"));
  // After disconnecting, the status is the fresh one again.
  EXPECT_EQ(Get("/api/status"), JSONAnswer(200, kFreshStatus));
}

// An engine whose node file holds loopback nodes the test controls.
class LoopbackNodes : public EngineDir {
 protected:
  // Joins the node texts with commas into one array; an empty list writes "[]".
  void StartWith(const std::vector<std::string>& nodes) {
    std::string text = "[";
    for (size_t i = 0; i < nodes.size(); ++i) text += (i ? "," : "") + nodes[i];
    WriteNodes(text + "]");
    Start();
  }
  // The Region is "R-" plus the ID, so a connection is labelled "R-<id> (host:port)".
  static std::string NodeText(const std::string& id, uint16_t port, int latency, bool alive,
                              const std::string& host = "127.0.0.1") {
    return R"({"ID":")" + id + R"(","Host":")" + host + R"(","Port":)" + std::to_string(port) +
           R"(,"Type":"T","Region":"R-)" + id + R"(","Latency":)" + std::to_string(latency) +
           R"(,"Alive":)" + (alive ? "true" : "false") + "}";
  }
  static std::string ConnectedTo(const std::string& label) {
    return R"({"node":")" + label + R"(","status":"connected","success":true})";
  }
};

TEST_F(LoopbackNodes, ConnectLabels) {
  StartWith({NodeText("slow", 1001, 50, true), NodeText("fast", 1002, 20, true),
             NodeText("dead", 1003, 5, false)});
  // With no usable ID the pick is the alive node with the lowest latency: slow (50) and fast (20)
  // are alive and dead (5) is not, so fast wins.
  const std::string best = ConnectedTo("R-fast (127.0.0.1:1002)");
  // No usable node_id: the alive node with the lowest latency.
  EXPECT_EQ(BodyOf(Post("/connect", "")), best);
  EXPECT_EQ(BodyOf(Post("/connect", "{not json")), best);
  EXPECT_EQ(BodyOf(Post("/connect", R"({"node_id":5})")), best);
  EXPECT_EQ(BodyOf(Post("/connect", R"(["slow"])")), best);
  EXPECT_EQ(BodyOf(Post("/connect", R"({"node_id":""})")), best);
  EXPECT_EQ(BodyOf(Exchange("POST /connect HTTP/1.1\r\n\r\n")), best);
  // A body over 1 MiB is not read: as if it named no node.
  const std::string pad(1024 * 1024, ' ');
  // The body exceeds 1 MiB, so it is not read and "slow" is never seen.
  EXPECT_EQ(BodyOf(Post("/connect", R"({"node_id":"slow"})" + pad)), best);
  // Named nodes, alive or not; only the first JSON value counts.
  EXPECT_EQ(BodyOf(Post("/connect", R"({"node_id":"dead"})")),
            ConnectedTo("R-dead (127.0.0.1:1003)"));
  // Only the first JSON value is parsed; the second object and the trailing junk are ignored.
  EXPECT_EQ(BodyOf(Post("/connect", R"({"node_id":"slow"} {"node_id":"fast"} junk)")),
            ConnectedTo("R-slow (127.0.0.1:1001)"));
  // A chunked body is read too.
  EXPECT_EQ(BodyOf(Exchange("POST /api/connect HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\n{\"nod\r\n10\r\ne_id\":\"slow\"}   \r\n0\r\n\r\n")),
            ConnectedTo("R-slow (127.0.0.1:1001)"));
  // An unknown ID gives the fallback label even while a live node exists.
  EXPECT_EQ(BodyOf(Post("/connect", R"({"node_id":"gone"})")), ConnectedTo(std::string(kFallback)));
}

TEST_F(LoopbackNodes, ConnectFallsBackWhenNoNodeIsAlive) {
  // Both nodes are dead, so a connect with no ID falls back as well.
  StartWith({NodeText("a", 1001, 50, false), NodeText("b", 1002, 20, false)});
  EXPECT_EQ(
      Post("/api/connect", ""),
      JSONAnswer(200, R"j({"node":"US-East (serveo.net)","status":"connected","success":true})j"));
}

TEST_F(LoopbackNodes, CustomNodes) {
  StartWith({});
  // Two listeners, on IPv4 and IPv6 loopback; the kernel completes handshakes on both without the
  // test accepting anything.
  Listener open = Listen();
  Listener open6 = Listen("::1");

  // Alive: a listener that accepts (the kernel completes the handshake).
  std::string answer =
      Post("/custom-node", R"({"host":"127.0.0.1","port":)" + std::to_string(open.port) +
                               R"(,"label":"Mine <&>","user":"u","pass":"p"})");
  // The latency varies, so the head is checked against the answer's own body length.
  ASSERT_TRUE(answer.starts_with(Head(200, "*", "application/json", BodyOf(answer).size())))
      << answer;
  std::string body = BodyOf(answer);
  const std::string id = Member(body, "ID");
  // The generated ID is "custom-" followed by exactly 19 digits.
  ASSERT_TRUE(std::regex_match(id, std::regex("custom-[0-9]{19}"))) << body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      body, m,
      std::regex(
          R"(\{"alive":true,"latency":([0-9]+),"node":\{"ID":"custom-[0-9]+","Host":"127\.0\.0\.1","Port":)" +
          std::to_string(open.port) +
          R"(,"Type":"SOCKS5","Region":"Custom: Mine \\u003c\\u0026\\u003e","Latency":([0-9]+),"Loss":0,"Alive":true,"Failures":0\},"success":true\})")))
      << body;
  // The top-level latency and the node's Latency are the same measurement.
  EXPECT_EQ(m[1], m[2]);
  EXPECT_TRUE(engine_->WaitForLine("[API] Custom proxy registered: 127.0.0.1:" +
                                   std::to_string(open.port) + " (Alive: true, Ping: "));
  // User and password are echoed nowhere in the answer.
  EXPECT_EQ(body.find("\"u\""), std::string::npos);  // user and pass go nowhere
  EXPECT_NE(BodyOf(Get("/nodes")).find(R"({"ID":")" + id + R"(","Host":"127.0.0.1")"),
            std::string::npos);

  // Not alive: nothing listens on port 1. Port 0 means 1080, the engine's own listener.
  body = BodyOf(Post("/api/proxy/add", R"({"host":"127.0.0.1","port":1,"type":"HTTP"})"));
  // With no label given, the Region is "Custom: " plus the host; the node is still registered even
  // though the probe failed.
  EXPECT_TRUE(body.starts_with(R"({"alive":false,"latency":)")) << body;
  EXPECT_NE(body.find(R"("Port":1,"Type":"HTTP","Region":"Custom: 127.0.0.1",)"),
            std::string::npos);
  EXPECT_TRUE(
      engine_->WaitForLine("[API] Custom proxy registered: 127.0.0.1:1 (Alive: false, Ping: "));
  // Port 0 is stored as 1080, and the probe reaches the engine's own listener, so the node is
  // alive.
  body = BodyOf(Post("/custom-node", R"({"host":"127.0.0.1","port":0})"));
  EXPECT_TRUE(body.starts_with(R"({"alive":true,)")) << body;
  EXPECT_NE(body.find(R"("Port":1080,"Type":"SOCKS5")"), std::string::npos);

  // IPv6: probed in brackets, labelled without.
  body =
      BodyOf(Post("/custom-node", R"({"host":"::1","port":)" + std::to_string(open6.port) + "}"));
  // IPv6 hosts are bracketed in the probe and the log, but the connect label below leaves them
  // bare: "::1:port".
  EXPECT_TRUE(body.starts_with(R"({"alive":true,)")) << body;
  EXPECT_TRUE(engine_->WaitForLine("[API] Custom proxy registered: [::1]:" +
                                   std::to_string(open6.port) + " (Alive: true, Ping: "));
  EXPECT_EQ(BodyOf(Post("/connect", R"({"node_id":")" + Member(body, "ID") + R"("})")),
            ConnectedTo("Custom: ::1 (::1:" + std::to_string(open6.port) + ")"));
  // Console lines may reach the pipe shortly after the answer.
  ASSERT_TRUE(engine_->WaitForLine("[API] Connected tunnel → Custom: ::1 "));

  // Snapshot taken so the rejected bodies can be shown to log nothing.
  const std::string before = engine_->Stdout();
  // Each of these is a 400: an empty or absent host, a port as a string, a fraction or a number
  // too large, an empty body, an array, null, truncated JSON, and a host that is not a string.
  for (const std::string bad :
       {R"({"host":""})", "{}", R"({"host":"h","port":"80"})", R"({"host":"h","port":1.5})",
        R"({"host":"h","port":99999999999999999999})", "", "[1]", "null",
        "{\"host\":", R"({"host":5})"}) {
    EXPECT_EQ(Post("/custom-node", bad), JSONAnswer(400, kBadCustom)) << bad;
  }
  // A body over 1 MiB is rejected even though it begins with a valid host.
  EXPECT_EQ(Post("/custom-node", R"({"host":"127.0.0.1"})" + std::string(1024 * 1024, ' ')),
            JSONAnswer(400, kBadCustom));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(engine_->Stdout().substr(before.size()).find("[API]"), std::string::npos);
  Close(open.fd);
  Close(open6.fd);
}

TEST_F(LoopbackNodes, CurlSeesTheSameAnswers) {
  StartWith({});
  // With -i curl prints the head as well, which must equal the raw-socket answer exactly; the
  // second call prints only the body.
  CommandResult r =
      RunCommand({"curl", "-s", "-i", "http://127.0.0.1:1080/api/status"}, seconds(20));
  EXPECT_EQ(r.out, JSONAnswer(200, kFreshStatus));
  r = RunCommand({"curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                  R"({"host":"127.0.0.1","port":1})", "http://127.0.0.1:1080/api/proxy/add"},
                 seconds(20));
  EXPECT_TRUE(r.out.starts_with(R"({"alive":false,)")) << r.out;
}

TEST_F(LoopbackNodes, AuditorProbesEveryNode) {
  Listener open = Listen();
  // Listening and then closing at once yields a port where nothing listens, so connects to it are
  // refused.
  Listener closed = Listen();
  const uint16_t refused_port = closed.port;
  Close(closed.fd);
  test::BlackHole hole;
  // The file's figures are deliberately wrong: open is marked dead at 999 ms, refused and silent
  // are marked alive, and six pairs ::1 with a port that only the IPv4 listener holds.
  StartWith({NodeText("open", open.port, 999, false), NodeText("refused", refused_port, 45, true),
             NodeText("silent", hole.port(), 45, true),
             NodeText("six", open.port, 7, false, "::1")});
  // During the first interval the nodes keep the figures of the file.
  EXPECT_NE(BodyOf(Get("/nodes"))
                .find(R"("ID":"open","Host":"127.0.0.1","Port":)" + std::to_string(open.port) +
                      R"(,"Type":"T","Region":"R-open","Latency":999,"Loss":0,"Alive":false)"),
            std::string::npos);
  // The first audit has not run yet, so no audit line exists.
  EXPECT_EQ(engine_->Stdout().find("[AUDIT]"), std::string::npos);

  // The silent node's probe runs to its timeout, so its line is waited for; the other lines are
  // expected to be in the output by then.
  ASSERT_TRUE(engine_->WaitForLine("[AUDIT] Node silent", seconds(20)));
  const std::string out = engine_->Stdout();
  // Pulls address, latency and verdict from a node's audit line; an empty vector means no such
  // line was found.
  auto line = [&](const std::string& id) {
    std::smatch m;
    std::regex re("\\[AUDIT\\] Node " + id + " \\(([^)]*)\\) - Latency: ([0-9]+)ms - ([^\n]*)\n");
    if (!std::regex_search(out, m, re)) return std::vector<std::string>{};
    return std::vector<std::string>{m[1], m[2], m[3]};
  };
  const auto o = line("open"), r = line("refused"), s = line("silent"), six = line("six");
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0], "127.0.0.1:" + std::to_string(open.port));
  EXPECT_EQ(o[2], "OK");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2], "FAIL: dial tcp 127.0.0.1:" + std::to_string(refused_port) +
                      ": connect: connection refused");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2], "FAIL: dial tcp 127.0.0.1:" + std::to_string(hole.port()) + ": i/o timeout");
  // A probe that times out reports at least 2000 ms.
  EXPECT_GE(std::stoi(s[1]), 2000);
  ASSERT_EQ(six.size(), 3u);
  EXPECT_EQ(six[0], "[::1]:" + std::to_string(open.port));
  // ::1 has no listener on that port (the listener is IPv4 only).
  EXPECT_EQ(six[2],
            "FAIL: dial tcp [::1]:" + std::to_string(open.port) + ": connect: connection refused");

  // After the audit, open is alive with its measured latency; each failed node keeps the latency
  // from the file, turns dead and counts one failure.
  const std::string list = BodyOf(Get("/nodes"));
  EXPECT_NE(list.find(R"("Region":"R-open","Latency":)" + o[1] +
                      R"(,"Loss":0,"Alive":true,"Failures":0})"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("Region":"R-refused","Latency":45,"Loss":0,"Alive":false,"Failures":1})"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("Region":"R-silent","Latency":45,"Loss":0,"Alive":false,"Failures":1})"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("Region":"R-six","Latency":7,"Loss":0,"Alive":false,"Failures":1})"),
            std::string::npos)
      << list;
  Close(open.fd);
}

}  // namespace
}  // namespace veltrane::testing
