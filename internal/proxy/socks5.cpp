/*
 * Serves a SOCKS5 CONNECT with no authentication. The greeting, the request header and the
 * destination address are each read with exactly the bytes their decoders ask for, so anything the
 * client sends after the request stays in the connection for RelayOutbound. The decoders and
 * encoders below hold the wire format, and serveSOCKS5 only orders the reads, replies and dial.
 * HandleSOCKS5 keeps the connection in its frame while RecoverAndClose runs the session.
 */
#include "internal/proxy/socks5.h"

#include <algorithm>

#include "internal/common/errno_text.h"
#include "internal/common/hex.h"
#include "internal/dial/socket.h"
#include "internal/proxy/route.h"

namespace veltrane::proxy {
namespace {

net::awaitable<void> serveSOCKS5(bufferedConn& conn, const Context& ctx) {
  const Logger& log = ctx.log;
  if (log) log("[SOCKS5] New connection from " + conn.RemoteAddr());

  // Two bytes for VER and NMETHODS, then room for up to 255 methods, since NMETHODS is a single
  // byte.
  std::array<uint8_t, 2 + 255> greeting{};
  size_t got = 0;
  if (error_code ec = co_await conn.ReadFull(net::buffer(greeting.data(), 2), got)) {
    if (log) log("[SOCKS5] Greeting read error: " + ReadFullText(ec, got));
    co_return;
  }
  SOCKS5Greeting hello = DecodeSOCKS5Greeting(std::span(greeting.data(), 2));
  if (hello.version != 0x05) {
    if (log) log("[SOCKS5] Invalid version: 0x" + HexByte(hello.version));
    co_return;
  }
  // After the first decode, need is NMETHODS itself; with NMETHODS 0 need is 0, no_auth stays
  // false and the client is sent 0x05 0xFF.
  if (error_code ec = co_await conn.ReadFull(net::buffer(greeting.data() + 2, hello.need), got)) {
    if (log) log("[SOCKS5] Methods read error: " + ReadFullText(ec, got));
    co_return;
  }
  hello = DecodeSOCKS5Greeting(std::span(greeting.data(), 2 + hello.need));
  if (!hello.no_auth) {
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

  std::array<uint8_t, 4> raw{};
  if (error_code ec = co_await conn.ReadFull(net::buffer(raw), got)) {
    if (log) log("[SOCKS5] Request header read error: " + ReadFullText(ec, got));
    co_return;
  }
  const SOCKS5RequestHeader request = DecodeSOCKS5RequestHeader(raw);
  // A bad version here gets reply 0x01 with no log line, while a bad greeting version closes with
  // no reply.
  if (request.version != 0x05) {
    co_await sendSOCKS5Reply(conn, kSOCKS5GeneralFailure);
    co_return;
  }
  if (request.command != 0x01) {
    co_await sendSOCKS5Reply(conn, kSOCKS5CommandNotSupported);
    if (log) log("[SOCKS5] Unsupported command: 0x" + HexByte(request.command));
    co_return;
  }
  // Reply 0x08 goes out for every parse failure, including a stream that ended inside the address,
  // not only for an unknown ATYP.
  SOCKS5Parse parsed = co_await parseSOCKS5Address(conn, request.atyp);
  if (!parsed.error.empty()) {
    co_await sendSOCKS5Reply(conn, kSOCKS5AddressNotSupported);
    if (log) log("[SOCKS5] Address parse error: " + parsed.error);
    co_return;
  }
  const SOCKS5Target& target = parsed.target;
  if (log) log("[SOCKS5] CONNECT → " + target.Host + ":" + std::to_string(target.Port));

  const std::string dest = dial::JoinHostPort(target.Host, target.Port);
  upstream::Tunnel dialled = co_await DialOutbound(dest, ctx);
  if (!dialled.ok()) {
    // A dial that timed out is reported as 0x03; every other failure is reported as 0x04.
    co_await sendSOCKS5Reply(
        conn, dialled.timed_out ? kSOCKS5NetworkUnreachable : kSOCKS5HostUnreachable);
    if (log) log("[SOCKS5] Dial failed " + EscapeControls(dest) + ": " + dialled.error);
    co_return;
  }
  error_code ec;
  // If local_endpoint fails, ec is set and not checked; the tail then encodes whatever endpoint
  // was returned.
  auto tail = SOCKS5BoundTail(dialled.Lowest().local_endpoint(ec));
  co_await sendSOCKS5Reply(conn, kSOCKS5Succeeded, tail);
  if (log) log("[SOCKS5] Tunnel established: " + conn.RemoteAddr() + " ↔ " + dest);
  co_await RelayOutbound(conn, dialled, &ctx.state.traffic());
  dialled.Lowest().close(ec);
}

}  // namespace

std::string SOCKS5IPv6Host(const std::array<uint8_t, 16>& bytes) {
  return dial::IPString(net::ip::address_v6(bytes));
}

std::vector<uint8_t> EncodeSOCKS5Reply(uint8_t code, std::span<const uint8_t> tail) {
  // Used when no tail is given, so a default reply is 10 bytes: 05, the code, 00, 01 and six
  // zeros.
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
  // The port goes out big-endian: 0x1234 becomes 0x12 0x34.
  tail[5] = static_cast<uint8_t>(local.port() >> 8);
  tail[6] = static_cast<uint8_t>(local.port() & 0xff);
  return tail;
}

SOCKS5Greeting DecodeSOCKS5Greeting(std::span<const uint8_t> in) {
  SOCKS5Greeting out;
  // With fewer than two bytes only VER may be known, and need is what remains of the fixed part.
  if (in.size() < 2) {
    if (!in.empty()) out.version = in[0];
    out.need = 2 - in.size();
    return out;
  }
  out.version = in[0];
  const std::span<const uint8_t> methods = in.subspan(2);
  // need counts the methods still missing, and bytes past NMETHODS methods are ignored. Example:
  // 05 03 02 gives need 3 - 1 = 2.
  out.need = in[1] - std::min<size_t>(methods.size(), in[1]);
  // no_auth is decided only on a whole greeting, so a prefix never reports it even when 0x00 has
  // already arrived.
  out.no_auth = out.need == 0 && std::find(methods.begin(), methods.begin() + in[1], 0x00) !=
                                     methods.begin() + in[1];
  return out;
}

SOCKS5RequestHeader DecodeSOCKS5RequestHeader(const std::array<uint8_t, 4>& bytes) {
  // RSV, byte 2, is not checked.
  return {.version = bytes[0], .command = bytes[1], .atyp = bytes[3]};
}

SOCKS5Address DecodeSOCKS5Address(uint8_t atyp, std::span<const uint8_t> in) {
  SOCKS5Address out;
  // The fields in order, as (name, length); the domain's length is known once its first byte is.
  std::pair<const char*, size_t> fields[3];
  size_t count = 0;
  switch (atyp) {
    case 0x01:
      fields[count++] = {"read IPv4", 4};
      break;
    case 0x03:
      fields[count++] = {"read domain len", 1};
      // The name field exists only once the length byte is in and is nonzero; a zero length puts
      // the port straight after the length byte.
      if (!in.empty() && in[0] != 0) fields[count++] = {"read domain", in[0]};
      break;
    case 0x04:
      fields[count++] = {"read IPv6", 16};
      break;
    default:
      out.error = "unsupported address type: 0x" + HexByte(atyp);
      return out;
  }
  fields[count++] = {"read port", 2};
  size_t end = 0;
  // end runs over the field ends, and the first field that ends beyond the input gives field and
  // need. Example: ATYP 0x03 with 09 'l' 'o' gives ends 1 then 10, so the field is "read domain"
  // and need is 7. With empty input only the length byte is asked for.
  for (size_t i = 0; i < count; ++i) {
    end += fields[i].second;
    if (in.size() < end) {
      out.field = fields[i].first;
      out.need = end - in.size();
      return out;
    }
  }
  // end is now the whole message length; bytes beyond it, such as a tunnel's first bytes, are
  // never looked at.
  switch (atyp) {
    case 0x01: {
      std::array<uint8_t, 4> b{};
      std::copy_n(in.begin(), 4, b.begin());
      out.target.Host = net::ip::address_v4(b).to_string();
      break;
    }
    case 0x03:
      // The name bytes are taken as they are, with no check of their content.
      out.target.Host.assign(in.begin() + 1, in.begin() + 1 + in[0]);
      break;
    case 0x04: {
      std::array<uint8_t, 16> b{};
      std::copy_n(in.begin(), 16, b.begin());
      out.target.Host = SOCKS5IPv6Host(b);
      break;
    }
  }
  out.target.Port = static_cast<uint16_t>(in[end - 2] << 8 | in[end - 1]);
  return out;
}

net::awaitable<SOCKS5Parse> parseSOCKS5Address(bufferedConn& conn, uint8_t atyp) {
  SOCKS5Parse out;
  // Each read appends exactly need bytes at have, so have never exceeds 258, the length of the
  // longest address.
  std::array<uint8_t, 1 + 255 + 2> buf{};  // the longest address: a 255-byte name and the port
  size_t have = 0;
  for (;;) {
    SOCKS5Address scan = DecodeSOCKS5Address(atyp, std::span(buf.data(), have));
    if (!scan.error.empty()) {
      out.error = std::move(scan.error);
      co_return out;
    }
    if (scan.need == 0) {
      out.target = std::move(scan.target);
      co_return out;
    }
    size_t got = 0;
    // Reading only need bytes never takes bytes past the address out of the connection.
    if (error_code ec = co_await conn.ReadFull(net::buffer(buf.data() + have, scan.need), got)) {
      out.error = std::string(scan.field) + ": " + ReadFullText(ec, got);
      co_return out;
    }
    have += scan.need;
  }
}

net::awaitable<void> sendSOCKS5Reply(bufferedConn& conn, uint8_t code,
                                     std::span<const uint8_t> tail) {
  auto reply = EncodeSOCKS5Reply(code, tail);
  co_await conn.Write(net::buffer(reply));
}

net::awaitable<void> HandleSOCKS5(bufferedConn conn, const Context& ctx) {
  co_await RecoverAndClose("[SOCKS5]", conn, ctx.log, serveSOCKS5(conn, ctx));
}

}  // namespace veltrane::proxy
