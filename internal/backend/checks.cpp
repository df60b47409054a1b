#include "internal/backend/checks.h"

#include <array>
#include <boost/asio/ssl.hpp>
#include <functional>
#include <optional>

#include "internal/common/deadline.h"
#include "internal/upstream/handshake.h"
#include "internal/upstream/upstream.h"

namespace veltrane::backend {
namespace {

using Clock = std::chrono::steady_clock;
using upstream::Step;

// What the first answer read so far says about the server: nothing yet, or a verdict.
using Judge = std::function<std::optional<Verdict>(std::string_view)>;

std::optional<Verdict> SOCKS5Answer(std::string_view reply) {
  const Step step = upstream::DecodeSOCKS5Choice(reply);
  if (step.status == Step::kNeedMore) return std::nullopt;
  if (step.status == Step::kDone) return Verdict{true, ""};
  // 05 FF: a SOCKS5 server that takes none of the methods offered, "no authentication" alone.
  const bool wants_auth = reply.starts_with("\x05\xff");
  return Verdict{false, wants_auth ? "SOCKS5 server wants authentication" : "Not a SOCKS5 server"};
}

std::optional<Verdict> HTTPAnswer(std::string_view reply) {
  const Step step = upstream::DecodeHTTPStatusLine(reply);
  if (step.status == Step::kNeedMore) return std::nullopt;
  if (step.status == Step::kDone) return Verdict{true, ""};
  return Verdict{false, "Not an HTTP proxy"};
}

// Sends `request` on `stream` and reads the reply until `judge` decides.
template <class Stream>
net::awaitable<Verdict> Ask(Stream& stream, std::string request, Judge judge) {
  auto [wec, wn] = co_await net::async_write(stream, net::buffer(request), use_nothrow);
  if (wec) co_return Verdict{false, "send: " + wec.message()};
  std::string reply;
  std::array<char, 64> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(buf), use_nothrow);
    reply.append(buf.data(), n);
    if (std::optional<Verdict> v = judge(reply)) co_return std::move(*v);
    if (ec) {
      co_return Verdict{
          false, ec == net::error::eof ? "Closed without an answer" : "receive: " + ec.message()};
    }
  }
}

net::awaitable<Verdict> AskTLS(tcp::socket socket, const std::string& host, uint16_t port) {
  auto tls = upstream::NewTLSClient(std::move(socket), host);
  auto [ec] = co_await tls->async_handshake(net::ssl::stream_base::client, use_nothrow);
  if (ec) co_return Verdict{false, "TLS: " + ec.message()};
  co_return co_await Ask(*tls, upstream::EncodeHTTPConnect(host, port).bytes, HTTPAnswer);
}

}  // namespace

net::awaitable<Verdict> CheckProxy(dial::Prober& prober, std::string host, uint16_t port,
                                   std::string type, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const std::optional<upstream::Kind> kind = upstream::KindOf(type);
  if (!kind) co_return Verdict{false, "Unknown proxy type"};
  // A host that a CONNECT cannot carry is refused before anything is dialled.
  if ((*kind == upstream::Kind::kHTTP || *kind == upstream::Kind::kHTTPS) &&
      !upstream::EncodeHTTPConnect(host, port).error.empty()) {
    co_return Verdict{false, "Invalid host"};
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string timed_out =
      "No answer within " +
      (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  // Named first (GCC 12: see internal/common/net.h).
  dial::ProbeAddress target{host, port};
  dial::DialResult dialled = co_await prober.Open(std::move(target), limit);
  if (!dialled.ok()) co_return Verdict{false, dialled.timed_out ? timed_out : dialled.error};
  tcp::socket& socket = dialled.socket;
  if (*kind == upstream::Kind::kSOCKS4) co_return Verdict{true, ""};

  net::awaitable<Verdict> ask;  // named first (GCC 12: see internal/common/net.h)
  switch (*kind) {
    case upstream::Kind::kSOCKS5:
      ask = Ask(socket, upstream::EncodeSOCKS5Greeting(), SOCKS5Answer);
      break;
    case upstream::Kind::kHTTP:
      ask = Ask(socket, upstream::EncodeHTTPConnect(host, port).bytes, HTTPAnswer);
      break;
    default:  // HTTPS
      ask = AskTLS(std::move(socket), host, port);
      break;
  }
  std::optional<Verdict> verdict = co_await WithDeadline(std::move(ask), deadline);
  error_code ignored;
  socket.close(ignored);
  if (verdict) co_return std::move(*verdict);
  co_return Verdict{false, timed_out};
}

}  // namespace veltrane::backend
