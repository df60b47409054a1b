// The control API from request bytes to answer bytes: a request beginning with G, O or P, served
// as the proxy port serves it (multiplex parses the head, HandleLocalAPI answers; see
// exchange.h), against a fresh registry of three nodes. Every answer must have the API's shape
// (api_check.h), and a refused request must change nothing.
#include "fuzz/api_check.h"
#include "fuzz/exchange.h"
#include "fuzz/proxy_context.h"
#include "internal/proxy/listener.h"

namespace veltrane::fuzz {
namespace {

std::shared_ptr<mesh::Registry> ThreeNodes() {
  auto registry = mesh::NewRegistry();
  registry->AddNode(std::make_shared<mesh::Node>(
      mesh::Node{"us-1", "127.0.0.1", 1, "SOCKS5", "Here <&>", 20, 0, true, 0}));
  registry->AddNode(
      std::make_shared<mesh::Node>(mesh::Node{"v6", "::1", 2, "HTTP", "Six", 5, 0.5, true, 0}));
  registry->AddNode(std::make_shared<mesh::Node>(
      mesh::Node{"dead", "localhost", 3, "HTTPS", "Gone", 1, 1, false, 7}));
  return registry;
}

}  // namespace

int TestOneInput(std::span<const uint8_t> data) {
  if (data.size() < 2 || (data[1] != 'G' && data[1] != 'O' && data[1] != 'P')) return kReject;

  auto registry = ThreeNodes();
  State().SetRegistry(registry);
  State().SetConnected(false, "");
  const Outcome o = Exchange(data, [](tcp::socket s, Logger log) {
    return proxy::multiplex(std::move(s), NewContext(kDialTimeout, std::move(log)));
  });
  CheckAPIResponse(o.reply);
  for (const std::string& line : o.lines) {
    Require(line.starts_with("[API] ") && !IsPanicLine(line), "log line", line);
  }
  if (o.reply.starts_with("HTTP/1.1 403 ")) {
    Require(o.lines.empty() && registry->GetAllNodes().size() == 3 &&
                State().GetStatus() == std::make_pair(false, std::string()),
            "a refused request changed the state or the registry");
  }
  State().SetRegistry(nullptr);
  return 0;
}

}  // namespace veltrane::fuzz
