/*
 * Answers the dashboard's /api/ requests. Serve refuses anything whose Host or Origin is not the
 * dashboard's, hands paths that are not routes to the file server, and enforces each route's
 * single method. It opens the state stream directly, and otherwise reads a bounded body before
 * Handle dispatches to one handler per route. The handlers parse the body with ParseJSON, validate
 * fields through HostOf, PortOf and StringOf, and call the Backend. JSONAnswer turns the resulting
 * Reply into the response. The only mutable state shared across requests is the sign-in's failure
 * count and the set of open streams.
 */
#include "internal/webui/api.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <utility>

#include "internal/common/body_reader.h"
#include "internal/jsonx/json.h"
#include "internal/webui/handler.h"

namespace veltrane::webui {
namespace {

namespace json = boost::json;

// Compared exactly against the target with its query cut off, so "/api/nodes?x=1" is /api/nodes
// but "/api/nodes/" is no route.
constexpr std::string_view kRequestAccess = "/api/auth/request-access";
constexpr std::string_view kLogin = "/api/login";
constexpr std::string_view kAudit = "/api/audit";
constexpr std::string_view kCheck = "/api/proxy/check";
constexpr std::string_view kConnect = "/api/connect";
constexpr std::string_view kDisconnect = "/api/disconnect";
constexpr std::string_view kNodes = "/api/nodes";
constexpr std::string_view kState = "/api/state";
constexpr std::string_view kAddNode = "/api/nodes/add";
constexpr std::string_view kRemoveNode = "/api/nodes/remove";

// Upper case only: Check and AddNode upper-case the given type first, so "https" matches HTTPS
// while "SOCKS 5" matches nothing.
constexpr std::string_view kProxyTypes[] = {"SOCKS5", "SOCKS4", "HTTP", "HTTPS"};

// A plain linear scan over the ten route paths; a path that is not listed goes to the file server,
// not to a 404 from here.
bool IsRoute(std::string_view path) {
  for (std::string_view r : {kRequestAccess, kLogin, kAudit, kCheck, kConnect, kDisconnect, kNodes,
                             kState, kAddNode, kRemoveNode}) {
    if (path == r) return true;
  }
  return false;
}

// The one method a route takes.
std::string_view MethodOf(std::string_view path) {
  // Only meaningful for route paths: /api/nodes and /api/state give GET, every other path (routes
  // or not) gives POST.
  return path == kNodes || path == kState ? "GET" : "POST";
}

// Routes whose body is read; disconnect and the GET routes ignore theirs.
bool TakesBody(std::string_view path) { return path != kDisconnect && MethodOf(path) == "POST"; }

// Every error answer is built here as {"message": text}, with the status chosen by the caller.
API::Reply Message(http::status status, std::string_view text) {
  return {status, jsonx::Object::Map().Add("message", jsonx::String(text)).Text()};
}

API::Reply MethodNotAllowed(std::string_view path) {
  // For example, GET /api/login is answered 405 "Use POST."; JSONAnswer adds the matching Allow
  // header.
  return Message(http::status::method_not_allowed, "Use " + std::string(MethodOf(path)) + ".");
}

// The body as one JSON value, read strictly: standard JSON only (no comments, trailing commas or
// invalid UTF-8), nesting up to 32 levels, nothing after the value but white space.
std::optional<json::value> ParseJSON(std::string_view body) {
  // Every parse failure collapses to nullopt, so a body that is not JSON and one that is cut short
  // get the same 400 from callers.
  error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

// A host as the engine may dial it: not empty, at most 253 bytes, nothing below '!' and no DEL
// (so no NUL, space or line break can reach a resolver or a log line).
std::optional<std::string> HostOf(const json::object& o) {
  // A missing host and a non-string one (a number, null, an array) are refused alike.
  const json::value* v = o.if_contains("host");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view h = v->get_string();
  // For example, "a" passes and a 254-byte name is refused.
  if (h.empty() || h.size() > 253) return std::nullopt;
  for (unsigned char c : h) {
    // Iterating as unsigned char lets bytes at or above 0x80 (such as UTF-8 in a name) pass; with
    // plain char they would compare as negative and be refused.
    if (c < 0x21 || c == 0x7f) return std::nullopt;
  }
  return std::string(h);
}

// A port given as a JSON integer from 1 to 65535 (no fraction, no text).
std::optional<uint16_t> PortOf(const json::object& o) {
  const json::value* v = o.if_contains("port");
  if (v == nullptr) return std::nullopt;
  int64_t p = 0;
  // Only a JSON integer is taken: 8080 passes, while 8080.0 (a double) and "8080" (a string) fall
  // to the final else.
  if (v->is_int64()) {
    p = v->get_int64();
  } else if (v->is_uint64()) {
    // Boost.JSON stores an integer as uint64 only when it exceeds the int64 range.
    return std::nullopt;  // beyond int64: far out of range
  } else {
    return std::nullopt;
  }
  // For example, 0, -1 and 70000 are refused and 443 becomes 443.
  if (p < 1 || p > 65535) return std::nullopt;
  return static_cast<uint16_t>(p);
}

// A key that is present but not a string is treated as absent; an empty string is returned as is,
// and callers that need content check for empty themselves.
std::optional<std::string> StringOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Fills `out` with a JSON answer; HEAD keeps the length and leaves the body out.
void JSONAnswer(const http::request_header<>& req, const API::Reply& reply, Answer& out) {
  // Resetting the response first drops any header or body a previous answer left in `out`.
  out.res = {};
  // The span body below points into out.storage, so `out` must stay alive and unchanged until the
  // response has been written.
  out.storage = reply.body;
  out.res.version(req.version());
  out.res.result(reply.status);
  out.res.set(http::field::cache_control, "no-store");
  // The length is set from the stored body even for HEAD, so a HEAD answer reports the length the
  // body would have.
  out.res.set(http::field::content_length, std::to_string(out.storage.size()));
  out.res.set(http::field::content_type, "application/json");
  out.res.set("X-Content-Type-Options", "nosniff");
  // Only the request header reaches this function, so the path is cut from the target again to
  // find the method named in Allow.
  if (reply.status == http::status::method_not_allowed) {
    out.res.set(http::field::allow,
                MethodOf(SV(req.target()).substr(0, SV(req.target()).find('?'))));
  }
  // For HEAD the body stays empty; only the headers go out.
  if (req.method_string() != "HEAD") {
    out.res.body() =
        http::span_body<const char>::value_type(out.storage.data(), out.storage.size());
  }
}

}  // namespace

bool FromDashboard(std::string_view host, std::optional<std::string_view> origin, int port) {
  const std::string p = ":" + std::to_string(port);
  const bool host_ok = host == "127.0.0.1" + p || host == "localhost" + p;
  if (!host_ok) return false;
  if (!origin) return true;
  return *origin == "http://127.0.0.1" + p || *origin == "http://localhost" + p;
}

// The run's sign-in credentials are held only inside signin_, which RequestAccess reads and Login
// checks against.
API::API(int port, std::shared_ptr<Backend> backend, Credentials credentials, Logger logger,
         StreamLimits limits, RequestLimits request_limits)
    : port_(port),
      backend_(std::move(backend)),
      signin_(std::move(credentials)),
      logger_(std::move(logger)),
      streams_(limits),
      windows_(request_limits) {}

// A prefix test on the raw target, query included, so "/api" alone is not claimed but
// "/api/anything" is.
bool API::Claims(const http::request_header<>& req) {
  return SV(req.target()).starts_with("/api/");
}

net::awaitable<void> API::Serve(tcp::socket& socket, beast::flat_buffer& buffer,
                                RequestParser<http::buffer_body>& parser, const FileTree& root,
                                Answer& out, RequestWindow* window) {
  // out.close is cleared here so that only a body left unread below can ask the caller to close
  // the connection.
  const auto& req = parser.get();
  out.close = false;
  const std::string_view target = SV(req.target());
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view method = SV(req.method_string());

  // A missing or repeated Host is refused, and two Origin headers are refused rather than one
  // being picked.
  std::optional<std::string_view> origin;
  if (req.count(http::field::origin) > 0) origin = SV(req[http::field::origin]);
  if (req.count(http::field::host) != 1 || req.count(http::field::origin) > 1 ||
      !FromDashboard(SV(req[http::field::host]), origin, port_)) {
    JSONAnswer(req,
               Message(http::status::forbidden, "Only the dashboard's own pages may call this."),
               out);
    co_return;
  }
  // Handled before the method check, so unknown /api/ paths never get a 405 from here.
  if (!IsRoute(path)) {
    ServeHTTP(root, req, out);
    co_return;
  }
  // Case-sensitive and exact: HEAD on a GET route is answered 405, so HEAD only reaches JSONAnswer
  // with 403 or 405 answers.
  if (method != MethodOf(path)) {
    JSONAnswer(req, MethodNotAllowed(path), out);
    co_return;
  }
  // The window ends before the stream starts because the stream lasts as long as the client reads
  // it. out.written tells the caller the answer has already gone out.
  if (path == kState) {
    if (window) window->End();
    co_await streams_.Serve(socket, req.version(), *backend_);
    out.written = true;
    co_return;
  }

  std::string body;
  // When the parser is already done, the body is either empty or already parsed from `buffer`, and
  // nothing more is read.
  if (TakesBody(path) && !parser.is_done()) {
    // Checked before any 100 Continue goes out, so an oversized declared body is refused without
    // inviting the client to send it.
    if (DeclaredOver(parser, kMaxAPIBody)) {
      out.close = true;
      JSONAnswer(req, Message(http::status::payload_too_large, "The body is too large."), out);
      co_return;
    }
    // Compared without regard to case, as HTTP field values of this kind are.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // A failed write leaves the body unread, so the connection is marked to close.
      auto [ec, n] = co_await net::async_write(socket, net::buffer(kContinue), use_nothrow);
      if (ec) {
        out.close = true;
        JSONAnswer(req, Message(http::status::bad_request, "The body could not be read."), out);
        co_return;
      }
    }
    const BodyRead read = co_await ReadBody(socket, buffer, parser, kMaxAPIBody, body);
    switch (read) {
      case BodyRead::kOk:
        break;
      case BodyRead::kTooLarge:
        // The body was not consumed whole, so leftover bytes would corrupt the next request unless
        // the connection closes.
        out.close = true;
        JSONAnswer(req, Message(http::status::payload_too_large, "The body is too large."), out);
        co_return;
      case BodyRead::kBroken:
        out.close = true;
        JSONAnswer(req, Message(http::status::bad_request, "The body could not be read."), out);
        co_return;
    }
  }
  // The window ends only once the whole request is in, just before the backend's work.
  if (window) window->End();
  // Handle checks the route and method again; here they already passed, but tests call it
  // directly.
  Reply reply = co_await Handle(method, path, body);
  JSONAnswer(req, reply, out);
}

net::awaitable<API::Reply> API::Handle(std::string_view method, std::string_view path,
                                       std::string_view body) {
  // Unknown paths get a 404 here; Serve instead gives them to the file server.
  if (!IsRoute(path)) co_return Message(http::status::not_found, "Not found.");
  if (method != MethodOf(path)) co_return MethodNotAllowed(path);
  if (path == kRequestAccess) co_return RequestAccess(body);
  if (path == kLogin) co_return Login(body);
  if (path == kAudit) co_return co_await Audit(body);
  if (path == kCheck) co_return co_await Check(body);
  if (path == kAddNode) co_return AddNode(body);
  if (path == kRemoveNode) co_return RemoveNode(body);
  if (path == kNodes) co_return Reply{http::status::ok, NodesJSON(backend_->Nodes())};
  // A stream's first event, as one answer.
  if (path == kState) co_return Reply{http::status::ok, StateJSON(backend_->GetState())};
  // Only an object with a non-empty string node_id picks a node; anything else connects without
  // one.
  if (path == kConnect) {
    // A body that names no node is a connect without one, as the control API takes it.
    std::optional<std::string> node_id;
    if (std::optional<json::value> v = ParseJSON(body); v && v->is_object()) {
      node_id = StringOf(v->get_object(), "node_id");
    }
    if (node_id && !node_id->empty()) {
      backend_->ConnectTo(*node_id);
    } else {
      backend_->Connect();
    }
    co_return Reply{http::status::ok, jsonx::Object::Map()
                                          .Add("status", jsonx::String("connected"))
                                          .Add("success", jsonx::Bool(true))
                                          .Text()};
  }
  // All other routes returned above, so only /api/disconnect reaches this point, and its body is
  // never looked at.
  backend_->Disconnect();
  co_return Reply{http::status::ok, jsonx::Object::Map()
                                        .Add("status", jsonx::String("disconnected"))
                                        .Add("success", jsonx::Bool(true))
                                        .Text()};
}

// The e-mail must be a non-empty string but is otherwise neither checked nor used.
API::Reply API::RequestAccess(std::string_view body) {
  std::optional<json::value> v = ParseJSON(body);
  if (!v || !v->is_object()) return Message(http::status::bad_request, "Expected {\"email\"}.");
  std::optional<std::string> email = StringOf(v->get_object(), "email");
  if (!email || email->empty()) {
    return Message(http::status::bad_request, "An e-mail address is required.");
  }
  // The address is not kept, sent or logged: the engine has no mail, and the credentials go back
  // to the page that asked, which only the dashboard's own origin can read.
  const Credentials& c = signin_.credentials();
  // The log line records that credentials were handed out, but not the credentials themselves.
  Log("[WEBUI] Sign-in credentials handed to the dashboard's sign-in page");
  return {http::status::ok,
          jsonx::Object::Map()
              .Add("credentials", jsonx::Object::Map()
                                      .Add("password", jsonx::String(c.password))
                                      .Add("username", jsonx::String(c.username))
                                      .Text())
              .Add("message", jsonx::String("Credentials for this run of the engine."))
              .Add("success", jsonx::Bool(true))
              .Text()};
}

// Both fields must be strings (empty ones are allowed); signin_ decides whether they are accepted,
// refused or locked out.
API::Reply API::Login(std::string_view body) {
  std::optional<json::value> v = ParseJSON(body);
  if (!v || !v->is_object()) {
    return Message(http::status::bad_request, "Expected {\"username\", \"password\"}.");
  }
  std::optional<std::string> user = StringOf(v->get_object(), "username");
  std::optional<std::string> pass = StringOf(v->get_object(), "password");
  if (!user || !pass) {
    return Message(http::status::bad_request, "Expected {\"username\", \"password\"}.");
  }
  SignIn::Result r = signin_.Attempt(*user, *pass, SignIn::Clock::now());
  switch (r.outcome) {
    case SignIn::Outcome::kAccepted:
      Log("[WEBUI] Dashboard sign-in accepted");
      return {http::status::ok, jsonx::Object::Map()
                                    .Add("success", jsonx::Bool(true))
                                    .Add("token", jsonx::String(RandomHex(32)))
                                    .Text()};
    case SignIn::Outcome::kRefused:
      Log("[WEBUI] Dashboard sign-in refused: wrong user name or password");
      return {http::status::unauthorized,
              jsonx::Object::Map()
                  .Add("message", jsonx::String("Wrong user name or password."))
                  .Add("success", jsonx::Bool(false))
                  .Text()};
    // A lock breaks out of the switch to the 429 answer below.
    case SignIn::Outcome::kLocked:
      break;
  }
  // One line per lock, however many wrong attempts it turns away.
  const std::string secs = std::to_string(r.retry_after_s);
  // lock_began is set only on the attempt that started the lock, so later attempts during the lock
  // log nothing.
  if (r.lock_began) {
    Log("[WEBUI] Dashboard sign-in refused: too many failures, wrong attempts turned away for " +
        secs + " s");
  }
  return {
      http::status::too_many_requests,
      jsonx::Object::Map()
          .Add("message", jsonx::String("Too many failed sign-ins. Try again in " + secs + " s."))
          .Add("retryAfter", jsonx::Int(r.retry_after_s))
          .Add("success", jsonx::Bool(false))
          .Text()};
}

net::awaitable<API::Reply> API::Audit(std::string_view body) {
  std::optional<json::value> v = ParseJSON(body);
  if (!v || !v->is_array()) {
    co_return Message(http::status::bad_request, "Expected an array of {\"host\", \"port\"}.");
  }
  const json::array& entries = v->get_array();
  // The cap is checked before any probing: 65 entries are refused outright with a 400.
  if (entries.size() > kMaxAuditEntries) {
    co_return Message(http::status::bad_request,
                      "At most " + std::to_string(kMaxAuditEntries) + " entries.");
  }
  // Malformed entries are answered dead in their place; the rest are probed together.
  std::vector<Backend::ServerEntry> servers;
  // slot maps each entry to its index in `servers`. For example, [{ok}, 5, {ok}] gives slot [0,
  // none, 1] and two servers, so the answer keeps request order.
  std::vector<std::optional<size_t>> slot(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) continue;
    std::optional<std::string> host = HostOf(entries[i].get_object());
    std::optional<uint16_t> port = PortOf(entries[i].get_object());
    if (!host || !port) continue;
    slot[i] = servers.size();
    servers.push_back({std::move(*host), *port});
  }
  std::vector<Backend::Health> health;
  // When no entry is valid, the backend is not called and every item is answered from a default
  // Health.
  if (!servers.empty()) health = co_await backend_->Audit(std::move(servers));
  std::vector<std::string> items;
  for (const auto& s : slot) {
    Backend::Health h;
    // The bound check means a backend answering with fewer results than asked leaves the rest at
    // default Health, instead of reading past the vector.
    if (s && *s < health.size()) h = health[*s];
    items.push_back(jsonx::Object::Map()
                        .Add("alive", jsonx::Bool(h.alive))
                        .Add("latency", jsonx::Int(h.latency_ms))
                        .Text());
  }
  co_return Reply{http::status::ok, jsonx::Array(items)};
}

// Invalid input is answered 200 with alive false and a reason, unlike AddNode's 400 answers.
net::awaitable<API::Reply> API::Check(std::string_view body) {
  std::optional<json::value> v = ParseJSON(body);
  if (!v || !v->is_object()) {
    co_return Message(http::status::bad_request, "Expected {\"host\", \"port\", \"type\"}.");
  }
  const json::object& o = v->get_object();
  auto dead = [](std::string_view reason) {
    return Reply{http::status::ok, jsonx::Object::Map()
                                       .Add("alive", jsonx::Bool(false))
                                       .Add("reason", jsonx::String(reason))
                                       .Text()};
  };
  auto answer = [&dead](const Backend::Verdict& verdict) {
    if (verdict.alive) {
      return Reply{http::status::ok, jsonx::Object::Map().Add("alive", jsonx::Bool(true)).Text()};
    }
    return dead(verdict.reason.empty() ? "Not answering" : verdict.reason);
  };
  // A non-null node_id takes precedence: host, port and type are then ignored.
  if (const json::value* id = o.if_contains("node_id"); id != nullptr && !id->is_null()) {
    if (!id->is_string() || id->get_string().empty()) co_return dead("Invalid node");
    // Named first (GCC 12: see internal/common/net.h).
    std::string node_id(id->get_string());
    Backend::Verdict verdict = co_await backend_->CheckNode(std::move(node_id));
    co_return answer(verdict);
  }
  std::optional<std::string> host = HostOf(o);
  if (!host) co_return dead("Invalid host");
  std::optional<uint16_t> port = PortOf(o);
  if (!port) co_return dead("Invalid port");
  // A missing or non-string type becomes "", which matches no entry and is answered "Unknown proxy
  // type".
  std::string type = StringOf(o, "type").value_or("");
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (std::find(std::begin(kProxyTypes), std::end(kProxyTypes), type) == std::end(kProxyTypes)) {
    co_return dead("Unknown proxy type");
  }
  // Absent or null: none; the backend judges what a string may hold.
  Backend::Login login;
  // An absent or null user or pass stays empty; any other non-string value, such as 5, ends the
  // check as "Invalid credentials".
  for (auto [key, value] : {std::pair{"user", &login.user}, std::pair{"pass", &login.pass}}) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) co_return dead("Invalid credentials");
    *value = std::string(v->get_string());
  }
  // Named first (GCC 12: see internal/common/net.h).
  Backend::ServerEntry server{std::move(*host), *port};
  Backend::Verdict verdict =
      co_await backend_->Check(std::move(server), std::move(type), std::move(login));
  co_return answer(verdict);
}

API::Reply API::AddNode(std::string_view body) {
  std::optional<json::value> v = ParseJSON(body);
  constexpr std::string_view kExpected = "Expected {\"host\", \"port\", \"type\", \"label\"}.";
  if (!v || !v->is_object()) return Message(http::status::bad_request, kExpected);
  const json::object& o = v->get_object();
  std::optional<std::string> host = HostOf(o);
  if (!host) return Message(http::status::bad_request, "Invalid host.");
  // No port, or 0, is the usual proxy port, as the control API's custom node takes it.
  uint16_t port = 1080;
  // Only an integer 0 or a missing port defaults to 1080. For example, 443 stays 443, while "0" or
  // -1 fails PortOf with a 400.
  if (const json::value* p = o.if_contains("port");
      p != nullptr && !(p->is_int64() && p->get_int64() == 0)) {
    std::optional<uint16_t> given = PortOf(o);
    if (!given) return Message(http::status::bad_request, "Invalid port.");
    port = *given;
  }
  std::string type = "SOCKS5";
  // A missing type stays SOCKS5, but a null type is not a string and gets a 400.
  if (const json::value* t = o.if_contains("type"); t != nullptr) {
    if (!t->is_string()) return Message(http::status::bad_request, "Unknown proxy type.");
    type = std::string(t->get_string());
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (std::find(std::begin(kProxyTypes), std::end(kProxyTypes), type) == std::end(kProxyTypes)) {
      return Message(http::status::bad_request, "Unknown proxy type.");
    }
  }
  // An absent, null or empty label leaves the label as the host.
  std::string label = *host;
  if (const json::value* l = o.if_contains("label"); l != nullptr && !l->is_null()) {
    if (!l->is_string()) return Message(http::status::bad_request, "Invalid label.");
    if (!l->get_string().empty()) label = std::string(l->get_string());
  }
  Backend::Login login;
  for (auto [key, value] : {std::pair{"user", &login.user}, std::pair{"pass", &login.pass}}) {
    const json::value* c = o.if_contains(key);
    if (c == nullptr || c->is_null()) continue;
    if (!c->is_string()) return Message(http::status::bad_request, "Invalid credentials.");
    *value = std::string(c->get_string());
  }
  // The backend may still refuse the node; its error text becomes the 400 message as is.
  Backend::Added added = backend_->AddNode(
      {{std::move(*host), port}, std::move(type), std::move(label), std::move(login)});
  if (!added.error.empty()) return Message(http::status::bad_request, added.error);
  return {http::status::ok, jsonx::Object::Map()
                                .Add("id", jsonx::String(added.id))
                                .Add("success", jsonx::Bool(true))
                                .Text()};
}

// A missing or empty node_id gets a 400; an id that HideNode does not find gets a 404.
API::Reply API::RemoveNode(std::string_view body) {
  std::optional<json::value> v = ParseJSON(body);
  std::optional<std::string> id;
  if (v && v->is_object()) id = StringOf(v->get_object(), "node_id");
  if (!id || id->empty()) return Message(http::status::bad_request, "Expected {\"node_id\"}.");
  if (!backend_->HideNode(*id)) return Message(http::status::not_found, "No such node.");
  return {http::status::ok, jsonx::Object::Map().Add("success", jsonx::Bool(true)).Text()};
}

}  // namespace veltrane::webui
