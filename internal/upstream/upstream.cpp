#include "internal/upstream/upstream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>

#include "internal/common/deadline.h"
#include "internal/common/errno_text.h"
#include "internal/dial/socket.h"
#include "internal/upstream/handshake.h"

namespace veltrane::upstream {
namespace {

using Clock = std::chrono::steady_clock;
namespace ssl = net::ssl;

// The client context for HTTPS nodes: the system's trust store, peers verified. One per thread:
// the trust store's directory lookup fills a certificate cache in the context as verifications
// need it, and with one context on several loops ThreadSanitizer reports OpenSSL's reads of that
// cache racing with its fills. A stream holds a reference to its context (SSL_new counts one), so
// it may outlive the thread that made it.
ssl::context& ClientContext() {
  thread_local ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// Sends `request`, then reads until `decode` is done with the answer; what follows the answer
// stays in `buf`.
template <class Stream>
net::awaitable<std::string> SendAndDecode(Stream& stream, const std::string& request,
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
Request Encode(Kind kind, std::string_view host, uint16_t port, const Credentials& credentials) {
  if (kind == Kind::kSOCKS5) return EncodeSOCKS5Connect(host, port);
  if (kind == Kind::kSOCKS4) return EncodeSOCKS4Connect(host, port, credentials);
  return EncodeHTTPConnect(host, port, credentials);
}

// The decoder of the answer to `kind`'s request, which knows what a refusal of the credentials
// looks like when they were sent with it.
std::function<Step(std::string_view)> RequestDecoder(Kind kind, const Credentials& credentials) {
  if (kind == Kind::kSOCKS5) return DecodeSOCKS5Reply;
  if (kind == Kind::kSOCKS4) {
    return credentials.user.empty() ? DecodeSOCKS4Reply : DecodeSOCKS4ReplyWithUserID;
  }
  return credentials.empty() ? DecodeHTTPConnectReply : DecodeHTTPConnectReplyWithCredentials;
}

// The node's handshake for `kind`, ending with `request` and its answer; a SOCKS5 node gets the
// credentials first when it chooses them. The arguments of its co_await calls are named first
// (GCC 12: see internal/common/net.h).
template <class Stream>
net::awaitable<std::string> Handshake(Stream& stream, Kind kind, const Credentials& credentials,
                                      const std::string& request, std::string& buf) {
  using Decoder = std::function<Step(std::string_view)>;
  if (kind == Kind::kSOCKS5) {
    const bool offer = !credentials.empty();
    const std::string greeting = EncodeSOCKS5Greeting(offer);
    bool chosen = false;  // the node chose user name and password
    const Decoder choice = [offer, &chosen](std::string_view in) {
      Step s = offer ? DecodeSOCKS5ChoiceWithCredentials(in) : DecodeSOCKS5Choice(in);
      chosen = s.status == Step::kDone && in[1] == 0x02;
      return s;
    };
    std::string error = co_await SendAndDecode(stream, greeting, choice, buf);
    if (!error.empty()) co_return error;
    if (chosen) {
      const std::string auth = EncodeSOCKS5Auth(credentials).bytes;
      const Decoder reply = DecodeSOCKS5AuthReply;
      error = co_await SendAndDecode(stream, auth, reply, buf);
      if (!error.empty()) co_return error;
    }
  }
  const Decoder decode = RequestDecoder(kind, credentials);
  std::string error = co_await SendAndDecode(stream, request, decode, buf);
  co_return error;
}

// TLS first for an HTTPS node (its stream then takes over `t`'s socket), then the handshake for
// `kind`. Returns the error, empty on success.
net::awaitable<std::string> NodeHandshake(Tunnel& t, const Via& via, Kind kind,
                                          const std::string& request, std::string& buf) {
  if (kind != Kind::kHTTPS) {
    co_return co_await Handshake(t.socket, kind, via.credentials, request, buf);
  }
  t.tls = NewTLSClient(std::move(t.socket), via.host);
  // Until the TLS handshake is done, a failure (or the deadline) means the node did not answer.
  t.unreachable = true;
  auto [ec] = co_await t.tls->async_handshake(ssl::stream_base::client, use_nothrow);
  if (ec) co_return "tls: " + ec.message();
  t.unreachable = false;
  co_return co_await Handshake(*t.tls, kind, via.credentials, request, buf);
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
  Tunnel t(ex);
  auto fail = [&](std::string error) {
    t.error = std::move(error);
    return std::move(t);
  };

  std::optional<Kind> kind = KindOf(via.type);
  if (!kind) co_return fail("unknown node type \"" + via.type + "\"");
  // Credentials or a request that cannot be sent fail before anything is dialled.
  if (std::string e = CredentialsError(*kind, via.credentials); !e.empty()) co_return fail(e);
  const Request request = Encode(*kind, host, port, via.credentials);
  if (!request.error.empty()) co_return fail(request.error);
  const std::optional<uint16_t> node_port = dial::UsablePort(via.port);
  if (!node_port) co_return fail("node port " + std::to_string(via.port) + " out of range");

  const std::string node_address = dial::JoinHostPort(via.host, *node_port);
  dial::DialResult dialled = co_await dial::Dial(node_address, timeout);
  if (!dialled.ok()) {
    t.timed_out = dialled.timed_out;
    t.unreachable = true;
    co_return fail("connect: " + dialled.error);
  }
  t.socket = std::move(dialled.socket);

  // The rest of the deadline bounds the handshake: when it expires, the read or write pending on
  // the node's connection is cancelled. The handshake is named first (GCC 12: see
  // internal/common/net.h).
  std::string buf;
  net::awaitable<std::string> handshake = NodeHandshake(t, via, *kind, request.bytes, buf);
  std::optional<std::string> done = co_await WithDeadline(std::move(handshake), deadline);
  t.timed_out = !done;
  const std::string error = done ? std::move(*done) : "i/o timeout";
  if (!error.empty()) {
    error_code ignored;
    t.Lowest().close(ignored);
    co_return fail("handshake: " + error);
  }
  t.early = std::move(buf);
  co_return std::move(t);
}

}  // namespace veltrane::upstream
