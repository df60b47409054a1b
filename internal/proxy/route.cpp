#include "internal/proxy/route.h"

#include <array>
#include <charconv>

#include "internal/common/run_both.h"
#include "internal/control/local.h"
#include "internal/proxy/relay.h"

namespace veltrane::proxy {
namespace {

upstream::Tunnel Failed(const net::any_io_executor& ex, std::string error) {
  upstream::Tunnel t(ex);
  t.error = std::move(error);
  return t;
}

// Node to client, until the node's stream ends; then the client sees end of stream.
net::awaitable<void> FromNode(net::ssl::stream<tcp::socket>& tls, bufferedConn& conn,
                              control::Traffic* traffic) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await tls.async_read_some(net::buffer(buf), use_nothrow);
    if (n > 0) {
      error_code wec = co_await conn.Write(net::buffer(buf.data(), n));
      if (wec) break;
      if (traffic) traffic->Add(control::Direction::kDown, n);
    }
    if (ec) break;
  }
  error_code ignored;
  conn.Conn().shutdown(tcp::socket::shutdown_send, ignored);
}

// Client to node, until the client's stream ends; then the node sees end of stream on its TCP
// connection (no TLS close alert).
net::awaitable<void> ToNode(bufferedConn& conn, net::ssl::stream<tcp::socket>& tls,
                            control::Traffic* traffic) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await conn.ReadSome(net::buffer(buf));
    if (n > 0) {
      auto [wec, wn] = co_await net::async_write(tls, net::buffer(buf.data(), n), use_nothrow);
      if (wec) break;
      if (traffic) traffic->Add(control::Direction::kUp, n);
    }
    if (ec) break;
  }
  error_code ignored;
  tls.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> RelayTLS(bufferedConn& conn, net::ssl::stream<tcp::socket>& tls,
                              control::Traffic* traffic) {
  tcp::socket& client = conn.Conn();
  tcp::socket& node = tls.next_layer();
  return RunBoth(ToNode(conn, tls, traffic), FromNode(tls, conn, traffic), [&client, &node] {
    error_code ignored;
    client.cancel(ignored);
    node.cancel(ignored);
  });
}

// A tunnel through `node` to host:port, set up before `deadline`; a failure's error names the
// node. Tells `failover`, when there is one, whether the node answered.
net::awaitable<upstream::Tunnel> DialVia(const mesh::Node& node, const std::string& host,
                                         uint16_t port,
                                         std::chrono::steady_clock::time_point deadline,
                                         control::Failover* failover) {
  auto ex = co_await net::this_coro::executor;
  // Credentials the node file could not give (a value of the wrong type) fail every tunnel.
  if (!node.credentials.error.empty()) {
    co_return Failed(ex, "via " + node.ID + ": " + node.credentials.error);
  }
  // Named first (GCC 12: see internal/common/net.h).
  const upstream::Via via{
      node.Host, node.Port, node.Type, {node.credentials.username, node.credentials.password}};
  const auto left =
      std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  upstream::Tunnel t = co_await upstream::Open(via, host, port, left);
  if (!t.ok()) t.error = "via " + node.ID + ": " + t.error;
  if (failover && t.unreachable) failover->Failed(node.ID);
  if (failover && t.ok()) failover->Succeeded(node.ID);
  co_return t;
}

// A direct dial, its outcome as a tunnel's.
net::awaitable<upstream::Tunnel> DialDirect(const std::string& address, Duration timeout) {
  auto ex = co_await net::this_coro::executor;
  dial::DialResult d = co_await dial::Dial(address, timeout);
  upstream::Tunnel t(ex);
  t.socket = std::move(d.socket);
  t.error = std::move(d.error);
  t.timed_out = d.timed_out;
  co_return t;
}

}  // namespace

net::awaitable<upstream::Tunnel> DialOutbound(const std::string& dest, const Context& ctx) {
  auto ex = co_await net::this_coro::executor;
  const Duration timeout = ctx.dial_timeout;
  // One rule for every client protocol, direct or routed: a name no resolver could take is
  // refused before anyone is asked for it.
  if (dial::HostPort hp = dial::SplitHostPort(dest);
      hp.error.empty() && dial::UnusableName(hp.host)) {
    co_return Failed(ex, dial::UnusableNameError(hp.host));
  }
  control::ActiveNode active;
  if (ctx.state.RouteMode()) active = ctx.state.GetActiveNode();
  if (!active.connected) co_return co_await DialDirect(dest, timeout);

  dial::HostPort hp = dial::SplitHostPort(dest);
  if (hp.error.empty() && control::StaysLocal(hp.host)) {
    if (ctx.log) ctx.log("[ROUTE] " + dest + " direct (loopback)");
    // A localhost name means the loopback addresses (the empty host); no resolver hears of it.
    const std::string address = control::IsLocalhostName(hp.host) ? ":" + hp.port : dest;
    co_return co_await DialDirect(address, timeout);
  }
  if (!active.node) co_return Failed(ex, "route: connected to no node of the registry");
  const mesh::Node& node = *active.node;
  if (!hp.error.empty()) co_return Failed(ex, "via " + node.ID + ": " + hp.error);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (ec != std::errc() || end != hp.port.data() + hp.port.size()) {
    co_return Failed(ex, "via " + node.ID + ": address " + dest + ": invalid port");
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  upstream::Tunnel t = co_await DialVia(node, hp.host, port, deadline, ctx.failover);
  if (!t.ok() && t.unreachable && ctx.failover) {
    // The kill switch may be moving the engine to another node: wait for that, within this
    // tunnel's own deadline, and try once more through the node it moved to.
    co_await ctx.state.WaitForChange(active.version, deadline);
    const control::ActiveNode now = ctx.state.GetActiveNode();
    if (now.connected && now.node && now.node->ID != node.ID &&
        std::chrono::steady_clock::now() < deadline) {
      t = co_await DialVia(*now.node, hp.host, port, deadline, ctx.failover);
      if (t.ok() && ctx.log) ctx.log("[ROUTE] " + dest + " via " + now.node->ID);
      co_return t;
    }
  }
  if (t.ok() && ctx.log) ctx.log("[ROUTE] " + dest + " via " + node.ID);
  co_return t;
}

net::awaitable<void> RelayOutbound(bufferedConn& conn, upstream::Tunnel& out,
                                   control::Traffic* traffic) {
  const control::OpenTunnel open(traffic);
  // No co_await inside a condition (GCC 12: see internal/common/net.h).
  if (!out.early.empty()) {
    error_code ec = co_await conn.Write(net::buffer(out.early));
    if (ec) co_return;
    if (traffic) traffic->Add(control::Direction::kDown, out.early.size());
    out.early.clear();
  }
  if (out.tls) {
    co_await RelayTLS(conn, *out.tls, traffic);
  } else {
    co_await Relay(conn, out.socket, traffic);
  }
}

}  // namespace veltrane::proxy
