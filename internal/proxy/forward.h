// Plain HTTP proxying on the proxy port (--forward-http): a request whose target is an absolute
// http:// URL is sent on to the server the URL names, directly or, in route mode while connected,
// through the active node, and the server's answer streamed back. The client connection carries as
// many requests as both ends allow, each forwarded in turn.
//
// Upstream connections: one per request, opened when the request's head has been read and closed
// once its answer has been passed on ("Connection: close" tells the server so). Keeping them for
// reuse per destination would save a dial per request, but:
//  - the connections of one client, and those of every client, are spread over the engine's loops,
//    so a shared pool needs a lock and hands sockets across threads;
//  - a kept connection the server has meanwhile closed fails a request already sent, and only
//    idempotent requests may be sent again;
//  - in route mode a kept connection through a node would carry requests made after the engine
//    disconnected or changed nodes, which fail-closed routing forbids.
// A dial on loopback or a LAN costs tens of microseconds, small beside a request's own work; the
// bench row "get_N" (bench/run) measures the whole through the engine against tinyproxy, which
// also dials once per request.
//
// What a forward does to the messages (RFC 9110, RFC 9112):
//  - The request goes out in HTTP/1.1 with its target in origin form (in absolute form to an HTTP
//    or HTTPS node, with the node's own Proxy-Authorization when it has credentials), Host taken
//    from the URL, "Connection: close", and "Via: 1.1 veltrane" added.
//  - Hop-by-hop fields are removed both ways: Connection and the fields it names (the framing
//    fields excepted), Keep-Alive, Proxy-Connection, TE, Trailer, Upgrade, Proxy-Authenticate and
//    Proxy-Authorization; the client's Proxy-Authorization never leaves the engine. The framing
//    fields (Content-Length, Transfer-Encoding) are written for the way the body is sent on.
//  - Bodies are streamed both ways through a fixed buffer, never held whole: a length, chunked
//    (decoded and encoded again), or until the server closes. An answer to HEAD, 1xx, 204 and 304
//    have no body. An answer without a length reaches an HTTP/1.1 client chunked; an HTTP/1.0
//    client, which cannot read chunked, gets the body until close.
//  - Interim (1xx) answers are passed on to HTTP/1.1 clients; 101 is refused, since Upgrade is not
//    passed on.
//  - The answer to the client is HTTP/1.1 and says "Connection: keep-alive" or "close"; the
//    connection stays open when the client asked for that, its request body was read to the end and
//    the answer's body is delimited without a close.
//
// Refusals, each with a short text body, after which the client connection closes:
//  - 400: a head that cannot be parsed; framing a request could be smuggled by (Content-Length with
//    Transfer-Encoding, Content-Lengths that differ, a Transfer-Encoding whose last coding is not
//    chunked, a folded field line); a target that is no usable http:// URL (https:// included:
//    clients open those with CONNECT); a chunked body that cannot be decoded.
//  - 431: a request head over 64 KiB.
//  - 502: the server or node cannot be reached; the connection lands on one of the engine's own
//    listeners (judged on the connected socket's peer: a loopback address at the proxy's port or
//    one of Context::own_ports); an answer that cannot be parsed or has the framing faults above;
//    the server closes before its answer head; an HTTP or HTTPS node's 407, its refusal of the
//    node's credentials (or its demand for some), which the client never offered. A 401 is passed
//    on: some nodes refuse with it, but a server's own cannot be told from theirs.
//  - 504: no answer head within Context::response_timeout of the request's last byte.
// Once an answer's head has reached the client, a failure can only cut the connection. A client
// that ends its side of the connection (or breaks it) before its answer has been passed on whole
// has gone: the exchange ends there, with no answer, and both connections close.
//
// Each request logs one line: "[HTTP] <method> http://<host>:<port> <status>", the cause in
// parentheses after a refusal; never the path or the query ("-" stands for what a refused request
// does not show).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/net.h"
#include "internal/proxy/buffered_conn.h"
#include "internal/proxy/context.h"

namespace veltrane::proxy {

// Serves a connection whose first byte may start a plain HTTP request, with the forwarder on
// (ctx.forward_http): forwards each request in turn as this header says. A request that is not a
// forward (origin form, "*", or an http:// URL naming 127.0.0.1 or localhost, in any letter case,
// at this listener's own port) is handed to HandleLocalAPI with its head, which answers it and ends
// the connection. Owns `conn` and closes it on every path. Runs on the connection's strand or loop.
net::awaitable<void> HandleHTTPForward(bufferedConn conn, const Context& ctx);

// ---- The pieces, pure, exposed for tests. ----

// The field the forwarder adds to every message it passes on.
inline constexpr std::string_view kVia = "1.1 veltrane";

// An absolute http:// URL taken apart for forwarding.
struct ForwardTarget {
  std::string host;         // as the URL writes it: a name, an IPv4 address or "[IPv6]"
  uint16_t port = 80;       // the URL's, or 80
  std::string authority;    // the Host field's value: host, then ":port" when the URL names one
  std::string origin_form;  // path and query; "/" for an empty path

  // "host:port" for dialling.
  std::string Address() const { return host + ":" + std::to_string(port); }
};

// Where a request target goes.
struct TargetRoute {
  enum Kind {
    kLocal,    // the control API's
    kForward,  // forwarded to `target`
    kRefused,  // refused with 400 for `error`
  };
  Kind kind = kRefused;
  ForwardTarget target;
  std::string error;
};

// Sorts a request target. Origin form and "*" are local; an absolute http:// URL (the scheme in any
// letter case) is forwarded unless its host is 127.0.0.1 or localhost (any letter case) and its
// port `listener_port`, which makes it local. Refused: any other absolute URL or authority form, a
// URL with a fragment, an empty or percent-encoded host, an IPvFuture host, a port outside 1 to
// 65535.
TargetRoute RouteTarget(std::string_view target, uint16_t listener_port);

// The size of the head at the start of `bytes`, through its empty line ("\r\n\r\n"), or 0 while
// it is incomplete.
size_t HeadSize(std::string_view bytes);

// Why a message head (`head`: start line, fields and the empty line) may be read differently by
// the next hop than by the engine, or "" when it may not: a field line starting with a space or a
// tab (obs-fold, or white space before the first field), Content-Length with Transfer-Encoding,
// Content-Length values that differ (on one line or several). For a request, also a
// Transfer-Encoding whose last coding is not chunked. Field names in any letter case.
std::string FramingFault(std::string_view head, bool request);

// Removes the hop-by-hop fields: those named by Connection (except Content-Length,
// Transfer-Encoding and Host), then Connection, Keep-Alive, Proxy-Connection, TE, Trailer,
// Upgrade, Proxy-Authenticate and Proxy-Authorization.
void StripHopByHop(http::fields& fields);

// How a body is delimited as it is passed on.
struct Framing {
  enum Kind {
    kNone,     // no body; an answer's length fields stay as they came (they describe the body
               // that an answer to HEAD, or a 304, stands for)
    kLength,   // Content-Length: `length`
    kChunked,  // Transfer-Encoding ending in chunked
    kClose,    // until the connection closes: neither a length nor chunked
  };
  Kind kind = kNone;
  uint64_t length = 0;
};

// The request head as it goes to the next hop: hop-by-hop fields stripped, Host from `target`,
// HTTP/1.1, "Connection: close", Via added, the target in origin form, or in absolute form when
// `absolute_form` (an HTTP node) with `proxy_authorization`, when not empty, as the node's
// Proxy-Authorization. `body` is the request body's framing (kNone, kLength or kChunked): a
// chunked request keeps its Transfer-Encoding, a length becomes one Content-Length.
void RewriteRequest(http::request_header<>& head, const ForwardTarget& target, bool absolute_form,
                    std::string_view proxy_authorization, Framing body);

// How an answer's body reaches a client of HTTP version `client_version` (10 or 11): none when
// `has_body` is false; a server's length as it is; chunked, or a body until close, as chunked for
// HTTP/1.1 and until close for HTTP/1.0.
Framing ClientFraming(bool has_body, std::optional<uint64_t> length, bool chunked,
                      unsigned client_version);

// The final answer head as it goes to the client: hop-by-hop fields stripped, HTTP/1.1, Via
// added, the framing fields written for `body` (chunked added to, or taken off, the server's
// Transfer-Encoding as needed), and "Connection: keep-alive" or "close".
void RewriteResponse(http::response_header<>& head, Framing body, bool keep_alive);

// An interim (1xx) answer head as it goes to the client: hop-by-hop fields stripped, HTTP/1.1, Via
// added.
void RewriteInterim(http::response_header<>& head);

// Whether a connection whose peer is `peer` reaches one of the engine's own listeners: a loopback
// or unspecified address (IPv4, IPv6, or IPv4 mapped into IPv6) at `listener_port` or one of
// `own_ports`.
bool ReachesOwnListener(const tcp::endpoint& peer, uint16_t listener_port,
                        std::span<const uint16_t> own_ports);

// A whole refusal: status line, a plain-text body of the status's words and `cause` (when not
// empty), "Connection: close" and Via.
std::string RefusalResponse(http::status status, std::string_view cause);

}  // namespace veltrane::proxy
