#include "internal/upstream/upstream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>

#include "internal/common/errno_text.h"
#include "internal/dial/socket.h"
#include "internal/upstream/handshake.h"

namespace veltrane::upstream {
namespace {

using Clock = std::chrono::steady_clock;
namespace ssl = net::ssl;

// One client context for every HTTPS node: the system's trust store, peers verified.
ssl::context& ClientContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// Sends `request`, then reads until `decode` is done with the answer; what follows the answer
// stays in `buf`.
template <class Stream>
net::awaitable<std::string> Exchange(Stream& stream, const std::string& request,
                                     const std::function<Step(std::string_view)>& decode,
                                     std::string& buf) {
  auto [wec, wn] = co_await net::async_write(stream, net::buffer(request), use_nothrow);
  if (wec) co_return "write: " + ErrnoText(wec);
  for (;;) {
    Step step = decode(buf);
    if (step.status == Step::kDone) {
      buf.erase(0, step.used);
      co_return std::string();
    }
    if (step.status == Step::kFailed) co_return step.error;
    char chunk[4096];
    auto [ec, n] = co_await stream.async_read_some(net::buffer(chunk), use_nothrow);
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      co_return "node closed the connection mid-handshake";
    }
    if (ec) co_return "read: " + ErrnoText(ec);
    buf.append(chunk, n);
  }
}

// The request for host:port in `kind`'s protocol, or why it cannot be made.
Request Encode(Kind kind, std::string_view host, uint16_t port) {
  if (kind == Kind::kSOCKS5) return EncodeSOCKS5Connect(host, port);
  if (kind == Kind::kSOCKS4) return EncodeSOCKS4Connect(host, port);
  return EncodeHTTPConnect(host, port);
}

// The node's handshake for `kind`, ending with `request` and its answer. Arguments of the co_await
// calls are named objects: GCC 12 mishandles temporaries with destructors in a co_await
// expression.
template <class Stream>
net::awaitable<std::string> Handshake(Stream& stream, Kind kind, const std::string& request,
                                      std::string& buf) {
  using Decoder = std::function<Step(std::string_view)>;
  if (kind == Kind::kSOCKS5) {
    const std::string greeting = EncodeSOCKS5Greeting();
    const Decoder choice = DecodeSOCKS5Choice;
    std::string error = co_await Exchange(stream, greeting, choice, buf);
    if (!error.empty()) co_return error;
  }
  const Decoder decode = kind == Kind::kSOCKS5   ? Decoder(DecodeSOCKS5Reply)
                         : kind == Kind::kSOCKS4 ? Decoder(DecodeSOCKS4Reply)
                                                 : Decoder(DecodeHTTPConnectReply);
  std::string error = co_await Exchange(stream, request, decode, buf);
  co_return error;
}

}  // namespace

std::unique_ptr<ssl::stream<tcp::socket>> NewTLSClient(tcp::socket socket,
                                                       const std::string& host) {
  auto tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), ClientContext());
  SSL* s = tls->native_handle();
  error_code parse_ec;
  net::ip::make_address(host, parse_ec);
  if (parse_ec) {
    // A name: verified as the certificate's name and sent as the server name.
    SSL_set1_host(s, host.c_str());
    SSL_set_tlsext_host_name(s, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  }
  return tls;
}

net::awaitable<Tunnel> Open(const Via& via, const std::string& host, uint16_t port,
                            dial::Duration timeout) {
  auto ex = co_await net::this_coro::executor;
  const auto deadline = Clock::now() + timeout;
  // Shared with the deadline's handler, which may run after this coroutine has returned.
  auto t = std::make_shared<Tunnel>(ex);
  auto fail = [&](std::string error) {
    t->error = std::move(error);
    return std::move(*t);
  };

  std::optional<Kind> kind = KindOf(via.type);
  if (!kind) co_return fail("unknown node type \"" + via.type + "\"");
  // A request that cannot be made fails before anything is dialled.
  const Request request = Encode(*kind, host, port);
  if (!request.error.empty()) co_return fail(request.error);
  const std::optional<uint16_t> node_port = dial::UsablePort(via.port);
  if (!node_port) co_return fail("node port " + std::to_string(via.port) + " out of range");

  const std::string node_address = dial::JoinHostPort(via.host, *node_port);
  dial::DialResult dialled = co_await dial::Dial(node_address, timeout);
  if (!dialled.ok()) {
    t->timed_out = dialled.timed_out;
    t->unreachable = true;
    co_return fail("connect: " + dialled.error);
  }
  t->socket = std::move(dialled.socket);

  // From here the deadline closes in on the handshake: when it expires, the node's socket is
  // cancelled, which fails whatever read or write is pending.
  net::steady_timer timer(ex);
  timer.expires_at(deadline);
  timer.async_wait([t](error_code ec) {
    if (ec) return;
    t->timed_out = true;
    error_code ignored;
    t->Lowest().cancel(ignored);
  });

  std::string buf;
  std::string error;
  if (*kind == Kind::kHTTPS) {
    t->tls = NewTLSClient(std::move(t->socket), via.host);
    auto [ec] = co_await t->tls->async_handshake(ssl::stream_base::client, use_nothrow);
    if (ec) error = "tls: " + ec.message();
    t->unreachable = static_cast<bool>(ec);
    if (error.empty()) error = co_await Handshake(*t->tls, *kind, request.bytes, buf);
  } else {
    error = co_await Handshake(t->socket, *kind, request.bytes, buf);
  }
  timer.cancel();
  if (t->timed_out) {
    error = "i/o timeout";
  }
  if (!error.empty()) {
    error_code ignored;
    t->Lowest().close(ignored);
    co_return fail("handshake: " + error);
  }
  t->early = std::move(buf);
  co_return std::move(*t);
}

}  // namespace veltrane::upstream
