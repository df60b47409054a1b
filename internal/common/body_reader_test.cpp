#include "internal/common/body_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/common/request_parser.h"
#include "internal/common/test_util.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// A server socket and the client end it was accepted from, on loopback.
struct Pair {
  explicit Pair(net::io_context& ioc) : server(ioc), client(ioc) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket server, client;
};

// Reads one request's head, then its body into `out` under `limit`, as the servers do.
net::awaitable<BodyRead> HeadThenBody(tcp::socket& socket, size_t limit, std::string& out) {
  beast::flat_buffer buffer;
  RequestParser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_nothrow);
  EXPECT_FALSE(ec) << ec.message();
  co_return co_await ReadBody(socket, buffer, parser, limit, out);
}

TEST(ReadBody, FramingsAndLimits) {
  struct Case {
    const char* name;
    std::string request;
    bool close_after;  // the client ends its side after the request
    BodyRead result;
    std::string body;
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  const Case kCases[] = {
      {"length", head + "Content-Length: 5\r\n\r\nhello", false, BodyRead::kOk, "hello"},
      {"exactly the limit", head + "Content-Length: 8\r\n\r\n12345678", false, BodyRead::kOk,
       "12345678"},
      {"declared over the limit", head + "Content-Length: 9\r\n\r\n", false, BodyRead::kTooLarge,
       ""},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, BodyRead::kOk, "abcde"},
      {"chunked over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n", false,
       BodyRead::kTooLarge, ""},
      {"broken chunk", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, BodyRead::kBroken,
       ""},
      {"peer gone early", head + "Content-Length: 5\r\n\r\nhel", true, BodyRead::kBroken, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    Pair p(ioc);
    net::write(p.client, net::buffer(c.request));
    if (c.close_after) p.client.shutdown(tcp::socket::shutdown_send);
    std::string body;
    EXPECT_EQ(test::RunTask(ioc, HeadThenBody(p.server, 8, body)), c.result);
    if (c.result == BodyRead::kOk) {
      EXPECT_EQ(body, c.body);
    }
  }
}

// A client that declares a large body and sends a few bytes of it holds about those bytes, not
// what it declared.
TEST(ReadBody, GrowsWithTheBytesThatArriveNotWithTheDeclaredLength) {
  net::io_context ioc;
  Pair p(ioc);
  net::write(
      p.client,
      net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n") +
                  "abcde"));
  std::string body;
  // The rest comes after the reader has waited a while with the first five bytes; the timer looks
  // at what it holds meanwhile, on the reader's own thread.
  std::thread rest([&] {
    std::this_thread::sleep_for(300ms);
    net::write(p.client, net::buffer(std::string(60000 - 5, 'x')));
  });
  size_t capacity_while_waiting = 0;
  net::steady_timer peek(ioc);
  peek.expires_after(200ms);
  peek.async_wait([&](error_code) { capacity_while_waiting = body.capacity(); });
  const BodyRead result = test::RunTask(ioc, HeadThenBody(p.server, 64 * 1024, body));
  rest.join();
  EXPECT_EQ(result, BodyRead::kOk);
  EXPECT_EQ(body, "abcde" + std::string(60000 - 5, 'x'));
  EXPECT_GT(capacity_while_waiting, 0u);
  EXPECT_LT(capacity_while_waiting, 1024u);
}

}  // namespace
}  // namespace veltrane
