// The dashboard's state stream through the real engine: what the control API on the proxy port
// and a tunnel do reaches a reader of /api/state.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The next state event's data on the stream `fd`, or null when none came within `timeout`.
json::value NextEvent(int fd, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string block;
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const std::string byte = RecvN(fd, 1, std::max(left, milliseconds(1)));
    if (byte.empty()) break;
    block += byte;
    if (!block.ends_with("\n\n")) continue;
    if (block.starts_with("event: state\ndata: ")) return json::parse(block.substr(19));
    block.clear();  // a comment
  }
  return nullptr;
}

// The first event within `timeout` for which `wanted` holds; null when none came.
json::value EventWhere(int fd, milliseconds timeout,
                       const std::function<bool(const json::object&)>& wanted) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    json::value e = NextEvent(fd, left);
    if (!e.is_object()) return nullptr;
    if (wanted(e.as_object())) return e;
  }
}

TEST(DashboardState, ShowsAConnectAndTheBytesATunnelCarried) {
  char tmpl[] = "/tmp/veltrane-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // One node, on loopback, where nothing listens: the auditor probes nothing else.
  fs::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/nodes.json")
      << R"([{"ID":"local-1","Host":"127.0.0.1","Port":9,"Type":"SOCKS5","Region":"Loopback"}])";
  {
    Engine::Options options;
    options.workdir = dir;
    options.args = {"--dashboard-api"};
    Engine engine(options);
    ASSERT_TRUE(engine.WaitForLine("[WEBUI] Dashboard live at"));

    int stream = -1;
    std::string head;
    // The dashboard may start listening a moment after its line.
    for (int i = 0; i < 100 && stream < 0; ++i) {
      stream = Connect(8080);
      if (stream < 0) std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(SendAll(stream, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"));
    head = RecvHead(stream);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    const json::value first = NextEvent(stream, milliseconds(2000));
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.at("connected"), false);
    EXPECT_EQ(first.at("routed"), false);
    EXPECT_EQ(first.at("lockdown"), false);
    EXPECT_TRUE(first.at("node").is_null());
    EXPECT_EQ(first.at("tunnels"), 0);

    // A connect through the control API on the proxy port is seen at once.
    const int api = Connect(1080);
    ASSERT_GE(api, 0);
    const std::string body = R"({"node_id":"local-1"})";
    const auto connect_at = Clock::now();
    SendAll(api, "POST /connect HTTP/1.1\r\nHost: 127.0.0.1:1080\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    const json::value connected = NextEvent(stream, milliseconds(2000));
    EXPECT_LT(Clock::now() - connect_at, milliseconds(2000));
    Close(api);
    ASSERT_TRUE(connected.is_object());
    EXPECT_EQ(connected.at("connected"), true);
    ASSERT_TRUE(connected.at("node").is_object());
    EXPECT_EQ(connected.at("node").at("id"), "local-1");
    EXPECT_EQ(connected.at("node").at("label"), "Loopback");
    EXPECT_EQ(connected.at("node").at("port"), 9);

    // A tunnel through SOCKS5 to an echo server: its bytes, both ways, and nothing else.
    Server echo(Echo);
    const int64_t up_before = connected.at("bytesUp").as_int64();
    const int64_t down_before = connected.at("bytesDown").as_int64();
    const int client = Connect(1080);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, B({0x05, 0x01, 0x00})));
    ASSERT_EQ(RecvN(client, 2), B({0x05, 0x00}));
    ASSERT_TRUE(
        SendAll(client, B({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1}) + PortBytes(echo.port())));
    ASSERT_EQ(RecvN(client, 10).substr(0, 2), B({0x05, 0x00}));
    const std::string payload = Pattern(300000);
    ASSERT_TRUE(SendAll(client, payload));
    ASSERT_EQ(RecvN(client, payload.size(), milliseconds(10000)), payload);
    const json::value open = EventWhere(stream, milliseconds(3000), [](const json::object& e) {
      return e.at("tunnels").as_int64() == 1;
    });
    EXPECT_TRUE(open.is_object());
    Close(client);

    const int64_t n = static_cast<int64_t>(payload.size());
    const json::value after = EventWhere(stream, milliseconds(3000), [&](const json::object& e) {
      return e.at("tunnels").as_int64() == 0 && e.at("bytesUp").as_int64() >= up_before + n &&
             e.at("bytesDown").as_int64() >= down_before + n;
    });
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after.at("bytesUp").as_int64(), up_before + n);
    EXPECT_EQ(after.at("bytesDown").as_int64(), down_before + n);
    EXPECT_EQ(after.at("connected"), true);
    Close(stream);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace veltrane::testing
