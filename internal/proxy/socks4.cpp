/*
 * Serves a SOCKS4 or SOCKS4a CONNECT. It reads the 8-byte fixed header and drops the user ID. It
 * takes the destination from the header's address, or from a name read up to its zero byte, and
 * dials it through DialOutbound. It then replies granted or rejected and relays until the tunnel
 * ends. HandleSOCKS4 keeps the connection in its own frame while serveSOCKS4 works on a reference
 * to it inside RecoverAndClose.
 */
#include "internal/proxy/socks4.h"

#include "internal/common/hex.h"
#include "internal/dial/socket.h"
#include "internal/proxy/route.h"

namespace veltrane::proxy {
namespace {

net::awaitable<void> serveSOCKS4(bufferedConn& conn, const Context& ctx) {
  const Logger& log = ctx.log;
  if (log) log("[SOCKS4] New connection from " + conn.RemoteAddr());

  // A failed header read or a wrong version ends the connection with no reply at all; only a
  // request that decodes this far gets 0x5B.
  std::array<uint8_t, 8> raw{};
  size_t got = 0;
  if (error_code ec = co_await conn.ReadFull(net::buffer(raw), got)) {
    if (log) log("[SOCKS4] Header read error: " + ReadFullText(ec, got));
    co_return;
  }
  const SOCKS4Header header = DecodeSOCKS4Header(raw);
  if (header.version != 0x04) {
    if (log) log("[SOCKS4] Invalid version: 0x" + HexByte(header.version));
    co_return;
  }
  if (header.command != 0x01) {
    co_await sendSOCKS4Reply(conn, kSOCKS4Rejected);
    if (log) log("[SOCKS4] Unsupported command: 0x" + HexByte(header.command));
    co_return;
  }

  // The user ID is dropped as it arrives, however long it is.
  if (co_await conn.ReadThrough(0x00, nullptr, SIZE_MAX)) co_return;

  std::string host;
  if (header.IsSOCKS4a()) {
    // A name longer than kSOCKS4MaxDomain is refused with 0x5B; any other read failure ends the
    // connection without a reply.
    error_code ec = co_await conn.ReadThrough(0x00, &host, kSOCKS4MaxDomain);
    if (ec == net::error::message_size) {
      co_await sendSOCKS4Reply(conn, kSOCKS4Rejected);
      if (log) {
        log("[SOCKS4] Domain read error: longer than " + std::to_string(kSOCKS4MaxDomain) +
            " bytes");
      }
      co_return;
    }
    if (ec) co_return;
  } else {
    host = net::ip::address_v4(header.ip).to_string();
  }

  const std::string dest = dial::JoinHostPort(host, header.port);
  if (log) log("[SOCKS4] CONNECT → " + dest);
  upstream::Tunnel dialled = co_await DialOutbound(dest, ctx);
  if (!dialled.ok()) {
    co_await sendSOCKS4Reply(conn, kSOCKS4Rejected);
    if (log) log("[SOCKS4] Dial failed " + EscapeControls(dest) + ": " + dialled.error);
    co_return;
  }
  co_await sendSOCKS4Reply(conn, kSOCKS4Granted);
  if (log) log("[SOCKS4] Tunnel established: " + conn.RemoteAddr() + " ↔ " + dest);
  // The relay runs until the tunnel ends; the outbound socket is then closed and the error from
  // closing is dropped.
  co_await RelayOutbound(conn, dialled, &ctx.state.traffic());
  error_code ignored;
  dialled.Lowest().close(ignored);
}

}  // namespace

SOCKS4Header DecodeSOCKS4Header(const std::array<uint8_t, 8>& b) {
  SOCKS4Header h;
  h.version = b[0];
  h.command = b[1];
  // Big-endian: bytes 0x1f 0x90 give 0x1f90, which is 8080.
  h.port = static_cast<uint16_t>(b[2] << 8 | b[3]);
  h.ip = {b[4], b[5], b[6], b[7]};
  return h;
}

std::array<uint8_t, 8> EncodeSOCKS4Reply(uint8_t status) {
  return {0x00, status, 0, 0, 0, 0, 0, 0};
}

net::awaitable<void> sendSOCKS4Reply(bufferedConn& conn, uint8_t status) {
  auto reply = EncodeSOCKS4Reply(status);
  co_await conn.Write(net::buffer(reply));
}

net::awaitable<void> HandleSOCKS4(bufferedConn conn, const Context& ctx) {
  co_await RecoverAndClose("[SOCKS4]", conn, ctx.log, serveSOCKS4(conn, ctx));
}

}  // namespace veltrane::proxy
