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
#include "internal/mesh/registry.h"
#include "internal/proxy/buffered_conn.h"

namespace veltrane::proxy {

// A request whose head has been parsed through the connection's read-ahead buffer; its body, not
// yet read, follows there and in the socket.
using APIRequest = RequestParser<http::empty_body>;

// Largest request body read; a longer one counts as unreadable.
inline constexpr size_t kMaxAPIBody = 1024 * 1024;

// A parser for one request head: heads up to bufferedConn::kMaxHead; the body's length is judged
// only when the body is read.
std::unique_ptr<APIRequest> NewAPIRequest();

// Serves one request on `conn` and closes it on every path. Answers are written as the head in one
// write and the body, when not empty, in a second; write failures are ignored. Reads no header
// but Origin and Host; reads the body only for connect and custom node. A refused Origin or Host
// (HostAllowed) gets 403 with an empty body, changes nothing and logs nothing. A target that names
// no valid path closes the connection without an answer. Runs on the connection's strand or loop.
net::awaitable<void> HandleLocalAPI(bufferedConn conn, std::unique_ptr<APIRequest> request,
                                    Logger log);

// Reads one request head from `conn` through its read-ahead buffer and serves it with
// HandleLocalAPI; a head that cannot be read or parsed closes the connection without an answer.
// A coroutine of its own, so that the parser's state is no part of the frame of every connection
// the listener hands over.
net::awaitable<void> ServeAPIRequest(bufferedConn conn, Logger log);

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

// Connect labels: "Region (Host:Port)" for a node; the fallback names default node 1's host.
std::string NodeLabel(const mesh::Node& node);
std::string FallbackLabel();
// The alive node of lowest latency (the first of equals, in snapshot order), or nothing.
std::optional<mesh::Node> BestNode(const std::vector<mesh::Node>& nodes);

// The status answer body.
std::string StatusBody(bool connected, std::string_view active_node);

// The node a connect names, its label and ID: the node `node_id` of `registry` when it has one,
// else (empty id) the best alive node, else the fallback label with an empty ID. A null registry
// gives the fallback.
struct ConnectChoice {
  std::string label;
  std::string id;
};
ConnectChoice ChooseConnect(const mesh::Registry* registry, const std::string& node_id);

// A custom node as the API registers it: ID "custom-" and the wall-clock time in nanoseconds,
// Region "Custom: " and `label`, the probe's outcome as its health.
mesh::Node CustomNode(std::string host, int64_t port, std::string type, std::string_view label,
                      int64_t latency_ms, bool alive);

// The API's log lines for a connect, a disconnect and a registered custom node (at `address`).
std::string ConnectedLine(std::string_view label);
inline constexpr std::string_view kDisconnectedLine = "[API] Tunnel disconnected";
std::string CustomNodeLine(std::string_view address, bool alive, int64_t latency_ms);

}  // namespace veltrane::proxy
