#include "internal/proxy/socks5.h"

#include <algorithm>

#include "internal/dial/socket.h"
#include "internal/proxy/route.h"

namespace veltrane::proxy {
namespace {

net::awaitable<void> serveSOCKS5(bufferedConn& conn, Duration dial_timeout, const Logger& log) {
  if (log) log("[SOCKS5] New connection from " + conn.RemoteAddr());

  uint8_t greeting[2];
  size_t got = 0;
  if (error_code ec = co_await conn.ReadFull(net::buffer(greeting), got)) {
    if (log) log("[SOCKS5] Greeting read error: " + ReadFullText(ec, got));
    co_return;
  }
  if (greeting[0] != 0x05) {
    if (log) log("[SOCKS5] Invalid version: 0x" + HexByte(greeting[0]));
    co_return;
  }
  uint8_t methods[255];
  if (error_code ec = co_await conn.ReadFull(net::buffer(methods, greeting[1]), got)) {
    if (log) log("[SOCKS5] Methods read error: " + ReadFullText(ec, got));
    co_return;
  }
  if (std::find(methods, methods + greeting[1], 0x00) == methods + greeting[1]) {
    const uint8_t refuse[2] = {0x05, 0xFF};
    co_await conn.Write(net::buffer(refuse));
    if (log) log("[SOCKS5] No acceptable auth method offered by client");
    co_return;
  }
  const uint8_t accept[2] = {0x05, 0x00};
  if (error_code ec = co_await conn.Write(net::buffer(accept))) {
    if (log) log("[SOCKS5] Auth response write error: " + ErrnoText(ec));
    co_return;
  }

  uint8_t request[4];
  if (error_code ec = co_await conn.ReadFull(net::buffer(request), got)) {
    if (log) log("[SOCKS5] Request header read error: " + ReadFullText(ec, got));
    co_return;
  }
  if (request[0] != 0x05) {
    co_await sendSOCKS5Reply(conn, kSOCKS5GeneralFailure);
    co_return;
  }
  if (request[1] != 0x01) {
    co_await sendSOCKS5Reply(conn, kSOCKS5CommandNotSupported);
    if (log) log("[SOCKS5] Unsupported command: 0x" + HexByte(request[1]));
    co_return;
  }
  SOCKS5Parse parsed = co_await parseSOCKS5Address(conn, request[3]);
  if (!parsed.error.empty()) {
    co_await sendSOCKS5Reply(conn, kSOCKS5AddressNotSupported);
    if (log) log("[SOCKS5] Address parse error: " + parsed.error);
    co_return;
  }
  const SOCKS5Target& target = parsed.target;
  if (log) log("[SOCKS5] CONNECT → " + target.Host + ":" + std::to_string(target.Port));

  const std::string dest = dial::JoinHostPort(target.Host, target.Port);
  upstream::Tunnel dialled = co_await DialOutbound(dest, dial_timeout, log);
  if (!dialled.ok()) {
    co_await sendSOCKS5Reply(
        conn, dialled.timed_out ? kSOCKS5NetworkUnreachable : kSOCKS5HostUnreachable);
    if (log) log("[SOCKS5] Dial failed " + dest + ": " + dialled.error);
    co_return;
  }
  error_code ec;
  auto tail = SOCKS5BoundTail(dialled.Lowest().local_endpoint(ec));
  co_await sendSOCKS5Reply(conn, kSOCKS5Succeeded, tail);
  if (log) log("[SOCKS5] Tunnel established: " + conn.RemoteAddr() + " ↔ " + dest);
  co_await RelayOutbound(conn, dialled);
  dialled.Lowest().close(ec);
}

}  // namespace

std::string SOCKS5IPv6Host(const std::array<uint8_t, 16>& bytes) {
  return dial::IPString(net::ip::address_v6(bytes));
}

std::vector<uint8_t> EncodeSOCKS5Reply(uint8_t code, std::span<const uint8_t> tail) {
  static constexpr uint8_t kDefaultTail[7] = {0x01, 0, 0, 0, 0, 0, 0};
  if (tail.empty()) tail = kDefaultTail;
  std::vector<uint8_t> out = {0x05, code, 0x00};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::array<uint8_t, 7> SOCKS5BoundTail(const tcp::endpoint& local) {
  std::array<uint8_t, 7> tail{0x01, 0, 0, 0, 0, 0, 0};
  auto address = local.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), tail.begin() + 1);
  }
  tail[5] = static_cast<uint8_t>(local.port() >> 8);
  tail[6] = static_cast<uint8_t>(local.port() & 0xff);
  return tail;
}

net::awaitable<SOCKS5Parse> parseSOCKS5Address(bufferedConn& conn, uint8_t atyp) {
  SOCKS5Parse out;
  size_t got = 0;
  auto fail = [&](const char* what, const error_code& ec) {
    out.error = std::string(what) + ": " + ReadFullText(ec, got);
    return out;
  };
  switch (atyp) {
    case 0x01: {
      std::array<uint8_t, 4> b{};
      if (error_code ec = co_await conn.ReadFull(net::buffer(b), got))
        co_return fail("read IPv4", ec);
      out.target.Host = net::ip::address_v4(b).to_string();
      break;
    }
    case 0x03: {
      uint8_t len = 0;
      if (error_code ec = co_await conn.ReadFull(net::buffer(&len, 1), got)) {
        co_return fail("read domain len", ec);
      }
      std::string name(len, '\0');
      if (error_code ec = co_await conn.ReadFull(net::buffer(name), got))
        co_return fail("read domain", ec);
      out.target.Host = std::move(name);
      break;
    }
    case 0x04: {
      std::array<uint8_t, 16> b{};
      if (error_code ec = co_await conn.ReadFull(net::buffer(b), got))
        co_return fail("read IPv6", ec);
      out.target.Host = SOCKS5IPv6Host(b);
      break;
    }
    default:
      out.error = "unsupported address type: 0x" + HexByte(atyp);
      co_return out;
  }
  uint8_t port[2];
  if (error_code ec = co_await conn.ReadFull(net::buffer(port), got))
    co_return fail("read port", ec);
  out.target.Port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  co_return out;
}

net::awaitable<void> sendSOCKS5Reply(bufferedConn& conn, uint8_t code,
                                     std::span<const uint8_t> tail) {
  auto reply = EncodeSOCKS5Reply(code, tail);
  co_await conn.Write(net::buffer(reply));
}

net::awaitable<void> HandleSOCKS5(bufferedConn conn, Duration dial_timeout, Logger log) {
  co_await RecoverAndClose("[SOCKS5]", conn, log, serveSOCKS5(conn, dial_timeout, log));
}

}  // namespace veltrane::proxy
