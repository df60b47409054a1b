// The dashboard server's request path: any bytes a client may send on one connection, served as
// an accepted connection is (see exchange.h), over the built-in files; with the first byte odd,
// with the backend's /api/ paths too, over a backend that answers at once and dials nothing.
// Whatever arrives, the connection ends, no fault escapes, every byte sent back belongs to
// answers that begin with an HTTP/1.x status line, and no line the server logs holds the
// sign-in's password.
#include "fuzz/exchange.h"
#include "internal/webui/api.h"
#include "internal/webui/server.h"

namespace veltrane::fuzz {
namespace {

std::shared_ptr<const webui::FileTree> Root() {
  static auto* root = [] {
    std::string error;
    auto sub = webui::files_static().Sub("static", &error);
    Require(sub.has_value(), "built-in file tree", error);
    return new std::shared_ptr<const webui::FileTree>(
        std::make_shared<const webui::FileTree>(std::move(*sub)));
  }();
  return *root;
}

constexpr char kPassword[] = "FuzzPassw0rdFuzzPassw0rd";

// The engine's side as a stand-in: every answer at once, one node, a state that never changes.
class StandIn : public webui::Backend {
 public:
  net::awaitable<std::vector<Health>> Audit(std::vector<ServerEntry> servers) override {
    co_return std::vector<Health>(servers.size());
  }
  net::awaitable<Verdict> Check(ServerEntry, std::string, Login) override {
    co_return Verdict{false, "connect: connection refused"};
  }
  net::awaitable<Verdict> CheckNode(std::string) override { co_return Verdict{true, ""}; }
  void Connect() override {}
  void Disconnect() override {}
  void ConnectTo(const std::string&) override {}
  std::vector<NodeInfo> Nodes() override {
    NodeInfo n;
    n.id = "n1";
    n.label = "<b>Frankfurt</b>";
    n.host = "10.0.0.1";
    n.port = 1080;
    n.type = "SOCKS5";
    return {n};
  }
  Added AddNode(NewNode node) override { return {"Custom: " + node.label, ""}; }
  bool HideNode(const std::string& id) override { return id == "n1"; }
  State GetState() override { return {}; }
  // Waits for real, so that a state stream yields to the watch of its reader.
  net::awaitable<void> WaitForState(uint64_t,
                                    std::chrono::steady_clock::time_point until) override {
    net::steady_timer timer(co_await net::this_coro::executor, until);
    co_await timer.async_wait(use_nothrow);
  }
};

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  if (data.empty()) return kReject;
  const bool backend = (data[0] & 1) != 0;
  const Outcome o = Exchange(data.subspan(1), [backend](tcp::socket s, Logger log) {
    std::shared_ptr<webui::API> api;
    if (backend) {
      api = std::make_shared<webui::API>(8080, std::make_shared<StandIn>(),
                                         webui::Credentials{"local-f00d42", kPassword}, log);
    }
    return webui::ServeConn(std::move(s), Root(), api);
  });
  const std::string_view r = o.reply;
  Require(r.empty() || r.starts_with("HTTP/1.1 ") || r.starts_with("HTTP/1.0 "),
          "answer without a status line", r.substr(0, 200));
  if (!backend) {
    Require(o.lines.empty(), "the dashboard server logged a request",
            o.lines.empty() ? "" : o.lines[0]);
  }
  for (const std::string& line : o.lines) {
    Require(line.find(kPassword) == std::string::npos, "the password reached a line", line);
  }
  return 0;
}

}  // namespace veltrane::fuzz
