// Load client for the proxy port: throughput, tunnel set-up rate and idle tunnels through a proxy,
// and the same figures for direct loopback connections, so they can be compared.
//
//   loadclient [--proxy HOST:PORT] [--protocol direct|http|socks5|socks4] [--bytes N]
//              [--streams N] [--clients N] [--seconds S] [--dest PORT] [--dest-host NAME]
//              [--dest-address IPV4]
//       Prints one line of figures per measurement; --bytes 0 leaves out the throughput figures.
//       Set-ups are measured with 1 client, then with --clients N (default 64) unless N is 1.
//       With --dest-host the tunnels name the destination (NAME, which must resolve to
//       127.0.0.1) instead of giving its address, and the set-up figures are named setup_by_name_N.
//       With --dest-address the destination is at that address instead of 127.0.0.1.
//   loadclient --hold N [--proxy HOST:PORT] [--protocol P] [--dest PORT]
//       Opens N tunnels, each with one round trip through it, prints "<protocol> hold N ok K",
//       and holds them idle until SIGTERM or SIGINT.
//   loadclient --serve-only PORT
//       Runs only the destination server, on 127.0.0.1:PORT, until SIGTERM or SIGINT.
//   loadclient --get SIZE --dest PORT [--proxy HOST:PORT] [--protocol direct|http] [--clients N]
//              [--seconds S]
//       Plain HTTP GETs of SIZE-byte files from the HTTP origin on 127.0.0.1:PORT, through the
//       proxy as a plain HTTP proxy request (absolute URL), or straight to the origin: requests
//       per second with 1 client, then with N (default 64). Each client keeps its connection open
//       across requests, and opens a new one only when the other end closes it.
//   loadclient --serve-http PORT
//       Runs only an HTTP/1.1 origin on 127.0.0.1:PORT that keeps connections open and answers
//       GET /N with N bytes, until SIGTERM or SIGINT.
//   loadclient --serve-only PORT [--dest-address IPV4]
//       Runs only the destination server, on 127.0.0.1:PORT (or the address given), until
//       SIGTERM or SIGINT.
//
// Without --dest it runs its own destination server on 127.0.0.1 (an upload sink, a download
// source and one-line echoes). Every tunnel goes to 127.0.0.1 unless --dest-address names another
// address (which route mode sends through its node, where a loopback one is dialled directly;
// bench/run puts it on the far side of a veth pair, never off the machine). The client speaks each
// protocol as ordinary clients do: SOCKS5 greeting and request in two round trips, HTTP CONNECT
// with the reply head read by Beast's parser.

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kNothrow = net::as_tuple(net::use_awaitable);
// No single set-up or held tunnel may take longer than this; a proxy that stalls one counts as a
// failure instead of hanging the run.
constexpr auto kDeadline = std::chrono::seconds(10);

struct Options {
  std::string proxy_host = "127.0.0.1";
  uint16_t proxy_port = 1080;
  std::string protocol = "direct";
  uint64_t bytes = 1ull << 30;
  int streams = 16;
  int clients = 64;
  double seconds = 3;
  uint16_t dest = 0;        // destination port; 0: this process serves one
  int hold = 0;             // > 0: hold this many idle tunnels
  uint16_t serve_only = 0;  // > 0: only serve the destination on this port
  std::string dest_host;    // names the destination to the proxy by this name, not by address
  uint64_t get = 0;         // > 0: measure plain HTTP GETs of this many bytes instead
  uint16_t serve_http = 0;  // > 0: only serve the HTTP origin on this port
  net::ip::address_v4 dest_address = net::ip::address_v4::loopback();
};

// Destination server. Each connection starts with one command byte:
//   'U' + 8-byte length: reads that many bytes, answers one byte.
//   'D' + 8-byte length: sends that many bytes.
//   'E': reads a 4-byte request, answers 4 bytes, closes.
//   'P': reads a 4-byte request, answers 4 bytes, then waits for the client to close.
net::awaitable<void> ServeOne(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  char cmd;
  auto [ec, n] = co_await net::async_read(s, net::buffer(&cmd, 1), kNothrow);
  if (ec) co_return;
  if (cmd == 'E' || cmd == 'P') {
    char req[4];
    auto [e2, n2] = co_await net::async_read(s, net::buffer(req), kNothrow);
    if (e2) co_return;
    auto [e3, n3] = co_await net::async_write(s, net::buffer("pong", 4), kNothrow);
    if (e3 || cmd == 'E') co_return;
    co_await s.async_read_some(net::buffer(req, 1), kNothrow);
    co_return;
  }
  uint64_t len;
  auto [e3, n3] = co_await net::async_read(s, net::buffer(&len, 8), kNothrow);
  if (e3) co_return;
  std::vector<char> buf(256 * 1024);
  if (cmd == 'U') {
    while (len > 0) {
      auto [e, got] = co_await s.async_read_some(
          net::buffer(buf.data(), std::min<uint64_t>(len, buf.size())), kNothrow);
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

// HTTP origin: each connection is kept open across requests; GET /N gets N bytes.
net::awaitable<void> ServeHTTP(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, kNothrow);
    if (ec) co_return;
    const std::string_view target = req.target();
    const std::string name(target.substr(target.rfind('/') + 1));
    const uint64_t size = std::strtoull(name.c_str(), nullptr, 10);
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.body().assign(size, 'x');
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, res, kNothrow);
    if (wec || !req.keep_alive()) co_return;
  }
}

net::awaitable<void> Accept(tcp::acceptor& acceptor, bool http_origin) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kNothrow);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: back off instead of spinning.
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kNothrow);
      continue;
    }
    if (http_origin) {
      net::co_spawn(acceptor.get_executor(), ServeHTTP(std::move(s)), net::detached);
    } else {
      net::co_spawn(acceptor.get_executor(), ServeOne(std::move(s)), net::detached);
    }
  }
}

// Runs `op`, or throws if it has not finished within kDeadline (the operation is cancelled). A
// failure of `op` is passed on at once.
template <typename T>
net::awaitable<T> WithDeadline(net::awaitable<T> op) {
  std::exception_ptr error;
  auto caught = [&error](net::awaitable<T> op) -> net::awaitable<std::optional<T>> {
    try {
      co_return co_await std::move(op);
    } catch (...) {
      error = std::current_exception();
      co_return std::nullopt;
    }
  };
  net::steady_timer timer(co_await net::this_coro::executor, kDeadline);
  auto result = co_await (caught(std::move(op)) || timer.async_wait(net::use_awaitable));
  if (result.index() != 0) throw std::runtime_error("deadline passed");
  if (error) std::rethrow_exception(error);
  co_return std::move(*std::get<0>(result));
}

// Reads the reply head to a CONNECT; throws unless it is a 2xx.
net::awaitable<void> ReadConnectReply(tcp::socket& s) {
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 2xx to CONNECT has no body: the tunnel starts after the head
  co_await http::async_read_header(s, buf, parser, net::use_awaitable);
  if (parser.get().result_int() / 100 != 2) throw std::runtime_error("proxy refused the tunnel");
  // The destination only speaks when asked, so nothing may follow the head yet.
  if (buf.size() != 0) throw std::runtime_error("bytes after the CONNECT reply");
}

// Opens a tunnel (or a direct connection) to the destination; throws on failure.
net::awaitable<tcp::socket> Open(const Options& o, uint16_t dest_port) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket s(ex);
  const bool direct = o.protocol == "direct";
  tcp::endpoint ep(direct ? o.dest_address : net::ip::make_address(o.proxy_host),
                   direct ? dest_port : o.proxy_port);
  co_await s.async_connect(ep, net::use_awaitable);
  s.set_option(tcp::no_delay(true));
  if (direct) co_return s;
  const char p_hi = static_cast<char>(dest_port >> 8), p_lo = static_cast<char>(dest_port & 0xff);
  const std::string& name = o.dest_host;
  const auto ip = o.dest_address.to_bytes();
  const std::string address(reinterpret_cast<const char*>(ip.data()), ip.size());
  if (o.protocol == "http") {
    const std::string target =
        (name.empty() ? o.dest_address.to_string() : name) + ":" + std::to_string(dest_port);
    std::string hello = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    co_await net::async_write(s, net::buffer(hello), net::use_awaitable);
    co_await ReadConnectReply(s);
  } else if (o.protocol == "socks5") {
    // Greeting (no authentication), then the CONNECT request once the method is chosen.
    char method[2];
    co_await net::async_write(s, net::buffer("\x05\x01\x00", 3), net::use_awaitable);
    co_await net::async_read(s, net::buffer(method), net::use_awaitable);
    if (method[0] != 5 || method[1] != 0) throw std::runtime_error("proxy refused no-auth");
    std::string request = std::string{5, 1, 0, 1} + address;
    if (!name.empty()) request = std::string{5, 1, 0, 3, static_cast<char>(name.size())} + name;
    request += {p_hi, p_lo};
    char reply[10];  // an IPv4 bound address is what every proxy here answers with
    co_await net::async_write(s, net::buffer(request), net::use_awaitable);
    co_await net::async_read(s, net::buffer(reply), net::use_awaitable);
    if (reply[1] != 0 || reply[3] != 1) throw std::runtime_error("proxy refused the tunnel");
  } else if (o.protocol == "socks4") {
    std::string request = std::string{4, 1, p_hi, p_lo} + address + '\0';
    if (!name.empty()) request = std::string{4, 1, p_hi, p_lo, 0, 0, 0, 1, 0} + name + '\0';
    char reply[8];
    co_await net::async_write(s, net::buffer(request), net::use_awaitable);
    co_await net::async_read(s, net::buffer(reply), net::use_awaitable);
    if (reply[1] != 0x5a) throw std::runtime_error("proxy refused the tunnel");
  } else {
    throw std::runtime_error("unknown protocol " + o.protocol);
  }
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
    size_t got = co_await s.async_read_some(
        net::buffer(buf.data(), std::min<uint64_t>(left, buf.size())), net::use_awaitable);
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

// One held tunnel: open, one round trip; the destination then waits for the close.
net::awaitable<tcp::socket> OpenIdle(const Options& o, uint16_t port) {
  tcp::socket s = co_await Open(o, port);
  co_await net::async_write(s, net::buffer("Pping", 5), net::use_awaitable);
  char answer[4];
  co_await net::async_read(s, net::buffer(answer), net::use_awaitable);
  co_return s;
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

// A client's connection for plain GETs, and what it has read ahead.
struct GetConn {
  std::optional<tcp::socket> socket;
  boost::beast::flat_buffer buf;
};

// One GET of o.get bytes on `c`, opening its connection first when it has none; closes it when
// the answer says so. Throws on failure.
net::awaitable<double> GetOne(const Options& o, uint16_t port, GetConn& c) {
  auto start = Clock::now();
  const bool direct = o.protocol == "direct";
  if (!c.socket) {
    c.socket.emplace(co_await net::this_coro::executor);
    c.buf.clear();
    tcp::endpoint ep(net::ip::make_address(direct ? "127.0.0.1" : o.proxy_host),
                     direct ? port : o.proxy_port);
    co_await c.socket->async_connect(ep, net::use_awaitable);
    c.socket->set_option(tcp::no_delay(true));
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string request = "GET " + (direct ? "" : "http://" + host) + "/" +
                              std::to_string(o.get) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  co_await net::async_write(*c.socket, net::buffer(request), net::use_awaitable);
  http::response_parser<http::string_body> parser;
  parser.body_limit(o.get + 1);
  co_await http::async_read(*c.socket, c.buf, parser, net::use_awaitable);
  const auto& res = parser.get();
  if (res.result() != http::status::ok || res.body().size() != o.get) {
    throw std::runtime_error("unexpected answer " + std::to_string(res.result_int()));
  }
  if (!res.keep_alive()) c.socket.reset();
  co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Blocks until SIGTERM or SIGINT.
void WaitForSignal() {
  net::io_context ioc;
  net::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([](error_code, int) {});
  ioc.run();
}

int Hold(const Options& o, uint16_t port) {
  net::io_context ioc;
  std::vector<tcp::socket> held;
  held.reserve(o.hold);
  int next = 0, failed = 0;
  std::string first_error;
  const auto start = Clock::now();
  // A few opens at a time, as a busy client would, so no listen backlog overflows.
  auto worker = [&]() -> net::awaitable<void> {
    while (next < o.hold) {
      ++next;
      try {
        held.push_back(co_await WithDeadline(OpenIdle(o, port)));
      } catch (const std::exception& e) {
        if (failed++ == 0) first_error = e.what();
      }
    }
  };
  for (int w = 0; w < std::min(o.hold, 32); ++w) net::co_spawn(ioc, worker(), net::detached);
  // Opens that ignore their cancellation (a connect to a full backlog) must not hang the run.
  bool cut_short = false;
  net::steady_timer limit(ioc, std::chrono::seconds(240));
  limit.async_wait([&](error_code ec) { cut_short = !ec; });
  while (!cut_short && static_cast<int>(held.size()) + failed < o.hold) ioc.run_one();
  limit.cancel();
  std::printf("%s hold %d ok %zu in %.1f s\n", o.protocol.c_str(), o.hold, held.size(),
              std::chrono::duration<double>(Clock::now() - start).count());
  if (cut_short)
    std::printf("%s hold_cut_short %d opens still pending\n", o.protocol.c_str(),
                o.hold - static_cast<int>(held.size()) - failed);
  if (failed)
    std::printf("%s hold_errors %d first: %s\n", o.protocol.c_str(), failed, first_error.c_str());
  std::fflush(stdout);
  WaitForSignal();
  return failed || cut_short ? 1 : 0;
}

void Throughput(net::io_context& ioc, const Options& o, uint16_t port) {
  auto mbps = [](uint64_t bytes, double secs) { return bytes / secs / 1e6; };
  const char* proto = o.protocol.c_str();
  double t = RunAll(ioc, 1, [&](int) { return Upload(o, port, o.bytes); });
  std::printf("%s upload_1 %.1f MB/s\n", proto, mbps(o.bytes, t));
  t = RunAll(ioc, 1, [&](int) { return Download(o, port, o.bytes); });
  std::printf("%s download_1 %.1f MB/s\n", proto, mbps(o.bytes, t));
  const uint64_t each = o.bytes / o.streams;
  t = RunAll(ioc, o.streams, [&](int) { return Upload(o, port, each); });
  std::printf("%s upload_%d %.1f MB/s\n", proto, o.streams, mbps(each * o.streams, t));
  t = RunAll(ioc, o.streams, [&](int) { return Download(o, port, each); });
  std::printf("%s download_%d %.1f MB/s\n", proto, o.streams, mbps(each * o.streams, t));
  std::fflush(stdout);
}

int Measure(const Options& o, uint16_t port) {
  net::io_context ioc;
  const char* proto = o.protocol.c_str();
  if (o.bytes > 0 && o.get == 0) Throughput(ioc, o, port);

  int code = 0;
  std::vector<int> passes{1};
  if (o.clients != 1) passes.push_back(o.clients);
  for (int clients : passes) {
    // Each client runs set-ups back to back until the time is up. A failed set-up is counted
    // and the client goes on.
    std::vector<double> latencies;
    int failures = 0;
    const auto until = Clock::now() + std::chrono::duration<double>(o.seconds);
    auto loop = [&]() -> net::awaitable<void> {
      GetConn conn;
      while (Clock::now() < until) {
        try {
          // Named first: GCC 12 miscompiles a conditional of coroutine calls inside co_await.
          net::awaitable<double> one = o.get > 0 ? GetOne(o, port, conn) : Exchange(o, port);
          latencies.push_back(co_await WithDeadline(std::move(one)));
        } catch (const std::exception&) {
          ++failures;
          conn.socket.reset();
        }
      }
    };
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c) net::co_spawn(ioc, loop(), net::detached);
    ioc.restart();
    ioc.run();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
      return latencies.empty() ? 0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
    };
    const char* figure = o.get > 0 ? "get_" : o.dest_host.empty() ? "setup_" : "setup_by_name_";
    std::printf("%s %s%d %.0f /s p50 %.0f us p99 %.0f us errors %d\n", proto, figure, clients,
                latencies.size() / secs, pct(0.5), pct(0.99), failures);
    std::fflush(stdout);
    if (failures) code = 1;
  }
  return code;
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
    } else if (k == "--dest") {
      o.dest = static_cast<uint16_t>(std::stoi(v));
    } else if (k == "--hold") {
      o.hold = std::stoi(v);
    } else if (k == "--dest-host") {
      o.dest_host = v;
    } else if (k == "--dest-address") {
      o.dest_address = net::ip::make_address_v4(v);
    } else if (k == "--serve-only") {
      o.serve_only = static_cast<uint16_t>(std::stoi(v));
    } else if (k == "--get") {
      o.get = std::stoull(v);
    } else if (k == "--serve-http") {
      o.serve_only = o.serve_http = static_cast<uint16_t>(std::stoi(v));
    } else {
      std::fprintf(stderr, "loadclient: unknown option %s\n", k.c_str());
      return 2;
    }
  }

  // The destination server, unless another process serves it, runs on a thread of its own.
  std::optional<net::io_context> server_ioc;
  std::optional<tcp::acceptor> acceptor;
  std::thread server;
  uint16_t port = o.dest;
  if (port == 0) {
    server_ioc.emplace();
    acceptor.emplace(*server_ioc, tcp::endpoint(o.dest_address, o.serve_only));
    acceptor->listen(4096);
    port = acceptor->local_endpoint().port();
    net::co_spawn(*server_ioc, Accept(*acceptor, o.serve_http != 0), net::detached);
    server = std::thread([&] { server_ioc->run(); });
  }

  int code = 0;
  try {
    if (o.serve_only) {
      WaitForSignal();
    } else if (o.hold > 0) {
      code = Hold(o, port);
    } else {
      code = Measure(o, port);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loadclient: %s\n", e.what());
    code = 1;
  }
  if (server.joinable()) {
    server_ioc->stop();
    server.join();
  }
  return code;
}
