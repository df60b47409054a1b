// The control API on the proxy port: status, node list, connect, disconnect and custom-node
// registration, one request per connection, with JSON answers written by the engine's JSON rules
// and a fixed response head.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/common/request_parser.h"
#include "internal/proxy/buffered_conn.h"
#include "internal/proxy/context.h"

namespace veltrane::proxy {

// A request whose head has been parsed through the connection's read-ahead buffer; its body, not
// yet read, follows there and in the socket.
using APIRequest = RequestParser<http::empty_body>;

// Largest request body read; a longer one counts as unreadable.
inline constexpr size_t kMaxAPIBody = 1024 * 1024;

// A parser for one request head: heads up to bufferedConn::kMaxHead; the body's length is judged
// only when the body is read.
std::unique_ptr<APIRequest> NewAPIRequest();

// Serves one request on `conn` against ctx.state and closes it on every path. Answers are written
// as the head in one write and the body, when not empty, in a second; write failures are ignored.
// Reads no header but Origin and Host; reads the body only for connect and custom node. A refused
// Origin or Host (HostAllowed) gets 403 with an empty body, changes nothing and logs nothing. A
// target that names no valid path closes the connection without an answer. A custom node's `user`
// and `pass` are kept with it in route mode (400 when upstream::CredentialsError objects) and
// discarded otherwise; no answer or line carries them. Runs on the connection's strand or loop.
net::awaitable<void> HandleLocalAPI(bufferedConn conn, std::unique_ptr<APIRequest> request,
                                    const Context& ctx);

// Reads one request head from `conn` through its read-ahead buffer and serves it with
// HandleLocalAPI; a head that cannot be read or parsed closes the connection without an answer.
// A coroutine of its own, so that the parser's state is no part of the frame of every connection
// the listener hands over.
net::awaitable<void> ServeAPIRequest(bufferedConn conn, const Context& ctx);

// ---- The pieces, pure, exposed for tests. ----

// The allowed origin for a request's Origin value, and whether the request is refused. No Origin
// (or an empty one) allows "*"; an origin of http://127.0.0.1, http://localhost or http://[::1],
// optionally with ":" and a decimal port, is echoed; any other is refused and the dashboard's
// origin, http://127.0.0.1:8080, is named instead.
struct OriginCheck {
  std::string allowed;
  bool refused = false;
};
OriginCheck CheckOrigin(std::string_view origin);

// Whether `host` (a Host field's value) names this machine's loopback: 127.0.0.1, localhost or
// [::1], optionally with ":" and a decimal port.
bool LoopbackHost(std::string_view host);
// Whether a request may be served as far as its Host goes: a page on another name that resolves
// to loopback (DNS rebinding) sends that name as Host, so an origin-form target ("/...") with a
// Host that is not LoopbackHost is refused. An absolute-form target, or no Host, is served.
bool HostAllowed(const http::request_header<>& head);

// The response head: status line, the four access-control lines, content type, length,
// "Connection: close" and the empty line.
std::string ResponseHead(int status, std::string_view allowed_origin, std::string_view content_type,
                         size_t length);

// The path a request target routes by: percent-decoded and without the query; an absolute-form
// target gives its URL's path, "*" gives "*". Nothing when the target is malformed.
std::optional<std::string> RequestPath(std::string_view target);

// The status answer body.
std::string StatusBody(bool connected, std::string_view active_node);

}  // namespace veltrane::proxy
