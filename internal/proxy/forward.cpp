#include "internal/proxy/forward.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "internal/common/deadline.h"
#include "internal/common/errno_text.h"
#include "internal/common/request_parser.h"
#include "internal/control/local.h"
#include "internal/dial/socket.h"
#include "internal/proxy/api.h"
#include "internal/proxy/route.h"
#include "internal/upstream/handshake.h"
#include "internal/upstream/upstream.h"

namespace veltrane::proxy {
namespace {

using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Heads are read whole, in both directions, into a buffer of at most this size.
constexpr size_t kMaxHead = bufferedConn::kMaxHead;
// Body bytes move through a buffer of this size in each direction.
constexpr size_t kBodyChunk = 16 * 1024;
// How long a refused client may go on sending before its connection closes, so that the kernel
// does not reset the connection under the refusal.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string_view Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// The values of every `name` field, joined as one list.
std::string JoinedValues(const http::fields& fields, http::field name) {
  std::string joined;
  auto [it, end] = fields.equal_range(name);
  for (; it != end; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += it->value();
  }
  return joined;
}

// The codings of a Transfer-Encoding value, in order.
std::vector<std::string_view> Codings(std::string_view value) {
  std::vector<std::string_view> codings;
  for (auto coding : http::token_list(value)) codings.push_back(coding);
  return codings;
}

bool EndsChunked(std::string_view transfer_encoding) {
  const std::vector<std::string_view> codings = Codings(transfer_encoding);
  return !codings.empty() && beast::iequals(codings.back(), "chunked");
}

std::string Join(const std::vector<std::string_view>& items) {
  std::string joined;
  for (std::string_view item : items) {
    if (!joined.empty()) joined += ", ";
    joined += item;
  }
  return joined;
}

TargetRoute Refused(std::string error) {
  return {TargetRoute::kRefused, ForwardTarget(), std::move(error)};
}

std::string DurationText(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// ---- Reading and writing. ----

// Reads from `stream` into `buf` until `buf` starts with a whole head. Returns the head's size;
// net::error::message_size when kMaxHead bytes hold no whole head; the read's error (eof) when the
// stream ends or fails first.
template <class Stream>
net::awaitable<std::pair<error_code, size_t>> ReadHead(Stream& stream, beast::flat_buffer& buf) {
  size_t scanned = 0;
  for (;;) {
    const std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    // An end of head may straddle what was scanned and what came since.
    const size_t from = scanned < 3 ? 0 : scanned - 3;
    if (const size_t n = HeadSize(have.substr(from)); n > 0) {
      co_return std::pair{error_code(), from + n};
    }
    scanned = have.size();
    if (have.size() >= kMaxHead) co_return std::pair{error_code(net::error::message_size), 0};
    auto [ec, n] = co_await stream.async_read_some(
        buf.prepare(std::min<size_t>(4096, kMaxHead - buf.size())), use_nothrow);
    buf.commit(n);
    if (ec && n == 0) co_return std::pair{ec, size_t{0}};
  }
}

// Feeds the head, the first `size` bytes of `buf`, to `parser` and drops it from `buf`.
template <class Parser>
error_code PutHead(Parser& parser, beast::flat_buffer& buf, size_t size) {
  error_code ec;
  const size_t used = parser.put(net::buffer(buf.data().data(), size), ec);
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  buf.consume(used);
  return ec;
}

// How moving one body ended.
struct Pumped {
  enum End {
    kDone,        // the whole body has been passed on
    kReadFault,   // the sending side failed, ended early or broke the framing (`ec`)
    kWriteFault,  // the receiving side failed (`ec`)
  };
  End end = kDone;
  error_code ec;
};

// Moves the body of the message `parser` reads from `in` (through `buf`) to `out`, through `sr`,
// whose head has been written. Only one buffer of kBodyChunk bytes is ever held.
template <bool isRequest, class In, class Out>
net::awaitable<Pumped> PumpBody(In& in, beast::flat_buffer& buf,
                                http::parser<isRequest, http::buffer_body>& parser, Out& out,
                                http::serializer<isRequest, http::buffer_body>& sr) {
  std::array<char, kBodyChunk> chunk;
  auto& body = parser.get().body();
  while (!sr.is_done()) {
    if (!parser.is_done()) {
      body.data = chunk.data();
      body.size = chunk.size();
      auto [ec, n] = co_await http::async_read_some(in, buf, parser, use_nothrow);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Pumped{Pumped::kReadFault, ec};
      const size_t got = chunk.size() - body.size;
      if (got == 0 && !parser.is_done()) continue;  // framing only (a chunk header)
      body.data = got == 0 ? nullptr : chunk.data();
      body.size = got;
      body.more = !parser.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(out, sr, use_nothrow);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Pumped{Pumped::kWriteFault, ec};
  }
  co_return Pumped{};
}

// A fault in what the peer sent (as opposed to its end or a socket error).
bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream;
}

// Returns when `timer` expires. A change of the expiry restarts the wait for the new one; a timer
// set to time_point::max() never expires.
net::awaitable<void> Expiry(net::steady_timer& timer) {
  for (;;) {
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (!ec) co_return;
    auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) co_return;
  }
}

// Drops what the client still sends, until it ends or `timer` expires.
net::awaitable<void> Drain(tcp::socket& socket) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), use_nothrow);
    if (ec) co_return;
  }
}

// Ends the client connection gently after a refusal: no more sending, then a short wait for the
// client's end while dropping what it still sends. Nothing else may be reading the connection.
net::awaitable<void> Linger(bufferedConn& conn) {
  error_code ec;
  conn.Conn().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  net::steady_timer timer(conn.Conn().get_executor(), kLinger);
  co_await (Drain(conn.Conn()) || timer.async_wait(use_nothrow));
}

// Sends `answer`, then lingers.
net::awaitable<void> AnswerAndLinger(bufferedConn& conn, const std::string& answer) {
  error_code ec = co_await conn.Write(net::buffer(answer));
  if (!ec) co_await Linger(conn);
}

// The outbound side of a forward.
struct Outbound {
  explicit Outbound(const net::any_io_executor& ex) : tunnel(ex) {}
  upstream::Tunnel tunnel;
  bool absolute_form = false;       // an HTTP or HTTPS node: it gets the request to pass on
  std::string proxy_authorization;  // that node's credentials, when it has any
  std::string node_id;              // that node's ID
};

net::awaitable<error_code> TLSHandshake(net::ssl::stream<tcp::socket>& tls) {
  auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::client, use_nothrow);
  co_return ec;
}

// A connection to an HTTP or HTTPS node itself, under TLS for HTTPS (the certificate checked as
// upstream::NewTLSClient says), all within `timeout`.
net::awaitable<upstream::Tunnel> OpenNode(const mesh::Node& node, bool tls, Duration timeout) {
  auto ex = co_await net::this_coro::executor;
  const auto deadline = Clock::now() + timeout;
  upstream::Tunnel t(ex);
  const std::optional<uint16_t> port = dial::UsablePort(node.Port);
  if (!port) {
    t.error = "node port " + std::to_string(node.Port) + " out of range";
    co_return t;
  }
  const std::string address = dial::JoinHostPort(node.Host, *port);
  dial::DialResult dialled = co_await dial::Dial(address, timeout);
  if (!dialled.ok()) {
    t.error = "connect: " + dialled.error;
    t.timed_out = dialled.timed_out;
    co_return t;
  }
  t.socket = std::move(dialled.socket);
  if (!tls) co_return t;
  t.tls = upstream::NewTLSClient(std::move(t.socket), node.Host);
  // Named first (GCC 12: see internal/common/net.h).
  net::awaitable<error_code> handshake = TLSHandshake(*t.tls);
  const std::optional<error_code> shaken = co_await WithDeadline(std::move(handshake), deadline);
  if (!shaken) {
    t.error = "tls: i/o timeout";
    t.timed_out = true;
  } else if (*shaken) {
    t.error = "tls: " + shaken->message();
  }
  if (!t.ok()) {
    error_code ignored;
    t.Lowest().close(ignored);
  }
  co_return t;
}

// The outbound side for `target`: out of route mode, or while disconnected, a direct dial; in
// route mode while connected, a connection to an HTTP or HTTPS node, which gets the request in
// absolute form, or what DialOutbound opens for any other node and for a destination on this
// machine (directly).
net::awaitable<Outbound> OpenForward(const ForwardTarget& target, const Context& ctx) {
  auto ex = co_await net::this_coro::executor;
  Outbound out(ex);
  if (dial::UnusableName(target.host)) {
    out.tunnel.error = dial::UnusableNameError(target.host);
    co_return out;
  }
  control::ActiveNode active;
  if (ctx.state.RouteMode()) active = ctx.state.GetActiveNode();
  std::optional<upstream::Kind> kind;
  if (active.connected && active.node) kind = upstream::KindOf(active.node->Type);
  // This machine's own servers are dialled directly, as DialOutbound does for every node type.
  std::string_view host = target.host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (kind != upstream::Kind::kHTTP && kind != upstream::Kind::kHTTPS ||
      control::StaysLocal(host)) {
    const std::string dest = target.Address();
    out.tunnel = co_await DialOutbound(dest, ctx);
    co_return out;
  }
  const mesh::Node& node = *active.node;
  out.absolute_form = true;
  out.node_id = node.ID;
  // Credentials the node file could not give, or that Basic cannot carry, fail every request.
  const upstream::Credentials credentials{node.credentials.username, node.credentials.password};
  std::string unusable = node.credentials.error;
  if (unusable.empty()) unusable = upstream::CredentialsError(*kind, credentials);
  if (!unusable.empty()) {
    out.tunnel.error = "via " + node.ID + ": " + unusable;
    co_return out;
  }
  if (!credentials.empty()) out.proxy_authorization = upstream::BasicAuthorization(credentials);
  out.tunnel = co_await OpenNode(node, kind == upstream::Kind::kHTTPS, ctx.dial_timeout);
  if (ctx.failover && out.tunnel.ok()) ctx.failover->Succeeded(node.ID);
  if (ctx.failover && !out.tunnel.ok()) ctx.failover->Failed(node.ID);
  if (!out.tunnel.ok()) {
    out.tunnel.error = "via " + node.ID + ": " + out.tunnel.error;
  } else if (ctx.log) {
    ctx.log("[ROUTE] " + target.Address() + " via " + node.ID);
  }
  co_return out;
}

// What became of one request.
struct Outcome {
  int status = 0;           // what the client got (0: nothing)
  std::string cause;        // why the engine refused or cut the exchange
  bool keep_alive = false;  // the client connection may carry another request
};

// What the client's request asked for, as it came (before its head was rewritten).
struct Asked {
  unsigned version = 11;
  bool keep_alive = false;  // the client wants its connection kept open
  bool head = false;        // a HEAD request: the answer has no body
};

// One request passed to the server over `up` and its answer passed back. The request's head has
// been read; the rest of it is read as the exchange goes. The request body and the answer move at
// the same time, so a server that answers before it has read the whole request is served too.
template <class Stream>
class Exchange {
 public:
  Exchange(bufferedConn& conn, RequestParser<http::buffer_body>& request, const Asked& asked,
           Stream& up, beast::flat_buffer& up_buf, const Outbound& out, const Context& ctx)
      : conn_(conn),
        request_(request),
        up_(up),
        up_buf_(up_buf),
        ctx_(ctx),
        node_id_(out.absolute_form ? out.node_id : ""),
        offered_credentials_(!out.proxy_authorization.empty()),
        deadline_(conn.Conn().get_executor(), Clock::time_point::max()),
        head_method_(asked.head),
        client_version_(asked.version),
        keep_alive_(asked.keep_alive) {}

  // Runs the exchange.
  net::awaitable<Outcome> Run() {
    http::serializer<true, http::buffer_body> sr(request_.get());
    auto [ec, n] = co_await http::async_write_header(up_, sr, use_nothrow);
    if (ec) {
      const std::string cause = "write: " + ErrnoText(ec);
      co_await Refuse(http::status::bad_gateway, cause);
      co_await Linger(conn_);
      co_return outcome_;
    }
    co_await (SendBody(sr) || Answer());
    if (client_gone_ && outcome_.cause.empty()) Cut("client left before its answer");
    if (sent_ && sent_->end == Pumped::kReadFault) {
      // The client went, or its body broke the framing: that one still hears why.
      if (IsParseError(sent_->ec)) {
        const std::string cause = "request body: " + sent_->ec.message();
        co_await Refuse(http::status::bad_request, cause);
      } else {
        Cut("client left mid-request");
      }
    }
    if (refused_) co_await Linger(conn_);
    outcome_.keep_alive = keep_alive_ && request_whole_;
    co_return outcome_;
  }

 private:
  // The request body, to the server. When the client's side fails the exchange ends; otherwise
  // the wait for the answer head starts and the client is watched until the answer ends the
  // exchange.
  net::awaitable<void> SendBody(http::serializer<true, http::buffer_body>& sr) {
    sent_ = co_await PumpBody(conn_.Conn(), conn_.ReadAhead(), request_, up_, sr);
    if (sent_->end == Pumped::kReadFault) co_return;
    // Written whole, or the server stopped reading it: either way its answer is due now.
    request_sent_ = true;
    request_whole_ = sent_->end == Pumped::kDone;
    deadline_.expires_after(ctx_.response_timeout);
    co_await WatchClient();
  }

  // Returns when the client ends its side of the connection or it fails: it has gone, and the
  // exchange ends with it instead of holding both connections until the server answers. What the
  // client sends meanwhile (its next request) stays in the read-ahead buffer; once that is full,
  // this only waits for the exchange to end.
  net::awaitable<void> WatchClient() {
    beast::flat_buffer& buf = conn_.ReadAhead();
    while (buf.size() < kMaxHead) {
      auto [ec, n] = co_await conn_.Conn().async_read_some(
          buf.prepare(std::min<size_t>(4096, kMaxHead - buf.size())), use_nothrow);
      buf.commit(n);
      if (ec == net::error::operation_aborted) co_return;  // the answer ended the exchange
      if (ec) {
        client_gone_ = true;
        co_return;
      }
    }
    net::steady_timer idle(conn_.Conn().get_executor(), Clock::time_point::max());
    co_await idle.async_wait(use_nothrow);
  }

  // The answers, to the client: interim ones, then the final one.
  net::awaitable<void> Answer() {
    for (;;) {
      ResponseParser<http::buffer_body> parser;
      parser.header_limit(kMaxHead);
      parser.body_limit(boost::none);
      if (head_method_) parser.skip(true);
      auto got = co_await (ReadHead(up_, up_buf_) || Expiry(deadline_));
      std::string cause;
      if (got.index() == 1) {
        cause = "no answer within " + DurationText(ctx_.response_timeout);
        co_return co_await Refuse(http::status::gateway_timeout, cause);
      }
      auto [ec, size] = std::get<0>(got);
      if (ec == net::error::message_size) {
        cause = "answer head over 64 KiB";
      } else if (ec) {
        cause = ec == net::error::eof ? "closed before its answer" : "read: " + ErrnoText(ec);
      } else {
        cause = FramingFault(
            std::string_view(static_cast<const char*>(up_buf_.data().data()), size), false);
        ec = PutHead(parser, up_buf_, size);
        if (cause.empty() && ec) cause = "answer head: " + ec.message();
      }
      auto& res = parser.get();
      if (cause.empty() && res.result() == http::status::switching_protocols) {
        cause = "switching protocols unasked";
      }
      // The node's own refusal, not the server's answer: the client never offered the node
      // anything, so it gets the engine's refusal, not a request for credentials.
      if (cause.empty() && !node_id_.empty() &&
          res.result() == http::status::proxy_authentication_required) {
        cause = "via " + node_id_ + ": " +
                (offered_credentials_ ? "node refused the credentials" : "node wants credentials");
      }
      if (!cause.empty()) co_return co_await Refuse(http::status::bad_gateway, cause);
      if (res.result_int() / 100 != 1) co_return co_await Final(parser);
      // RFC 9110: no interim answers for an HTTP/1.0 client.
      if (client_version_ >= 11) {
        RewriteInterim(res);
        http::serializer<false, http::buffer_body> sr(res);
        auto [wec, wn] = co_await http::async_write_header(conn_.Conn(), sr, use_nothrow);
        if (wec) co_return Cut("client: " + ErrnoText(wec));
      }
      if (request_sent_) deadline_.expires_after(ctx_.response_timeout);
    }
  }

  net::awaitable<void> Final(ResponseParser<http::buffer_body>& parser) {
    auto& res = parser.get();
    std::optional<uint64_t> length;
    if (auto n = parser.content_length()) length = *n;
    const Framing framing =
        ClientFraming(!parser.is_done(), length, parser.chunked(), client_version_);
    // The client connection stays open only when its request has been read whole by now.
    keep_alive_ = keep_alive_ && request_whole_ && framing.kind != Framing::kClose;
    outcome_.status = res.result_int();
    RewriteResponse(res, framing, keep_alive_);
    http::serializer<false, http::buffer_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(conn_.Conn(), sr, use_nothrow);
    if (ec) co_return Cut("client: " + ErrnoText(ec));
    if (framing.kind == Framing::kNone) co_return;
    const Pumped pumped = co_await PumpBody(up_, up_buf_, parser, conn_.Conn(), sr);
    if (pumped.end == Pumped::kReadFault) Cut("answer body: " + pumped.ec.message());
    if (pumped.end == Pumped::kWriteFault) Cut("client: " + ErrnoText(pumped.ec));
  }

  // Answers `status` with its refusal when the client has had no answer yet, else cuts. The
  // client connection lingers once the exchange is over (the client is being read until then).
  net::awaitable<void> Refuse(http::status status, const std::string& cause) {
    keep_alive_ = false;
    if (outcome_.status != 0) co_return Cut(cause);
    outcome_.status = static_cast<int>(status);
    outcome_.cause = cause;
    const std::string answer = RefusalResponse(status, outcome_.cause);
    const error_code ec = co_await conn_.Write(net::buffer(answer));
    refused_ = !ec;
  }

  void Cut(std::string cause) {
    keep_alive_ = false;
    outcome_.cause = std::move(cause);
  }

  bufferedConn& conn_;
  RequestParser<http::buffer_body>& request_;
  Stream& up_;
  beast::flat_buffer& up_buf_;
  const Context& ctx_;
  const std::string node_id_;       // the HTTP or HTTPS node the request went to, if any
  const bool offered_credentials_;  // ... with the node's Proxy-Authorization
  // The answer head is due by this time; max() while the request is still being sent.
  net::steady_timer deadline_;
  const bool head_method_;
  const unsigned client_version_;
  bool keep_alive_;             // the client connection may stay open, as far as is known yet
  bool request_sent_ = false;   // the request body has ended (the answer is due)
  bool request_whole_ = false;  // ... and went out whole
  bool client_gone_ = false;    // the client ended its side while its answer was awaited
  bool refused_ = false;        // a refusal went to the client
  std::optional<Pumped> sent_;  // how the request body ended; nothing while it is under way
  Outcome outcome_;
};

// One request line for the log.
void LogRequest(const Context& ctx, std::string_view method, const ForwardTarget* target,
                const Outcome& outcome) {
  if (!ctx.log) return;
  std::string line = "[HTTP] ";
  line += method.empty() ? "-" : method;
  line += target ? " http://" + target->Address() : std::string(" -");
  line += outcome.status == 0 ? std::string(" -") : " " + std::to_string(outcome.status);
  if (!outcome.cause.empty()) line += " (" + outcome.cause + ")";
  ctx.log(line);
}

// Forwards one request whose head `head` holds. The outcome says whether the client connection
// may carry another.
net::awaitable<Outcome> ForwardOne(bufferedConn& conn, APIRequest& head,
                                   const ForwardTarget& target, uint16_t listener_port,
                                   const Context& ctx) {
  RequestParser<http::buffer_body> request(std::move(head));
  request.body_limit(boost::none);
  auto& req = request.get();
  const Asked asked{req.version(), req.keep_alive(), req.method() == http::verb::head};
  Framing body;
  if (request.chunked()) {
    body.kind = Framing::kChunked;
  } else if (auto length = request.content_length()) {
    body = {Framing::kLength, *length};
  }

  Outcome outcome;
  Outbound out = co_await OpenForward(target, ctx);
  std::string refusal = out.tunnel.error;
  if (refusal.empty()) {
    error_code ec;
    const tcp::endpoint peer = out.tunnel.Lowest().remote_endpoint(ec);
    if (ec) refusal = "connection lost: " + ErrnoText(ec);
    if (!ec && ReachesOwnListener(peer, listener_port, ctx.own_ports)) {
      refusal = "leads back to the engine's own " + dial::EndpointString(peer);
    }
  }
  if (!refusal.empty()) {
    error_code ignored;
    out.tunnel.Lowest().close(ignored);
    outcome.status = static_cast<int>(http::status::bad_gateway);
    outcome.cause = std::move(refusal);
    const std::string answer = RefusalResponse(http::status::bad_gateway, outcome.cause);
    co_await AnswerAndLinger(conn, answer);
    co_return outcome;
  }

  RewriteRequest(req, target, out.absolute_form, out.proxy_authorization, body);
  beast::flat_buffer up_buf(kMaxHead);
  if (!out.tunnel.early.empty()) {
    up_buf.commit(
        net::buffer_copy(up_buf.prepare(out.tunnel.early.size()), net::buffer(out.tunnel.early)));
  }
  if (out.tunnel.tls) {
    Exchange exchange(conn, request, asked, *out.tunnel.tls, up_buf, out, ctx);
    outcome = co_await exchange.Run();
  } else {
    Exchange exchange(conn, request, asked, out.tunnel.socket, up_buf, out, ctx);
    outcome = co_await exchange.Run();
  }
  error_code ignored;
  out.tunnel.Lowest().close(ignored);
  co_return outcome;
}

// Refuses a request before anything has been dialled, and ends the connection.
net::awaitable<void> RefuseRequest(bufferedConn& conn, const Context& ctx, std::string_view method,
                                   http::status status, const std::string& cause) {
  const Outcome outcome{static_cast<int>(status), cause, false};
  LogRequest(ctx, method, nullptr, outcome);
  const std::string answer = RefusalResponse(status, outcome.cause);
  co_await AnswerAndLinger(conn, answer);
}

net::awaitable<void> serveForward(bufferedConn& conn, const Context& ctx) {
  error_code ec;
  const uint16_t listener_port = conn.Conn().local_endpoint(ec).port();
  for (;;) {
    auto [rec, size] = co_await ReadHead(conn.Conn(), conn.ReadAhead());
    if (rec == net::error::message_size) {
      const std::string cause = "request head over 64 KiB";
      co_return co_await RefuseRequest(conn, ctx, "", http::status::request_header_fields_too_large,
                                       cause);
    }
    if (rec) co_return;  // the client ended the connection, or broke it
    std::string fault = FramingFault(
        std::string_view(static_cast<const char*>(conn.ReadAhead().data().data()), size), true);
    std::unique_ptr<APIRequest> request = NewAPIRequest();
    const error_code pec = PutHead(*request, conn.ReadAhead(), size);
    // The method is logged only from a head that parsed.
    const std::string method(pec ? "" : request->get().method_string());
    if (!fault.empty()) {
      co_return co_await RefuseRequest(conn, ctx, method, http::status::bad_request, fault);
    }
    if (pec) {
      const std::string cause = "request head: " + pec.message();
      const bool large = pec == http::error::header_limit;
      co_return co_await RefuseRequest(
          conn, ctx, "",
          large ? http::status::request_header_fields_too_large : http::status::bad_request, cause);
    }
    const TargetRoute route = RouteTarget(request->get().target(), listener_port);
    if (route.kind == TargetRoute::kLocal) {
      co_return co_await HandleLocalAPI(std::move(conn), std::move(request), ctx);
    }
    if (route.kind == TargetRoute::kRefused) {
      co_return co_await RefuseRequest(conn, ctx, method, http::status::bad_request, route.error);
    }
    const Outcome outcome = co_await ForwardOne(conn, *request, route.target, listener_port, ctx);
    LogRequest(ctx, method, &route.target, outcome);
    if (!outcome.keep_alive) co_return;
  }
}

}  // namespace

// ---- The pure pieces. ----

TargetRoute RouteTarget(std::string_view target, uint16_t listener_port) {
  if (target.starts_with('/') || target == "*") return {TargetRoute::kLocal, {}, {}};
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return Refused("not an absolute URL");
  const std::string_view scheme = url->scheme();
  if (beast::iequals(scheme, "https")) return Refused("https URL: use CONNECT");
  if (!beast::iequals(scheme, "http")) return Refused("not an http URL");
  if (url->has_userinfo()) return Refused("user info in the URL");
  if (url->host_type() == boost::urls::host_type::ipvfuture) return Refused("unusable host");
  const std::string_view host = url->encoded_host();
  if (!url->has_authority() || host.empty()) return Refused("no host in the URL");
  if (host.find('%') != std::string_view::npos) return Refused("percent-encoded host");

  ForwardTarget t;
  t.host = std::string(host);
  t.authority = t.host;
  const std::string_view port = url->port();
  if (!port.empty()) {
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
      return Refused("port out of range");
    }
    t.port = static_cast<uint16_t>(number);
    t.authority += ":";
    t.authority += port;
  }
  // After an authority the path is empty or starts with "/" (the parser lets "h:8a/" through as
  // port 8 and path "a/").
  const std::string_view path = url->encoded_path();
  if (!path.empty() && path[0] != '/') return Refused("malformed URL");
  t.origin_form = path.empty() ? "/" : std::string(path);
  if (url->has_query()) {
    t.origin_form += "?";
    t.origin_form += url->encoded_query();
  }
  const bool loopback_name = beast::iequals(host, "127.0.0.1") || beast::iequals(host, "localhost");
  if (loopback_name && t.port == listener_port) return {TargetRoute::kLocal, {}, {}};
  return {TargetRoute::kForward, std::move(t), {}};
}

size_t HeadSize(std::string_view bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? 0 : end + 4;
}

std::string FramingFault(std::string_view head, bool request) {
  size_t at = head.find("\r\n");
  if (at == std::string_view::npos) return "";
  std::optional<std::string_view> length;
  bool transfer_encoding = false;
  std::string_view last_coding;
  for (at += 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return "folded field line";
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the parser refuses it
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (beast::iequals(name, "content-length")) {
      for (size_t from = 0; from <= value.size();) {
        size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view item = Trim(value.substr(from, comma - from));
        from = comma + 1;
        if (length && *length != item) return "Content-Lengths differ";
        length = item;
      }
    } else if (beast::iequals(name, "transfer-encoding")) {
      transfer_encoding = true;
      const std::vector<std::string_view> codings = Codings(value);
      if (!codings.empty()) last_coding = codings.back();
    }
  }
  if (length && transfer_encoding) return "Content-Length with Transfer-Encoding";
  if (request && transfer_encoding && !beast::iequals(last_coding, "chunked")) {
    return "Transfer-Encoding not ending in chunked";
  }
  return "";
}

void StripHopByHop(http::fields& fields) {
  std::vector<std::string> named;
  auto [it, end] = fields.equal_range(http::field::connection);
  for (; it != end; ++it) {
    for (auto token : http::token_list(it->value())) named.emplace_back(token);
  }
  for (const std::string& name : named) {
    // Framing and Host are the engine's to write; a Connection that names them changes nothing.
    if (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
        beast::iequals(name, "host")) {
      continue;
    }
    fields.erase(name);
  }
  for (http::field f :
       {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
        http::field::te, http::field::trailer, http::field::upgrade,
        http::field::proxy_authenticate, http::field::proxy_authorization}) {
    fields.erase(f);
  }
}

void RewriteRequest(http::request_header<>& head, const ForwardTarget& target, bool absolute_form,
                    std::string_view proxy_authorization, Framing body) {
  StripHopByHop(head);
  head.version(11);
  head.target(absolute_form ? "http://" + target.authority + target.origin_form
                            : target.origin_form);
  head.set(http::field::host, target.authority);
  if (absolute_form && !proxy_authorization.empty()) {
    head.set(http::field::proxy_authorization, proxy_authorization);
  }
  if (body.kind == Framing::kChunked) {
    head.erase(http::field::content_length);
  } else {
    head.erase(http::field::transfer_encoding);
    head.erase(http::field::content_length);
    if (body.kind == Framing::kLength) {
      head.set(http::field::content_length, std::to_string(body.length));
    }
  }
  head.set(http::field::connection, "close");
  head.insert(http::field::via, kVia);
}

Framing ClientFraming(bool has_body, std::optional<uint64_t> length, bool chunked,
                      unsigned client_version) {
  if (!has_body) return {Framing::kNone, 0};
  if (length) return {Framing::kLength, *length};
  (void)chunked;  // chunked and close-delimited go the same way: the client's version decides
  return {client_version >= 11 ? Framing::kChunked : Framing::kClose, 0};
}

void RewriteResponse(http::response_header<>& head, Framing body, bool keep_alive) {
  StripHopByHop(head);
  head.version(11);
  const std::string codings = JoinedValues(head, http::field::transfer_encoding);
  switch (body.kind) {
    case Framing::kNone:
      break;
    case Framing::kLength:
      head.erase(http::field::transfer_encoding);
      head.set(http::field::content_length, std::to_string(body.length));
      break;
    case Framing::kChunked:
      head.erase(http::field::content_length);
      head.set(
          http::field::transfer_encoding,
          EndsChunked(codings) ? codings : (codings.empty() ? "chunked" : codings + ", chunked"));
      break;
    case Framing::kClose: {
      head.erase(http::field::content_length);
      head.erase(http::field::transfer_encoding);
      std::vector<std::string_view> rest = Codings(codings);
      if (!rest.empty() && beast::iequals(rest.back(), "chunked")) rest.pop_back();
      if (!rest.empty()) head.set(http::field::transfer_encoding, Join(rest));
      break;
    }
  }
  head.set(http::field::connection, keep_alive ? "keep-alive" : "close");
  head.insert(http::field::via, kVia);
}

void RewriteInterim(http::response_header<>& head) {
  StripHopByHop(head);
  head.version(11);
  head.insert(http::field::via, kVia);
}

bool ReachesOwnListener(const tcp::endpoint& peer, uint16_t listener_port,
                        std::span<const uint16_t> own_ports) {
  net::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (!address.is_loopback() && !address.is_unspecified()) return false;
  const uint16_t port = peer.port();
  return port == listener_port ||
         std::find(own_ports.begin(), own_ports.end(), port) != own_ports.end();
}

std::string RefusalResponse(http::status status, std::string_view cause) {
  const std::string reason(http::obsolete_reason(status));
  std::string body = reason;
  if (!cause.empty()) {
    body += ": ";
    body += cause;
  }
  body += "\n";
  return "HTTP/1.1 " + std::to_string(static_cast<int>(status)) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\nVia: " + std::string(kVia) +
         "\r\n\r\n" + body;
}

net::awaitable<void> HandleHTTPForward(bufferedConn conn, const Context& ctx) {
  co_await RecoverAndClose("[HTTP]", conn, ctx.log, serveForward(conn, ctx));
}

}  // namespace veltrane::proxy
