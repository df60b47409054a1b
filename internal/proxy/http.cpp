/*
 * Serves one HTTP CONNECT tunnel on a connection whose head may already sit in the read-ahead. The
 * head is parsed from that buffer first and read from the socket only if incomplete. The
 * destination comes from the target's authority or the Host header. The reply is 405, 502 or 200,
 * and on success the client is relayed to the dialled tunnel.
 */
#include "internal/proxy/http.h"

#include <boost/url/parse.hpp>

#include "internal/common/hex.h"
#include "internal/common/request_parser.h"
#include "internal/proxy/route.h"

namespace veltrane::proxy {
namespace {

// Parser errors in the words the engine logs them.
std::string HeadErrorText(const error_code& ec) {
  // Either end-of-stream code before any head byte reads as plain EOF; a head cut off midway is
  // partial_message.
  if (ec == http::error::end_of_stream || ec == net::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  return ec.message();
}

net::awaitable<void> serveHTTP(bufferedConn& conn, const Context& ctx) {
  const Logger& log = ctx.log;
  if (log) log("[HTTP] New connection from " + conn.RemoteAddr());

  RequestParser<http::empty_body> parser;
  parser.header_limit(bufferedConn::kMaxHead);
  // The sniffing read has usually brought the whole head into the read-ahead already: parse it
  // from there, and read on from the socket only while it is incomplete.
  error_code ec;
  // put returns the bytes it parsed; consuming only those leaves anything sent behind the head in
  // the read-ahead, so the relay forwards it first.
  conn.ReadAhead().consume(parser.put(conn.ReadAhead().data(), ec));
  // Other parse errors fall through to the log below.
  if (ec == http::error::need_more) {
    auto [read_ec, n] =
        co_await http::async_read_header(conn.Conn(), conn.ReadAhead(), parser, use_nothrow);
    ec = read_ec;
  }
  std::string dest;
  if (!ec) {
    const auto& req = parser.get();
    if (req.method_string() == "CONNECT") {
      ConnectTarget t = ConnectDestination(req.target(), req[http::field::host]);
      // A malformed target is logged and the connection ends without any reply.
      if (!t.error.empty()) {
        ec = http::error::bad_target;
        if (log) log("[HTTP] Request read error: " + t.error);
        co_return;
      }
      dest = std::move(t.destination);
    }
  }
  if (ec) {
    if (log) log("[HTTP] Request read error: " + HeadErrorText(ec));
    co_return;
  }
  const auto& req = parser.get();
  if (req.method_string() != "CONNECT") {
    co_await conn.Write(net::buffer(kHTTPMethodNotAllowed));
    if (log) log("[HTTP] Unsupported method: " + std::string(req.method_string()));
    co_return;
  }

  if (log) log("[HTTP] CONNECT → " + dest);
  upstream::Tunnel dialled = co_await DialOutbound(dest, ctx);
  if (!dialled.ok()) {
    co_await conn.Write(net::buffer(kHTTPBadGateway));
    if (log) log("[HTTP] Dial failed " + EscapeControls(dest) + ": " + dialled.error);
    co_return;
  }
  co_await conn.Write(net::buffer(kHTTPEstablished));
  if (log) log("[HTTP] Tunnel established: " + conn.RemoteAddr() + " ↔ " + dest);
  co_await RelayOutbound(conn, dialled, &ctx.state.traffic());
  error_code ignored;
  dialled.Lowest().close(ignored);
}

}  // namespace

ConnectTarget ConnectDestination(std::string_view target, std::string_view host_header) {
  // Origin form has no authority, so the Host header is returned as is, even empty, as the "/path"
  // test shows.
  if (target.starts_with("/")) {
    auto path = boost::urls::parse_origin_form(target);
    if (!path) return {{}, "parse \"" + std::string(target) + "\": invalid URI for request"};
    return {std::string(host_header), {}};
  }
  // An authority, possibly followed by a path: read it as the authority of an http URL.
  std::string url = "http://" + std::string(target);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {{}, "parse \"" + url + "\": " + parsed.error().message()};
  return {std::string(parsed->encoded_host_and_port()), {}};
}

net::awaitable<void> HandleHTTP(bufferedConn conn, const Context& ctx) {
  co_await RecoverAndClose("[HTTP]", conn, ctx.log, serveHTTP(conn, ctx));
}

}  // namespace veltrane::proxy
