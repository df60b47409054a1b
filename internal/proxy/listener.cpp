#include "internal/proxy/listener.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "internal/common/accept_backoff.h"
#include "internal/common/errno_text.h"
#include "internal/common/hex.h"
#include "internal/common/listen.h"
#include "internal/dial/socket.h"
#include "internal/proxy/api.h"
#include "internal/proxy/forward.h"
#include "internal/proxy/http.h"
#include "internal/proxy/socks4.h"
#include "internal/proxy/socks5.h"

namespace veltrane::proxy {
namespace {

// Serves one connection. `live`, when given, counts the connection among its loop's while it lasts.
net::awaitable<void> Dispatch(bufferedConn conn, std::shared_ptr<const Context> ctx,
                              std::atomic<int>* live = nullptr) {
  struct Leaving {
    std::atomic<int>* live;
    ~Leaving() {
      if (live) live->fetch_sub(1, std::memory_order_relaxed);
    }
  } leaving{live};
  if (co_await conn.Peek()) {
    conn.Close();
    co_return;
  }
  const uint8_t first = conn.PeekedByte();
  switch (first) {
    case 0x04:
      co_await HandleSOCKS4(std::move(conn), *ctx);
      co_return;
    case 0x05:
      co_await HandleSOCKS5(std::move(conn), *ctx);
      co_return;
    case 0x43:  // 'C'
      co_await HandleHTTP(std::move(conn), *ctx);
      co_return;
    case 0x47:  // 'G'
    case 0x4f:  // 'O'
    case 0x50:  // 'P'
      if (ctx->forward_http) {
        co_await HandleHTTPForward(std::move(conn), *ctx);
      } else {
        co_await ServeAPIRequest(std::move(conn), *ctx);
      }
      co_return;
    case 0x44:  // 'D'
    case 0x48:  // 'H'
    case 0x54:  // 'T'
      if (!ctx->forward_http) break;
      co_await HandleHTTPForward(std::move(conn), *ctx);
      co_return;
    default:
      break;
  }
  if (ctx->log) ctx->log("[PROXY] Unknown protocol starting with byte: 0x" + HexByte(first));
  conn.Close();
}

// The loops that connections are dealt to, with the number of connections each is serving.
class Loops {
 public:
  explicit Loops(const std::vector<net::io_context*>& loops)
      : loops_(loops), live_(std::make_unique<std::atomic<int>[]>(loops.size())) {
    // Every loop's poller is set up now (a timer needs it), so the descriptors it holds exist
    // from the start instead of appearing when the loop is first given a connection.
    for (net::io_context* loop : loops_) net::steady_timer warm_up(*loop);
  }

  // The loop for the next connection: the first (the accepting one) while it serves at most
  // kKeepFirst more connections than the least busy of the others, so that at light load a
  // connection's every step runs on the thread that accepted it and no other thread is woken;
  // otherwise the least busy one.
  size_t Pick() const {
    size_t least = 0;
    for (size_t i = 1; i < loops_.size(); ++i) {
      if (live_[i].load(std::memory_order_relaxed) < live_[least].load(std::memory_order_relaxed)) {
        least = i;
      }
    }
    const int first = live_[0].load(std::memory_order_relaxed);
    return first <= live_[least].load(std::memory_order_relaxed) + kKeepFirst ? 0 : least;
  }
  net::io_context& At(size_t i) const { return *loops_[i]; }
  std::atomic<int>& Live(size_t i) const { return live_[i]; }

 private:
  static constexpr int kKeepFirst = 4;
  std::vector<net::io_context*> loops_;
  std::unique_ptr<std::atomic<int>[]> live_;
};

// Accepts connections from `acceptor` until the process ends. With `loops`, each connection is
// given to the loop Loops::Pick names and stays there for its whole life; without, each is
// served on a strand of its own on the acceptor's executor. The accept hands over the peer's
// address, so the connection needs no getpeername(2).
net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, const std::string& listen_address,
                                const std::shared_ptr<const Context>& ctx, const Loops* loops) {
  const Logger& log = ctx->log;
  auto ex = co_await net::this_coro::executor;
  // When descriptors or memory run out, retrying at once would spin a core and flood the log, so
  // those errors back off (50 ms, doubling to 1 s while they last). Others retry at once.
  AcceptBackoff backoff(ex, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  tcp::endpoint remote;
  for (;;) {
    // The socket is registered with its loop's poller as the accept completes.
    const size_t target = loops ? loops->Pick() : 0;
    net::any_io_executor conn_ex = loops ? net::any_io_executor(loops->At(target).get_executor())
                                         : net::any_io_executor(net::make_strand(ex));
    auto [aec, socket] = co_await acceptor.async_accept(conn_ex, remote, use_nothrow);
    if (aec) {
      if (log)
        log("[PROXY] Accept error: accept tcp " + listen_address + ": accept4: " + ErrnoText(aec));
      const int v = aec.value();
      if (aec.category() == boost::system::system_category() &&
          (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM)) {
        co_await backoff.Wait();
      }
      continue;
    }
    backoff.Reset();
    error_code ignored;
    socket.native_non_blocking(true, ignored);  // the TCP options come from the listener
    bufferedConn conn(std::move(socket), remote);
    std::atomic<int>* live = loops ? &loops->Live(target) : nullptr;
    if (live) live->fetch_add(1, std::memory_order_relaxed);
    net::co_spawn(conn_ex, Dispatch(std::move(conn), ctx, live), net::detached);
  }
}

}  // namespace

net::awaitable<void> multiplex(tcp::socket socket, std::shared_ptr<const Context> ctx) {
  co_await Dispatch(bufferedConn(std::move(socket)), std::move(ctx));
}

net::awaitable<std::string> Serve(std::string listen_address, std::shared_ptr<const Context> ctx,
                                  std::vector<net::io_context*> loops) {
  const Logger& log = ctx->log;
  auto ex = co_await net::this_coro::executor;
  const std::string prefix = "listen tcp " + listen_address + ": ";
  dial::HostPort hp = dial::SplitHostPort(listen_address);
  if (!hp.error.empty()) co_return prefix + hp.error;
  error_code ec;
  auto address = hp.host.empty() ? net::ip::address(net::ip::address_v4::any())
                                 : net::ip::make_address(hp.host, ec);
  if (ec) co_return prefix + "lookup " + hp.host + ": no such host";
  unsigned port = 0;
  try {
    port = static_cast<unsigned>(std::stoul(hp.port));
  } catch (...) {
    port = 65536;
  }
  if (port > 65535) co_return prefix + "address " + hp.port + ": invalid port";

  tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
  tcp::acceptor acceptor(ex);
  if (std::string failed = OpenListener(acceptor, endpoint, prefix); !failed.empty()) {
    co_return failed;
  }
  dial::TuneListener(acceptor);
  if (log) log("[PROXY] Multiplexed Listener active on " + listen_address);

  if (loops.empty()) {
    co_await AcceptLoop(acceptor, listen_address, ctx, nullptr);
  } else {
    const Loops dealt(loops);
    co_await AcceptLoop(acceptor, listen_address, ctx, &dealt);
  }
  co_return std::string();  // not reached: the loop never ends
}

}  // namespace veltrane::proxy
