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

constexpr char kCredentialsRefused[] = "Credentials refused";

// After a CONNECT that carried credentials: 407, or 401 as some proxies answer instead, refuses
// them; any other status still shows an HTTP proxy.
std::optional<Verdict> HTTPAnswerWithCredentials(std::string_view reply) {
  std::optional<Verdict> v = HTTPAnswer(reply);
  if (!v || !v->alive) return v;
  const std::string_view status = reply.substr(9, 3);
  if (status == "407" || status == "401") return Verdict{false, kCredentialsRefused};
  return v;
}

std::optional<Verdict> AuthAnswer(std::string_view reply) {
  const Step step = upstream::DecodeSOCKS5AuthReply(reply);
  if (step.status == Step::kNeedMore) return std::nullopt;
  if (step.status == Step::kDone) return Verdict{true, ""};
  return Verdict{false, reply[0] == 0x01 ? kCredentialsRefused : "Not a SOCKS5 server"};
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

// The method negotiation; with credentials offered and chosen, their sub-negotiation as well. The
// arguments of its co_await calls are named first (GCC 12: see internal/common/net.h).
net::awaitable<Verdict> AskSOCKS5(tcp::socket& socket, const upstream::Credentials& credentials) {
  const bool offer = !credentials.empty();
  bool chosen = false;  // the server chose user name and password
  const Judge choice = [offer, &chosen](std::string_view reply) -> std::optional<Verdict> {
    if (!offer) return SOCKS5Answer(reply);
    const Step step = upstream::DecodeSOCKS5ChoiceWithCredentials(reply);
    if (step.status == Step::kNeedMore) return std::nullopt;
    if (step.status == Step::kDone) {
      chosen = reply[1] == 0x02;
      return Verdict{true, ""};
    }
    if (reply.starts_with("\x05\xff")) {
      return Verdict{false, "SOCKS5 server accepts none of the offered methods"};
    }
    return Verdict{false, "Not a SOCKS5 server"};
  };
  std::string greeting = upstream::EncodeSOCKS5Greeting(offer);
  Verdict v = co_await Ask(socket, std::move(greeting), choice);
  if (!v.alive || !chosen) co_return v;
  std::string auth = upstream::EncodeSOCKS5Auth(credentials).bytes;
  const Judge reply = AuthAnswer;
  co_return co_await Ask(socket, std::move(auth), reply);
}

// The CONNECT and its status line; 407 after credentials is a refusal of theirs.
template <class Stream>
net::awaitable<Verdict> AskHTTP(Stream& stream, const std::string& host, uint16_t port,
                                const upstream::Credentials& credentials) {
  std::string request = upstream::EncodeHTTPConnect(host, port, credentials).bytes;
  const Judge judge = credentials.empty() ? Judge(HTTPAnswer) : Judge(HTTPAnswerWithCredentials);
  co_return co_await Ask(stream, std::move(request), judge);
}

net::awaitable<Verdict> AskTLS(tcp::socket socket, const std::string& host, uint16_t port,
                               const upstream::Credentials& credentials) {
  auto tls = upstream::NewTLSClient(std::move(socket), host);
  auto [ec] = co_await tls->async_handshake(net::ssl::stream_base::client, use_nothrow);
  if (ec) co_return Verdict{false, "TLS: " + ec.message()};
  co_return co_await AskHTTP(*tls, host, port, credentials);
}

}  // namespace

net::awaitable<Verdict> CheckProxy(dial::Prober& prober, std::string host, uint16_t port,
                                   std::string type, Clock::duration limit,
                                   upstream::Credentials credentials) {
  const auto deadline = Clock::now() + limit;
  const std::optional<upstream::Kind> kind = upstream::KindOf(type);
  if (!kind) co_return Verdict{false, "Unknown proxy type"};
  if (!upstream::CredentialsError(*kind, credentials).empty()) {
    co_return Verdict{false, "Invalid credentials"};
  }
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
      ask = AskSOCKS5(socket, credentials);
      break;
    case upstream::Kind::kHTTP:
      ask = AskHTTP(socket, host, port, credentials);
      break;
    default:  // HTTPS
      ask = AskTLS(std::move(socket), host, port, credentials);
      break;
  }
  std::optional<Verdict> verdict = co_await WithDeadline(std::move(ask), deadline);
  error_code ignored;
  socket.close(ignored);
  if (verdict) co_return std::move(*verdict);
  co_return Verdict{false, timed_out};
}

}  // namespace veltrane::backend
