#include "internal/webui/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/common/accept_backoff.h"
#include "internal/common/deadline.h"
#include "internal/common/errno_text.h"
#include "internal/common/listen.h"
#include "internal/common/request_parser.h"
#include "internal/webui/api.h"
#include "internal/webui/local_assets.h"

namespace veltrane::webui {
namespace {

// Request heads larger than this get 431 and the connection closes. It is also the most a
// connection's read buffer holds, so a chunk header or trailer that never ends (a flood of chunk
// extensions, say) closes the connection there instead of growing the buffer without bound.
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// A request body left unread after the answer is read and dropped up to this size; a larger one
// closes the connection instead.
constexpr size_t kMaxDropBytes = 256 * 1024;
// How long a closing connection keeps reading (and dropping) what the client still sends, so
// that the kernel does not reset the connection under the last answer.
constexpr auto kLinger = std::chrono::milliseconds(500);

// The answers sent when a request head cannot be read; the connection closes after them.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kMalformed =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";

net::awaitable<void> Drain(tcp::socket& socket) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), use_nothrow);
    if (ec) co_return;
  }
}

// Ends a connection: no more sending, then a short wait for the client's end while dropping
// what it still sends, then close.
net::awaitable<void> Linger(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  net::awaitable<void> drain = Drain(socket);  // named first (GCC 12: see internal/common/net.h)
  co_await WithDeadline(std::move(drain), std::chrono::steady_clock::now() + kLinger);
  socket.close(ignored);
}

bool ExpectsContinue(const http::request_header<>& req) {
  return beast::iequals(req[http::field::expect], "100-continue");
}

// Reads and drops the rest of a body nobody asked for; false when it is broken or longer than
// kMaxDropBytes. A coroutine of its own, so that its buffer exists only while it runs, not for the
// life of every connection.
net::awaitable<bool> DropBody(tcp::socket& socket, beast::flat_buffer& buffer,
                              RequestParser<http::buffer_body>& parser) {
  std::array<char, 16 * 1024> scratch;
  size_t dropped = 0;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_nothrow);
    if (ec == http::error::need_buffer) ec = {};
    dropped += scratch.size() - parser.get().body().size;
    if (ec || dropped > kMaxDropBytes) co_return false;
  }
  co_return true;
}

}  // namespace

net::awaitable<void> ServeConn(tcp::socket socket, std::shared_ptr<const FileTree> root,
                               std::shared_ptr<API> api) {
  beast::flat_buffer buffer(kMaxHeaderBytes);
  for (;;) {
    // With the backend a request is bounded from its first byte until it has been read; the
    // wait for that byte is idle time, as long as the client likes.
    std::unique_ptr<RequestWindow> window;
    if (api) {
      if (buffer.size() == 0) {
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
        if (wec) break;
      }
      window = api->Windows().Open(socket);
    }
    RequestParser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_nothrow);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await net::async_write(socket, net::buffer(kHeadTooLarge), use_nothrow);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await net::async_write(socket, net::buffer(kMalformed), use_nothrow);
      }
      break;
    }
    const auto& req = parser.get();
    if (window && parser.is_done()) window->End();
    auto answer = std::make_unique<Answer>();
    if (api && API::Claims(req)) {
      co_await api->Serve(socket, buffer, parser, *root, *answer, window.get());
    } else {
      ServeHTTP(*root, req, *answer);
    }
    if (answer->written) break;
    bool close = answer->close || !req.keep_alive();
    if (!close && !parser.is_done()) {
      // The body was not asked for: drop it, unless it is large or the client is still waiting
      // for leave to send it.
      if (ExpectsContinue(req)) {
        close = true;
      } else {
        close = !co_await DropBody(socket, buffer, parser);
      }
    }
    if (window) window->End();
    answer->res.keep_alive(!close);
    auto [wec, wn] = co_await http::async_write(socket, answer->res, use_nothrow);
    if (wec || close) break;
  }
  co_await Linger(socket);
}

net::awaitable<std::string> ServeListener(tcp::acceptor& acceptor, FileTree root,
                                          std::shared_ptr<API> api) {
  auto ex = co_await net::this_coro::executor;
  auto tree = std::make_shared<const FileTree>(std::move(root));
  // Accept failures (out of descriptors, say) are retried after a pause: 5 ms, doubling up to
  // 1 s while they last. A closed acceptor ends the server.
  AcceptBackoff backoff(ex, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  for (;;) {
    net::any_io_executor strand = net::make_strand(ex);
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_nothrow);
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
          !acceptor.is_open()) {
        co_return "accept: " + ErrnoText(ec);
      }
      co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    net::co_spawn(strand, ServeConn(std::move(socket), tree, api), net::detached);
  }
}

net::awaitable<std::string> Serve(int port, Logger logger, std::shared_ptr<API> api) {
  std::string error;
  std::optional<FileTree> root = files_static().Sub("static", &error);
  if (!root) co_return "embedded fs: " + error;
  if (api) {
    std::optional<FileTree> assets = files_assets().Sub("assets", &error);
    if (assets) root = WithLocalAssets(*root, *assets, &error);
    if (!assets || !root) co_return "embedded fs: " + error;
  }

  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (logger) logger("[WEBUI] Dashboard live at http://" + address);
  if (port < 0 || port > 65535) {
    co_return "listen tcp: address " + std::to_string(port) + ": invalid port";
  }

  const std::string prefix = "listen tcp " + address + ": ";
  auto ex = co_await net::this_coro::executor;
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  tcp::acceptor acceptor(ex);
  if (std::string failed = OpenListener(acceptor, endpoint, prefix); !failed.empty()) {
    co_return failed;
  }
  co_return co_await ServeListener(acceptor, std::move(*root), std::move(api));
}

}  // namespace veltrane::webui
