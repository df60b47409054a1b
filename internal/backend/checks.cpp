#include "internal/backend/checks.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <variant>

#include "internal/dial/dial.h"
#include "internal/dial/socket.h"

namespace veltrane::backend {
namespace {

using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr size_t kStatusLineBytes = 12;  // "HTTP/1.1 200"

// Sends `request` on `stream` and reads the reply until `judge` decides.
template <class Stream, class Judge>
net::awaitable<Verdict> Ask(Stream& stream, std::string request, Judge judge) {
  auto [wec, wn] = co_await net::async_write(stream, net::buffer(request), use_nothrow);
  if (wec) co_return Verdict{false, "send: " + wec.message()};
  std::string reply;
  std::array<char, 64> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(buf), use_nothrow);
    reply.append(buf.data(), n);
    std::string why;
    switch (judge(reply, &why)) {
      case Reading::kYes:
        co_return Verdict{true, ""};
      case Reading::kNo:
        co_return Verdict{false, why};
      case Reading::kNeedMore:
        break;
    }
    if (ec) {
      co_return Verdict{
          false, ec == net::error::eof ? "Closed without an answer" : "receive: " + ec.message()};
    }
  }
}

net::awaitable<Verdict> AskTLS(tcp::socket& socket, const std::string& host, uint16_t port) {
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(net::ssl::verify_peer);
  net::ssl::stream<tcp::socket&> tls(socket, ctx);
  error_code ec;
  net::ip::make_address(host, ec);
  // Names are sent for the server to pick its certificate; an address literal is not a name.
  if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    co_return Verdict{false, "TLS: cannot name the server"};
  }
  tls.set_verify_callback(net::ssl::host_name_verification(host));
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, use_nothrow);
  if (hec) co_return Verdict{false, "TLS: " + hec.message()};
  co_return co_await Ask(tls, ConnectRequest(host, port), StatusLine);
}

}  // namespace

std::string_view SOCKS5Greeting() { return std::string_view("\x05\x01\x00", 3); }

Reading SOCKS5Choice(std::string_view reply, std::string* why) {
  if (!reply.empty() && reply[0] != 0x05) {
    *why = "Not a SOCKS5 server";
    return Reading::kNo;
  }
  if (reply.size() < 2) return Reading::kNeedMore;
  if (reply[1] == 0x00) return Reading::kYes;
  *why = static_cast<uint8_t>(reply[1]) == 0xff ? "SOCKS5 server wants authentication"
                                                : "Not a SOCKS5 server";
  return Reading::kNo;
}

std::string ConnectRequest(std::string_view host, uint16_t port) {
  const std::string target = dial::JoinHostPort(std::string(host), std::to_string(port));
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

Reading StatusLine(std::string_view reply, std::string* why) {
  // "HTTP/1." digit SP digit digit digit, compared as far as it has come.
  constexpr std::string_view kShape = "HTTP/1.d ddd";
  const size_t n = std::min(reply.size(), kStatusLineBytes);
  for (size_t i = 0; i < n; ++i) {
    const bool ok = kShape[i] == 'd' ? (reply[i] >= '0' && reply[i] <= '9') : reply[i] == kShape[i];
    if (!ok) {
      *why = "Not an HTTP proxy";
      return Reading::kNo;
    }
  }
  return n == kStatusLineBytes ? Reading::kYes : Reading::kNeedMore;
}

net::awaitable<Verdict> CheckProxy(std::string host, uint16_t port, std::string type,
                                   Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string timed_out =
      "No answer within " +
      (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  dial::DialResult dialled =
      co_await dial::Dial(dial::JoinHostPort(host, std::to_string(port)), limit);
  if (!dialled.ok()) co_return Verdict{false, dialled.timed_out ? timed_out : dialled.error};
  tcp::socket& socket = dialled.socket;
  if (type == "SOCKS4") co_return Verdict{true, ""};

  net::steady_timer timer(socket.get_executor(), deadline);
  std::variant<Verdict, std::tuple<error_code>> outcome;
  if (type == "SOCKS5") {
    outcome = co_await (Ask(socket, std::string(SOCKS5Greeting()), SOCKS5Choice) ||
                        timer.async_wait(use_nothrow));
  } else if (type == "HTTP") {
    outcome = co_await (Ask(socket, ConnectRequest(host, port), StatusLine) ||
                        timer.async_wait(use_nothrow));
  } else if (type == "HTTPS") {
    outcome = co_await (AskTLS(socket, host, port) || timer.async_wait(use_nothrow));
  } else {
    co_return Verdict{false, "Unknown proxy type"};
  }
  error_code ignored;
  socket.close(ignored);
  if (auto* v = std::get_if<Verdict>(&outcome)) co_return std::move(*v);
  co_return Verdict{false, timed_out};
}

}  // namespace veltrane::backend
