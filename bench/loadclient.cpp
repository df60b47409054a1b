// Load client for the proxy port: throughput and tunnel set-up rate through a proxy, and the same
// figures for direct loopback connections, measured in one run so they can be compared.
//
//   loadclient [--proxy HOST:PORT] [--protocol direct|http|socks5|socks4] [--bytes N]
//              [--streams N] [--clients N] [--seconds S]
//
// It runs its own destination server on 127.0.0.1 (an upload sink, a download source and a
// one-line echo) and prints one line of figures per measurement.

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kNothrow = net::as_tuple(net::use_awaitable);

struct Options {
  std::string proxy_host = "127.0.0.1";
  uint16_t proxy_port = 1080;
  std::string protocol = "direct";
  uint64_t bytes = 1ull << 30;
  int streams = 16;
  int clients = 64;
  double seconds = 3;
};

// Destination server. Each connection starts with one command byte:
//   'U' + 8-byte length: reads that many bytes, answers one byte.
//   'D' + 8-byte length: sends that many bytes.
//   'E': reads a 4-byte request, answers 4 bytes, closes.
net::awaitable<void> ServeOne(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  char cmd;
  auto [ec, n] = co_await net::async_read(s, net::buffer(&cmd, 1), kNothrow);
  if (ec) co_return;
  if (cmd == 'E') {
    char req[4];
    auto [e2, n2] = co_await net::async_read(s, net::buffer(req), kNothrow);
    if (!e2) co_await net::async_write(s, net::buffer("pong", 4), kNothrow);
    co_return;
  }
  uint64_t len;
  auto [e3, n3] = co_await net::async_read(s, net::buffer(&len, 8), kNothrow);
  if (e3) co_return;
  std::vector<char> buf(256 * 1024);
  if (cmd == 'U') {
    while (len > 0) {
      auto [e, got] = co_await s.async_read_some(net::buffer(buf.data(), std::min<uint64_t>(len, buf.size())), kNothrow);
      if (e) co_return;
      len -= got;
    }
    co_await net::async_write(s, net::buffer("k", 1), kNothrow);
  } else {
    while (len > 0) {
      size_t chunk = std::min<uint64_t>(len, buf.size());
      auto [e, put] = co_await net::async_write(s, net::buffer(buf.data(), chunk), kNothrow);
      if (e) co_return;
      len -= put;
    }
    // Wait for the client to close so nothing is cut short.
    co_await s.async_read_some(net::buffer(buf.data(), 1), kNothrow);
  }
}

net::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kNothrow);
    if (ec) continue;
    net::co_spawn(acceptor.get_executor(), ServeOne(std::move(s)), net::detached);
  }
}

// Opens a tunnel (or a direct connection) to the destination; throws on failure.
net::awaitable<tcp::socket> Open(const Options& o, uint16_t dest_port) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  const bool direct = o.protocol == "direct";
  tcp::endpoint ep(net::ip::make_address(direct ? "127.0.0.1" : o.proxy_host),
                   direct ? dest_port : o.proxy_port);
  co_await s.async_connect(ep, net::use_awaitable);
  s.set_option(tcp::no_delay(true));
  if (direct) co_return s;
  std::string hello;
  size_t reply = 0;
  const uint8_t p_hi = dest_port >> 8, p_lo = dest_port & 0xff;
  if (o.protocol == "http") {
    hello = "CONNECT 127.0.0.1:" + std::to_string(dest_port) + " HTTP/1.1\r\n\r\n";
    reply = 39;
  } else if (o.protocol == "socks5") {
    // Greeting and request in one write; the replies come back to back.
    hello = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
            std::string{static_cast<char>(p_hi), static_cast<char>(p_lo)};
    reply = 2 + 10;
  } else if (o.protocol == "socks4") {
    hello = std::string("\x04\x01", 2) + std::string{static_cast<char>(p_hi), static_cast<char>(p_lo)} +
            std::string("\x7f\x00\x00\x01\x00", 5);
    reply = 8;
  } else {
    throw std::runtime_error("unknown protocol " + o.protocol);
  }
  co_await net::async_write(s, net::buffer(hello), net::use_awaitable);
  std::string got(reply, '\0');
  co_await net::async_read(s, net::buffer(got), net::use_awaitable);
  bool ok = o.protocol == "http"     ? got.starts_with("HTTP/1.1 200")
            : o.protocol == "socks5" ? got[1] == 0 && got[3] == 0
                                     : got[1] == 0x5a;
  if (!ok) throw std::runtime_error("proxy refused the tunnel");
  co_return s;
}

net::awaitable<void> Upload(const Options& o, uint16_t port, uint64_t bytes) {
  tcp::socket s = co_await Open(o, port);
  char head[9] = {'U'};
  std::memcpy(head + 1, &bytes, 8);
  co_await net::async_write(s, net::buffer(head), net::use_awaitable);
  std::vector<char> buf(256 * 1024, 'x');
  for (uint64_t left = bytes; left > 0;) {
    size_t chunk = std::min<uint64_t>(left, buf.size());
    co_await net::async_write(s, net::buffer(buf.data(), chunk), net::use_awaitable);
    left -= chunk;
  }
  char ack;
  co_await net::async_read(s, net::buffer(&ack, 1), net::use_awaitable);
}

net::awaitable<void> Download(const Options& o, uint16_t port, uint64_t bytes) {
  tcp::socket s = co_await Open(o, port);
  char head[9] = {'D'};
  std::memcpy(head + 1, &bytes, 8);
  co_await net::async_write(s, net::buffer(head), net::use_awaitable);
  std::vector<char> buf(256 * 1024);
  for (uint64_t left = bytes; left > 0;) {
    size_t got = co_await s.async_read_some(net::buffer(buf.data(), std::min<uint64_t>(left, buf.size())), net::use_awaitable);
    left -= got;
  }
}

// One set-up: open, one request, one answer, close. Returns the latency.
net::awaitable<double> Exchange(const Options& o, uint16_t port) {
  auto start = Clock::now();
  tcp::socket s = co_await Open(o, port);
  co_await net::async_write(s, net::buffer("Eping", 5), net::use_awaitable);
  char answer[4];
  co_await net::async_read(s, net::buffer(answer), net::use_awaitable);
  co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

template <typename F>
double RunAll(net::io_context& ioc, int count, F make) {
  std::atomic<int> left = count;
  std::atomic<bool> failed = false;
  auto start = Clock::now();
  ioc.restart();  // a context that ran out of work stays stopped until restarted
  for (int i = 0; i < count; ++i) {
    net::co_spawn(ioc, make(i), [&](std::exception_ptr e) {
      if (e) failed = true;
      --left;
    });
  }
  while (left > 0) ioc.run_one();
  if (failed) throw std::runtime_error("a transfer failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--proxy") {
      auto colon = v.rfind(':');
      o.proxy_host = v.substr(0, colon);
      o.proxy_port = static_cast<uint16_t>(std::stoi(v.substr(colon + 1)));
    } else if (k == "--protocol") {
      o.protocol = v;
    } else if (k == "--bytes") {
      o.bytes = std::stoull(v);
    } else if (k == "--streams") {
      o.streams = std::stoi(v);
    } else if (k == "--clients") {
      o.clients = std::stoi(v);
    } else if (k == "--seconds") {
      o.seconds = std::stod(v);
    }
  }

  // The destination server runs on a thread of its own.
  net::io_context server_ioc;
  tcp::acceptor acceptor(server_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  const uint16_t port = acceptor.local_endpoint().port();
  net::co_spawn(server_ioc, Accept(acceptor), net::detached);
  std::thread server([&] { server_ioc.run(); });

  net::io_context ioc;
  auto mbps = [](uint64_t bytes, double secs) { return bytes / secs / 1e6; };
  try {
    double t = RunAll(ioc, 1, [&](int) { return Upload(o, port, o.bytes); });
    std::printf("%s upload_1 %.1f MB/s\n", o.protocol.c_str(), mbps(o.bytes, t));
    t = RunAll(ioc, 1, [&](int) { return Download(o, port, o.bytes); });
    std::printf("%s download_1 %.1f MB/s\n", o.protocol.c_str(), mbps(o.bytes, t));
    const uint64_t each = o.bytes / o.streams;
    t = RunAll(ioc, o.streams, [&](int) { return Upload(o, port, each); });
    std::printf("%s upload_%d %.1f MB/s\n", o.protocol.c_str(), o.streams, mbps(each * o.streams, t));
    t = RunAll(ioc, o.streams, [&](int) { return Download(o, port, each); });
    std::printf("%s download_%d %.1f MB/s\n", o.protocol.c_str(), o.streams, mbps(each * o.streams, t));

    for (int clients : {1, o.clients}) {
      // Each client runs set-ups back to back until the time is up.
      std::vector<double> latencies;
      std::atomic<bool> failed = false;
      const auto until = Clock::now() + std::chrono::duration<double>(o.seconds);
      auto loop = [&]() -> net::awaitable<void> {
        while (Clock::now() < until) latencies.push_back(co_await Exchange(o, port));
      };
      auto start = Clock::now();
      for (int c = 0; c < clients; ++c) {
        net::co_spawn(ioc, loop(), [&](std::exception_ptr e) { if (e) failed = true; });
      }
      ioc.restart();
      ioc.run();
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (failed) throw std::runtime_error("a set-up failed");
      std::sort(latencies.begin(), latencies.end());
      auto pct = [&](double p) { return latencies.empty() ? 0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
      std::printf("%s setup_%d %.0f /s p50 %.0f us p99 %.0f us\n", o.protocol.c_str(), clients,
                  latencies.size() / secs, pct(0.5), pct(0.99));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loadclient: %s\n", e.what());
    server_ioc.stop();
    server.join();
    return 1;
  }
  server_ioc.stop();
  server.join();
  return 0;
}
