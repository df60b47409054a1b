#include "internal/proxy/api.h"

#include <gtest/gtest.h>

namespace veltrane::proxy {
namespace {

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
  for (const auto& c : kCases) {
    OriginCheck got = CheckOrigin(c.origin);
    EXPECT_EQ(got.allowed, c.allowed) << c.origin;
    EXPECT_EQ(got.refused, c.refused) << c.origin;
  }
}

TEST(APIHead, ExactLines) {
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
  EXPECT_TRUE(ResponseHead(400, "*", "application/json", 1).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(ResponseHead(404, "*", "application/json", 1).starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(APIPath, TargetsToPaths) {
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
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

TEST(APIConnect, LabelsAndBestNode) {
  mesh::Node six{"six", "::1", 1080, "SOCKS5", "Custom: ::1", 3, 0, false, 0};
  EXPECT_EQ(NodeLabel(six), "Custom: ::1 (::1:1080)");
  EXPECT_EQ(FallbackLabel(), "US-East (serveo.net)");

  auto node = [](std::string id, int64_t latency, bool alive) {
    return mesh::Node{id, "h", 1, "", id, latency, 0, alive, 0};
  };
  EXPECT_FALSE(BestNode({}).has_value());
  EXPECT_FALSE(BestNode({node("a", 1, false)}).has_value());
  // The lowest latency among alive nodes; the first of equals.
  EXPECT_EQ(BestNode({node("a", 1, false), node("b", 50, true), node("c", 20, true),
                      node("d", 20, true), node("e", 90, true)})
                ->ID,
            "c");
}

TEST(APIStatus, FreshBodyIs68Bytes) {
  const std::string body = StatusBody(false, "");
  EXPECT_EQ(body, R"({"active_node":"","connected":false,"installed":true,"running":true})");
  EXPECT_EQ(body.size(), 68u);
  EXPECT_EQ(StatusBody(true, "A <b> (h:1)"),
            R"x({"active_node":"A \u003cb\u003e (h:1)","connected":true,"installed":true,"running":true})x");
}

}  // namespace
}  // namespace veltrane::proxy
