// Driving a connection handler with fuzz input: the input is the client's side of one connection
// over a loopback TCP pair. The first input byte sets how the client writes the rest: 0 in one
// write, n in writes of n bytes with the event loop turned between them, so handlers meet both
// coalesced and split messages. After the last byte the client shuts its sending side and reads
// until the handler closes. Run inside a network namespace holding only loopback: whatever a
// handler dials fails at once there.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/common/log.h"
#include "internal/common/net.h"

namespace veltrane::fuzz {

// One io_context for the whole run, never destroyed: a name lookup abandoned at a dial deadline
// completes into it later.
inline net::io_context& Context() {
  static auto* ioc = new net::io_context(1);
  return *ioc;
}

// The dial deadline the targets hand their handler. Nothing listens in the namespace, so a dial
// fails long before it; short, so that an input that does make a dial wait costs little.
inline constexpr auto kDialTimeout = std::chrono::seconds(1);

struct Outcome {
  std::string reply;               // every byte the handler wrote, in order
  std::vector<std::string> lines;  // every line it logged
};

// Whether the handler logged exactly `line`.
inline bool Logged(const Outcome& o, std::string_view line) {
  return std::find(o.lines.begin(), o.lines.end(), line) != o.lines.end();
}

// Whether the handler logged a line that begins with `prefix`.
inline bool LoggedPrefix(const Outcome& o, std::string_view prefix) {
  return std::any_of(o.lines.begin(), o.lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

using Server = std::function<net::awaitable<void>(tcp::socket, Logger)>;

namespace detail {

inline net::awaitable<void> Client(tcp::socket& socket, std::span<const uint8_t> bytes,
                                   size_t chunk, std::string& reply) {
  auto ex = co_await net::this_coro::executor;
  if (chunk == 0) chunk = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const size_t n = std::min(chunk, bytes.size() - at);
    auto [ec, written] =
        co_await net::async_write(socket, net::buffer(bytes.data() + at, n), use_nothrow);
    if (ec) break;  // the handler closed early: what it sent is still to be read
    co_await net::post(ex, net::use_awaitable);
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  for (;;) {
    char buf[4096];
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), use_nothrow);
    reply.append(buf, n);
    if (ec) break;
  }
}

}  // namespace detail

// Runs `serve` on the server end of a fresh loopback pair while the client sends `input` as
// described above; returns when both have finished and nothing else is pending. A handler that
// never closes hangs here, which libFuzzer reports as a timeout; an exception escaping it aborts.
inline Outcome Exchange(std::span<const uint8_t> input, const Server& serve) {
  net::io_context& ioc = Context();
  Outcome out;
  if (input.empty()) return out;
  const size_t chunk = input[0];
  input = input.subspan(1);

  // Connected on the loop, not with blocking calls: libFuzzer's timer signal interrupts those.
  tcp::socket client(ioc), server(ioc);
  {
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    error_code connected, accepted;
    client.async_connect(acceptor.local_endpoint(), [&](error_code ec) { connected = ec; });
    acceptor.async_accept(server, [&](error_code ec) { accepted = ec; });
    ioc.restart();
    ioc.run();
    Require(!connected && !accepted, "loopback pair", (connected ? connected : accepted).message());
  }  // closed at once: nothing the handler dials can reach it

  std::mutex mu;
  Logger log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    out.lines.emplace_back(line);
  };
  int running = 2;
  auto done = [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Require(false, "exception escaped a connection task", x.what());
      }
    }
    --running;
  };
  // One thread runs the loop, so the handler needs no strand of its own. The loop runs until no
  // work is left: a handler that leaves an operation pending after it has returned hangs here.
  net::co_spawn(ioc, serve(std::move(server), log), done);
  net::co_spawn(ioc, detail::Client(client, input, chunk, out.reply), done);
  ioc.restart();
  ioc.run();
  Require(running == 0, "event loop ran out of work with a task unfinished");
  return out;
}

}  // namespace veltrane::fuzz
