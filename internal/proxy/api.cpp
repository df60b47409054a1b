/*
 * Serves the local control API, one request per connection. ServeAPIRequest reads the request
 * head, and HandleLocalAPI runs serveAPI under RecoverAndClose. serveAPI derives the path, checks
 * the Origin and Host headers, and hands an APICall either a refusal or Dispatch. Dispatch routes
 * by method and path to handlers that read or change the shared control::EngineState and its
 * registry. Each handler answers with CORS headers and Connection: close.
 */
#include "internal/proxy/api.h"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <chrono>

#include "internal/common/body_reader.h"
#include "internal/control/connect.h"
#include "internal/dial/socket.h"
#include "internal/jsonx/json.h"
#include "internal/upstream/handshake.h"

namespace veltrane::proxy {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds the reachability dial in CustomNode, so a request waits about three seconds at most for
// its probe.
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kText = "text/plain";

struct ConnectRequest {
  std::string NodeID;
};

struct CustomNodeRequest {
  std::string Host;
  int64_t Port = 0;
  std::string Type;
  std::string Label;
  std::string User;  // kept with the node in route mode, else discarded
  std::string Pass;
};

// Only the statuses this file answers with have a phrase; any other status gets an empty one.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
  }
  return "";
}

// The whole body, or nothing when it cannot be read (broken framing, the peer gone, longer than
// kMaxAPIBody: the rest is not read).
net::awaitable<std::optional<std::string>> ReadAPIBody(bufferedConn& conn, APIRequest& head) {
  // The parser takes over the head that was already read, so `head` is moved from. Each request
  // may have its body read only once, and Connect and CustomNode each do so once.
  RequestParser<http::buffer_body> parser(std::move(head));
  std::string body;
  const BodyRead read = co_await ReadBody(conn.Conn(), conn.ReadAhead(), parser, kMaxAPIBody, body);
  if (read != BodyRead::kOk) co_return std::nullopt;
  co_return body;
}

// One control API request being answered.
class APICall {
 public:
  // Holds references to the connection and request, which serveAPI's frame keeps alive for the
  // whole call.
  APICall(bufferedConn& conn, APIRequest& request, std::string path, std::string allowed,
          const Context& ctx)
      : conn_(conn),
        request_(request),
        path_(std::move(path)),
        allowed_(std::move(allowed)),
        state_(ctx.state),
        log_(ctx.log) {}

  // The 403 carries no body, but its head still names the origin chosen in serveAPI.
  net::awaitable<void> Refuse() { co_await Reply(403, kText, ""); }

  // OPTIONS gets 200 on any path, so browser preflights pass. Each endpoint answers to two paths,
  // and a known path with the wrong method falls through to 404.
  net::awaitable<void> Dispatch() {
    const std::string_view method = request_.get().method_string();
    if (method == "OPTIONS") co_return co_await Reply(200, kText, "");
    if (method == "GET" && (path_ == "/status" || path_ == "/api/status")) {
      co_return co_await Status();
    }
    if (method == "GET" && (path_ == "/nodes" || path_ == "/api/proxy/list")) {
      co_return co_await Nodes();
    }
    if (method == "POST" && (path_ == "/connect" || path_ == "/api/connect")) {
      co_return co_await Connect();
    }
    if (method == "POST" && (path_ == "/disconnect" || path_ == "/api/disconnect")) {
      co_return co_await Disconnect();
    }
    if (method == "POST" && (path_ == "/custom-node" || path_ == "/api/proxy/add")) {
      co_return co_await CustomNode();
    }
    co_await Reply(404, kJSON,
                   jsonx::Object::Map().Add("error", jsonx::String("Endpoint not found")).Text());
  }

 private:
  // The head states body.size() as Content-Length. An empty body skips the second write.
  net::awaitable<void> Reply(int status, std::string_view type, std::string body) {
    co_await conn_.Write(net::buffer(ResponseHead(status, allowed_, type, body.size())));
    if (!body.empty()) co_await conn_.Write(net::buffer(body));
  }

  // log_ may hold no function, in which case lines are dropped.
  void Log(const std::string& line) {
    if (log_) log_(line);
  }

  net::awaitable<void> Status() {
    auto [connected, node] = state_.GetStatus();
    co_await Reply(200, kJSON, StatusBody(connected, node));
  }

  // Without a registry the answer carries "nodes": null rather than an empty array.
  net::awaitable<void> Nodes() {
    std::string nodes(jsonx::kNull);
    if (auto registry = state_.GetRegistry()) {
      std::vector<std::string> items;
      for (const mesh::Node& n : registry->GetAllNodes()) items.push_back(mesh::NodeJSON(n));
      nodes = jsonx::Array(items);
    }
    co_await Reply(200, kJSON,
                   jsonx::Object::Map()
                       .Add("nodes", std::move(nodes))
                       .Add("success", jsonx::Bool(true))
                       .Text());
  }

  // An unreadable body or bad JSON leaves NodeID empty, and ChooseConnect decides from that.
  net::awaitable<void> Connect() {
    ConnectRequest req;
    if (auto body = co_await ReadAPIBody(conn_, request_)) {
      const std::string error = jsonx::ReadObject(
          *body, "ConnectRequest", {{"node_id", &req.NodeID}}, jsonx::Extent::kFirstValue);
      // Resets the request, so a NodeID filled before the decode failed is not used.
      if (!error.empty()) req = {};
    }
    const control::ConnectChoice choice =
        control::ChooseConnect(state_.GetRegistry().get(), req.NodeID);
    const std::string& label = choice.label;
    // The state changes before the reply is written, and the log line is written after it.
    state_.SetConnected(true, label, choice.id);
    co_await Reply(200, kJSON,
                   jsonx::Object::Map()
                       .Add("node", jsonx::String(label))
                       .Add("status", jsonx::String("connected"))
                       .Add("success", jsonx::Bool(true))
                       .Text());
    Log(control::ConnectedLine(label));
  }

  net::awaitable<void> Disconnect() {
    state_.SetConnected(false, "");
    co_await Reply(200, kJSON,
                   jsonx::Object::Map()
                       .Add("status", jsonx::String("disconnected"))
                       .Add("success", jsonx::Bool(true))
                       .Text());
    Log(std::string(control::kDisconnectedLine));
  }

  net::awaitable<void> CustomNode() {
    CustomNodeRequest req;
    std::optional<std::string> body = co_await ReadAPIBody(conn_, request_);
    // Preset, so an unreadable body ends in the 400 below.
    std::string error = "unreadable body";
    if (body) {
      error = jsonx::ReadObject(*body, "CustomNodeRequest",
                                {{"host", &req.Host},
                                 {"port", &req.Port},
                                 {"type", &req.Type},
                                 {"label", &req.Label},
                                 {"user", &req.User},
                                 {"pass", &req.Pass}},
                                jsonx::Extent::kFirstValue);
    }
    // A missing or zero port becomes 1080, and a missing type becomes SOCKS5, before any checks.
    if (req.Port == 0) req.Port = 1080;
    if (req.Type.empty()) req.Type = "SOCKS5";
    // Only route mode offers credentials to a node, so only there are they judged and kept.
    mesh::Credentials credentials;
    // Outside route mode, User and Pass are dropped and the node has no credentials.
    if (error.empty() && state_.RouteMode()) {
      // A type route mode does not know refuses every tunnel: only the rules for all kinds apply.
      const upstream::Kind kind = upstream::KindOf(req.Type).value_or(upstream::Kind::kSOCKS5);
      error = upstream::CredentialsError(kind, {req.User, req.Pass});
      credentials = {std::move(req.User), std::move(req.Pass), ""};
    }
    // Any decode or credentials error, or an empty host, gets the same 400 text; the error itself
    // is not sent.
    if (!error.empty() || req.Host.empty()) {
      co_return co_await Reply(
          400, kJSON,
          jsonx::Object::Map().Add("error", jsonx::String("Invalid proxy parameters")).Text());
    }
    // The host doubles as the label when none is given.
    if (req.Label.empty()) req.Label = req.Host;
    const std::string address = dial::JoinHostPort(req.Host, std::to_string(req.Port));

    // The steady clock times the dial whether or not it succeeds. A failed probe reports the time
    // until its error or until the three-second bound.
    const auto begin = Clock::now();
    dial::DialResult probe = co_await dial::Dial(address, kProbeTimeout);
    const int64_t elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    const bool alive = probe.ok();
    // The socket only proves reachability and is closed at once.
    if (alive) {
      error_code ignored;
      probe.socket.close(ignored);
    }
    mesh::Node node =
        control::CustomNode(req.Host, req.Port, req.Type, req.Label, elapsed_ms, alive);
    node.credentials = std::move(credentials);
    // Without a registry the node is not stored, yet the reply still reports success.
    if (auto registry = state_.GetRegistry()) {
      registry->AddNode(std::make_shared<mesh::Node>(node));
    }
    // Written from this copy: the registry's record may be changing under the auditor.
    co_await Reply(200, kJSON,
                   jsonx::Object::Map()
                       .Add("alive", jsonx::Bool(alive))
                       .Add("latency", jsonx::Int(elapsed_ms))
                       .Add("node", mesh::NodeJSON(node))
                       .Add("success", jsonx::Bool(true))
                       .Text());
    Log(control::CustomNodeLine(address, alive, elapsed_ms));
  }

  bufferedConn& conn_;
  APIRequest& request_;
  const std::string path_;
  const std::string allowed_;
  control::EngineState& state_;
  const Logger& log_;
};

// The origin a refusal names.
constexpr char kDashboardOrigin[] = "http://127.0.0.1:8080";

// serveAPI refuses only after building the call, so the 403 still carries the chosen origin. A
// refused Host replaces whatever the Origin check allowed.
net::awaitable<void> serveAPI(bufferedConn& conn, APIRequest& request, const Context& ctx) {
  // A target that names no path makes the request head unusable: closed without an answer.
  std::optional<std::string> path = RequestPath(request.get().target());
  if (!path) co_return;
  OriginCheck origin = CheckOrigin(request.get()[http::field::origin]);
  // Any Host that is not loopback refuses the request, even when its Origin passed.
  if (!HostAllowed(request.get())) origin = {kDashboardOrigin, true};
  APICall call(conn, request, std::move(*path), std::move(origin.allowed), ctx);
  if (origin.refused) co_return co_await call.Refuse();
  co_await call.Dispatch();
}

}  // namespace

// The body has no parser limit here, because ReadAPIBody bounds it with kMaxAPIBody.
std::unique_ptr<APIRequest> NewAPIRequest() {
  auto request = std::make_unique<APIRequest>();
  request->header_limit(bufferedConn::kMaxHead);
  request->body_limit(boost::none);
  return request;
}

OriginCheck CheckOrigin(std::string_view origin) {
  if (origin.empty()) return {"*", false};
  for (std::string_view base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!origin.starts_with(base)) continue;
    std::string_view rest = origin.substr(base.size());
    const bool port = rest.size() > 1 && rest[0] == ':' &&
                      rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
    if (rest.empty() || port) return {std::string(origin), false};
  }
  return {kDashboardOrigin, true};
}

bool LoopbackHost(std::string_view host) {
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.size() < name.size() || !beast::iequals(host.substr(0, name.size()), name)) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest.size() > 1 && rest[0] == ':' &&
        rest.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Every Host header must be loopback. A request with none passes because the loop never runs.
bool HostAllowed(const http::request_header<>& head) {
  if (!head.target().starts_with('/')) return true;  // absolute form: routed by its path alone
  auto [it, end] = head.equal_range(http::field::host);
  for (; it != end; ++it) {
    if (!LoopbackHost(it->value())) return false;
  }
  return true;
}

// Every answer closes the connection, so each connection carries one request. For example, 404
// gives the status line "HTTP/1.1 404 Not Found".
std::string ResponseHead(int status, std::string_view allowed_origin, std::string_view content_type,
                         size_t length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  head += "Access-Control-Allow-Origin: ";
  head += allowed_origin;
  head +=
      "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
      "Access-Control-Allow-Credentials: true\r\n"
      "Content-Type: ";
  head += content_type;
  head += "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  return head;
}

// "*" is kept as it is. An origin-form target loses its query and is percent-decoded, so
// "/api%2Fstatus?x=1" gives "/api/status". A malformed escape gives nothing. Other targets must
// parse as a full URI, and their path is used.
std::optional<std::string> RequestPath(std::string_view target) {
  if (target == "*") return std::string("*");
  if (target.starts_with('/')) {
    auto path = boost::urls::make_pct_string_view(target.substr(0, target.find('?')));
    if (!path) return std::nullopt;
    return path->decode();
  }
  auto url = boost::urls::parse_uri(target);
  if (!url) return std::nullopt;
  return std::string(url->path());
}

// installed and running are always true; only the connection state and node label vary.
std::string StatusBody(bool connected, std::string_view active_node) {
  return jsonx::Object::Map()
      .Add("active_node", jsonx::String(active_node))
      .Add("connected", jsonx::Bool(connected))
      .Add("installed", jsonx::Bool(true))
      .Add("running", jsonx::Bool(true))
      .Text();
}

// Takes ownership of the connection and request, so both live as long as the coroutine.
// RecoverAndClose runs serveAPI under the "[API]" tag and closes the connection.
net::awaitable<void> HandleLocalAPI(bufferedConn conn, std::unique_ptr<APIRequest> request,
                                    const Context& ctx) {
  co_await RecoverAndClose("[API]", conn, ctx.log, serveAPI(conn, *request, ctx));
}

// A head that fails to read closes the connection without an answer.
net::awaitable<void> ServeAPIRequest(bufferedConn conn, const Context& ctx) {
  std::unique_ptr<APIRequest> request = NewAPIRequest();
  auto [ec, n] =
      co_await http::async_read_header(conn.Conn(), conn.ReadAhead(), *request, use_nothrow);
  if (ec) {
    conn.Close();
    co_return;
  }
  co_await HandleLocalAPI(std::move(conn), std::move(request), ctx);
}

}  // namespace veltrane::proxy
