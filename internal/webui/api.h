// The dashboard's backend on its own origin: the pages' /api/ requests answered from the engine.
// Off unless the engine is started with it; the dashboard server then hands the requests below to
// an API and serves every other path as a plain file server. The engine's side is a Backend that
// the executable hands over, so this library knows nothing of the proxy or the node registry.
//
//   POST /api/auth/request-access  {email}            200 {success, message, credentials}
//   POST /api/login                {username,password} 200 {success, token} | 401 | 429
//   POST /api/audit                [{host, port}] <= 64  200 [{alive, latency}] in request order
//   POST /api/proxy/check          {host, port, type}   200 {alive} | {alive: false, reason}
//                                  and optionally user and pass, offered to the server
//   POST /api/connect              optionally {node_id}  200 {success}
//   POST /api/disconnect           (body ignored)       200 {success}
//   GET  /api/nodes                                      200 [{id, label, host, port, type, alive,
//                                                        latency, failures, credentials}]
//   GET  /api/state                                      200 text/event-stream (state_stream.h)
//   POST /api/nodes/add  {host, port, type, label}       200 {id, success} | 400
//                        and optionally user and pass, the node's credentials
//   POST /api/nodes/remove {node_id}                     200 {success} | 400 | 404
//
// /api/proxy/check also takes {node_id} instead of host, port and type: the registry's node, with
// its own credentials. /api/nodes/add registers a custom proxy of the page as a node of the engine,
// validated as the control API's custom-node (a port of 0 or none is 1080, no type SOCKS5, no
// label the host); /api/nodes/remove stops listing one. A connect body that is not an object with a
// string node_id connects as one without a body does.
//
// Every /api/ request must name the dashboard itself: a Host of 127.0.0.1:PORT or localhost:PORT,
// and an Origin, when there is one, of http://127.0.0.1:PORT or http://localhost:PORT; anything
// else gets 403 (another web site, or a name rebound to loopback). Other methods on these paths
// get 405 (with Allow: the one method the path takes); a body that is not the JSON asked for gets
// 400, one over kMaxAPIBody 413; every error answer is a JSON object with a `message`. No answer
// carries CORS headers, so other origins can read none. Other /api/ paths are the file server's
// (404).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/log.h"
#include "internal/common/net.h"
#include "internal/common/request_parser.h"
#include "internal/webui/backend.h"
#include "internal/webui/files.h"
#include "internal/webui/request_window.h"
#include "internal/webui/signin.h"
#include "internal/webui/state_stream.h"

namespace veltrane::webui {

struct Answer;

// Largest request body an /api/ request may carry.
inline constexpr size_t kMaxAPIBody = 64 * 1024;
// Most entries one audit request may ask for.
inline constexpr size_t kMaxAuditEntries = 64;

// Whether a request with these Host and Origin values comes from the dashboard on `port`.
// `origin` is nothing when the request has no Origin header.
bool FromDashboard(std::string_view host, std::optional<std::string_view> origin, int port);

// The /api/ answers for the dashboard on `port`. Thread-safe; constant after construction except
// for the sign-in's failure count and the set of open state streams.
class API {
 public:
  API(int port, std::shared_ptr<Backend> backend, Credentials credentials, Logger logger,
      StreamLimits limits = {}, RequestLimits request_limits = {});

  // Whether the request is one this API answers or refuses: a path under /api/.
  static bool Claims(const http::request_header<>& req);

  // Answers the request whose head `parser` has read from `socket` (through `buffer`) into `out`,
  // reading its body when the route takes one: up to kMaxAPIBody, with 100 Continue sent first
  // when the client waits for it. Paths that are not routes are answered by ServeHTTP over
  // `root`. Sets out.close when the body could not be read whole; a body left unread is the
  // caller's to drop. A state stream is written here and lasts as long as it is read; it sets
  // out.written. Ends `window`, when given, once the request is read (before a stream begins).
  // Runs on the connection's strand.
  net::awaitable<void> Serve(tcp::socket& socket, beast::flat_buffer& buffer,
                             RequestParser<http::buffer_body>& parser, const FileTree& root,
                             Answer& out, RequestWindow* window = nullptr);

  // Status and JSON body of the answer to a route's request, once its body has been read (the
  // state stream's answer is its first event's data). `method` and `path` as sent; exposed for
  // tests.
  struct Reply {
    http::status status = http::status::ok;
    std::string body;
  };
  net::awaitable<Reply> Handle(std::string_view method, std::string_view path,
                               std::string_view body);

  // The state streams open now.
  size_t OpenStreams() const { return streams_.Open(); }

  // The dashboard's connections in a request: with the backend, the server bounds them.
  RequestWindows& Windows() { return windows_; }

 private:
  Reply RequestAccess(std::string_view body);
  Reply Login(std::string_view body);
  net::awaitable<Reply> Audit(std::string_view body);
  net::awaitable<Reply> Check(std::string_view body);
  Reply AddNode(std::string_view body);
  Reply RemoveNode(std::string_view body);

  void Log(const std::string& line) const {
    if (logger_) logger_(line);
  }

  const int port_;
  const std::shared_ptr<Backend> backend_;
  SignIn signin_;
  const Logger logger_;
  StateStreams streams_;
  RequestWindows windows_;
};

}  // namespace veltrane::webui
