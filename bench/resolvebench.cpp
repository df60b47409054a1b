// Name lookups set side by side: the engine's own (Dial: the lookup pool, with identical names in
// flight sharing one lookup), glibc's getaddrinfo_a, and c-ares driven by an Asio event loop. Each
// lookup is followed by the engine's ConnectFirst to the first address's port 9, where nothing
// listens, as a dial by name would be; "literal" dials 127.0.0.1:9 without a lookup, the part of
// every figure that is not the lookup.
//
//   resolvebench --serve-dns
//       A name server on 127.0.0.1:53 that answers A queries with 127.0.0.1 and AAAA queries with
//       no address, and never answers names that begin with "slow". Runs until SIGTERM.
//   resolvebench --way literal|pool|gai|ares --case hosts|dns [--count N]
//       N dials one at a time (hosts: "localhost"; dns: a new name of the name server each time),
//       after a few to warm up. Prints "<way> <case> n N wall_med_us .. wall_p90_us .. cpu_us ..":
//       the median and 90th percentile wall time of one, and the process's user+system CPU time
//       per dial over the whole run; then the CPU time over the wall time of the run (cpu_share)
//       and the process's threads at its end.
//   resolvebench --way pool|gai|ares --case slow [--slow N] [--count N]
//       Starts N lookups (default 1,000) of names the server never answers, waits a second, then
//       dials N (default 20) names it answers, one at a time, each with the engine's 5 s deadline.
//       Prints the CPU time the slow lookups took to start, the process's threads and resident
//       memory with them in flight, and the fast dials' median and largest wall time; a fast dial
//       that was not answered within its deadline ends the case ("answered 0").
//
// Lookups must stay on loopback: run it inside a network namespace whose resolver points at
// 127.0.0.1 (bench/resolve does). Exits with _exit once its line is printed: slow lookups still
// in flight are not waited for.

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/net.h"
#include "internal/dial/dial.h"
#include "tests/integration/dns_stub.h"

using namespace veltrane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kRefusedPort = 9;
constexpr auto kDeadline = std::chrono::seconds(5);  // the engine's dial deadline

// Name server -----------------------------------------------------------------------------------

int ServeDns() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A thousand slow lookups arrive at once; a fast query must not be dropped behind them.
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("resolvebench: bind 127.0.0.1:53");
    return 1;
  }
  for (;;) {
    unsigned char q[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::optional<std::string> reply =
        veltrane::testing::StubAnswer(q, static_cast<size_t>(n));
    if (!reply) continue;
    ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

// Ways of looking up -----------------------------------------------------------------------------

// A lookup's outcome: the addresses, or why there are none.
struct Found {
  std::vector<net::ip::address> addresses;
  std::string error;
  bool timed_out = false;
};

// What Dial does once it has the addresses.
net::awaitable<dial::DialResult> ConnectTo(const Found& found, Clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  if (found.timed_out) co_return dial::DialResult{tcp::socket(ex), "lookup: i/o timeout", true};
  if (!found.error.empty()) co_return dial::DialResult{tcp::socket(ex), "lookup: " + found.error};
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : dial::InterleaveFamilies(found.addresses)) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      endpoints.emplace_back(net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()), kRefusedPort);
    } else {
      endpoints.emplace_back(a, kRefusedPort);
    }
  }
  co_return co_await dial::ConnectFirst(endpoints, deadline);
}

std::vector<net::ip::address> Addresses(const addrinfo* list) {
  std::vector<net::ip::address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      net::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      out.push_back(net::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      net::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      out.push_back(net::ip::address_v6(b));
    }
  }
  return out;
}

// Benchmark-only: glibc's getaddrinfo_a on the io_context. Each request signals its completion
// with a real-time signal carrying the request; the signal is blocked in every thread and read
// from a signalfd that the io_context watches. Single-threaded io_context only.
class BenchGaiResolver {
 public:
  static int Signal() { return SIGRTMIN + 2; }

  explicit BenchGaiResolver(net::io_context& io) : events_(io) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, Signal());
    events_.assign(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    net::co_spawn(io, ReadEvents(), net::detached);
  }

  net::awaitable<Found> Resolve(const std::string& host, Clock::time_point deadline) {
    auto req = std::make_shared<Request>(co_await net::this_coro::executor, host);
    sigevent sev{};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = Signal();
    sev.sigev_value.sival_ptr = req.get();
    gaicb* list[1] = {&req->cb};
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
      co_return Found{{}, gai_strerror(rc)};
    }
    pending_.emplace(req.get(), req);
    req->wake.expires_at(deadline);
    while (!req->done && Clock::now() < deadline) co_await req->wake.async_wait(use_nothrow);
    if (!req->done) {
      ::gai_cancel(&req->cb);  // when it is already running, its signal still comes and frees it
      co_return Found{{}, {}, true};
    }
    const int rc = ::gai_error(&req->cb);
    Found out;
    if (rc == 0) {
      out.addresses = Addresses(req->cb.ar_result);
      ::freeaddrinfo(req->cb.ar_result);
    } else {
      out.error = gai_strerror(rc);
    }
    co_return out;
  }

 private:
  struct Request {
    Request(const net::any_io_executor& ex, std::string host) : name(std::move(host)), wake(ex) {
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      cb.ar_name = name.c_str();
      cb.ar_request = &hints;
    }
    std::string name;
    addrinfo hints{};
    gaicb cb{};
    net::steady_timer wake;
    bool done = false;
  };

  net::awaitable<void> ReadEvents() {
    signalfd_siginfo info[64];
    for (;;) {
      auto [ec, n] = co_await events_.async_read_some(net::buffer(info, sizeof info), use_nothrow);
      if (ec) co_return;
      for (size_t i = 0; i < n / sizeof info[0]; ++i) {
        auto it = pending_.find(reinterpret_cast<Request*>(info[i].ssi_ptr));
        if (it == pending_.end()) continue;
        it->second->done = true;
        it->second->wake.cancel();
        pending_.erase(it);
      }
    }
  }

  net::posix::stream_descriptor events_;
  std::unordered_map<Request*, std::shared_ptr<Request>> pending_;  // asked, not yet signalled
};

// Benchmark-only: c-ares on the io_context. c-ares says through its socket-state callback which
// of its sockets to watch; each is waited on with a posix::stream_descriptor that does not own it,
// and handed to ares_process_fd when ready; a timer calls ares_process_fd for c-ares's time-outs.
// Single-threaded io_context only.
class BenchAresResolver {
 public:
  explicit BenchAresResolver(net::io_context& io) : io_(io), timer_(io) {
    ares_library_init(ARES_LIB_INIT_ALL);
    ares_options opts{};
    opts.sock_state_cb = &BenchAresResolver::SocketState;
    opts.sock_state_cb_data = this;
    if (int rc = ares_init_options(&channel_, &opts, ARES_OPT_SOCK_STATE_CB); rc != ARES_SUCCESS) {
      std::fprintf(stderr, "resolvebench: ares_init_options: %s\n", ares_strerror(rc));
      std::_Exit(1);
    }
  }

  net::awaitable<Found> Resolve(const std::string& host, Clock::time_point deadline) {
    auto req = std::make_shared<Request>(co_await net::this_coro::executor);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The callback may run inside this call (a name from /etc/hosts): it holds its own reference.
    auto* held = new std::shared_ptr<Request>(req);
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &BenchAresResolver::Answered, held);
    Rearm();
    req->wake.expires_at(deadline);
    while (!req->done && Clock::now() < deadline) co_await req->wake.async_wait(use_nothrow);
    if (!req->done) co_return Found{{}, {}, true};  // c-ares ends it at its own time-out
    co_return std::move(req->found);
  }

 private:
  struct Request {
    explicit Request(const net::any_io_executor& ex) : wake(ex) {}
    net::steady_timer wake;
    Found found;
    bool done = false;
  };
  struct Watch {
    Watch(net::io_context& io, int fd) : sd(io, fd) {}
    net::posix::stream_descriptor sd;
    bool want_read = false, want_write = false, reading = false, writing = false, gone = false;
  };

  static void Answered(void* arg, int status, int, ares_addrinfo* result) {
    std::unique_ptr<std::shared_ptr<Request>> held(static_cast<std::shared_ptr<Request>*>(arg));
    Request& req = **held;
    if (status == ARES_SUCCESS) {
      for (auto* node = result->nodes; node != nullptr; node = node->ai_next) {
        if (node->ai_family == AF_INET) {
          net::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr, 4);
          req.found.addresses.push_back(net::ip::address_v4(b));
        } else if (node->ai_family == AF_INET6) {
          net::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr, 16);
          req.found.addresses.push_back(net::ip::address_v6(b));
        }
      }
    } else {
      req.found.error = ares_strerror(status);
    }
    if (result != nullptr) ares_freeaddrinfo(result);
    req.done = true;
    req.wake.cancel();
  }

  static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<BenchAresResolver*>(data);
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      if (it == self->watches_.end()) return;
      it->second->gone = true;
      it->second->sd.release();  // c-ares closes it; pending waits end as aborted
      self->watches_.erase(it);
      return;
    }
    if (it == self->watches_.end()) {
      it = self->watches_.emplace(fd, std::make_shared<Watch>(self->io_, fd)).first;
    }
    it->second->want_read = readable;
    it->second->want_write = writable;
    self->Wait(it->second, fd);
  }

  void Wait(const std::shared_ptr<Watch>& w, int fd) {
    auto ready = [this, w, fd](bool read) {
      return [this, w, fd, read](error_code ec) {
        (read ? w->reading : w->writing) = false;
        if (ec || w->gone) return;
        ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        if (!w->gone) Wait(w, fd);
        Rearm();
      };
    };
    if (w->want_read && !w->reading) {
      w->reading = true;
      w->sd.async_wait(net::posix::descriptor_base::wait_read, ready(true));
    }
    if (w->want_write && !w->writing) {
      w->writing = true;
      w->sd.async_wait(net::posix::descriptor_base::wait_write, ready(false));
    }
  }

  // Sets the timer to c-ares's next time-out, if it has a query out.
  void Rearm() {
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([this](error_code ec) {
      if (ec) return;
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      Rearm();
    });
  }

  net::io_context& io_;
  net::steady_timer timer_;
  ares_channel channel_ = nullptr;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;  // the sockets c-ares wants watched
};

// Measurements -----------------------------------------------------------------------------------

struct Options {
  std::string way, kase;
  int count = 0;
  int slow = 1000;
};

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

long StatusField(const char* field) {  // a number from /proc/self/status
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

struct Bench {
  net::io_context& io;
  Options opt;
  std::optional<BenchGaiResolver> gai;
  std::optional<BenchAresResolver> ares;

  // One dial of `host` the chosen way; empty text when it found the name (and was refused).
  net::awaitable<std::string> DialOnce(const std::string& host, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    dial::DialResult r{tcp::socket(io), {}, false};
    if (opt.way == "literal") {
      r = co_await dial::Dial("127.0.0.1:" + std::to_string(kRefusedPort), timeout);
    } else if (opt.way == "pool") {
      r = co_await dial::Dial(host + ":" + std::to_string(kRefusedPort), timeout);
    } else if (opt.way == "gai") {
      r = co_await ConnectTo(co_await gai->Resolve(host, deadline), deadline);
    } else {
      r = co_await ConnectTo(co_await ares->Resolve(host, deadline), deadline);
    }
    if (r.timed_out) co_return "timed out";
    if (r.error.find("connection refused") == std::string::npos) co_return r.error;
    co_return "";
  }

  net::awaitable<void> OneAtATime() {
    const bool hosts = opt.kase == "hosts";
    auto name = [&](int i) {
      return hosts ? std::string("localhost") : "n" + std::to_string(i) + ".test";
    };
    for (int i = 0; i < 50; ++i) co_await DialOnce(name(-1 - i), kDeadline);  // warm-up
    std::vector<double> wall;
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < opt.count; ++i) {
      const auto begin = Clock::now();
      if (auto err = co_await DialOnce(name(i), kDeadline); !err.empty()) {
        std::fprintf(stderr, "resolvebench: %s %s: %s\n", opt.way.c_str(), name(i).c_str(),
                     err.c_str());
        std::_Exit(1);
      }
      wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    std::printf(
        "%s %s n %d wall_med_us %.1f wall_p90_us %.1f cpu_us %.1f cpu_share %.2f threads %ld\n",
        opt.way.c_str(), opt.kase.c_str(), opt.count, Quantile(wall, 0.5), Quantile(wall, 0.9),
        cpu * 1e6 / opt.count, cpu / secs, StatusField("Threads:"));
  }

  net::awaitable<void> FastAmongSlow() {
    auto ex = co_await net::this_coro::executor;
    const double cpu0 = CpuSeconds();
    for (int i = 0; i < opt.slow; ++i) {
      net::co_spawn(ex, DialOnce("slow-" + std::to_string(i) + ".test", std::chrono::seconds(30)),
                    net::detached);
    }
    net::steady_timer settle(ex, std::chrono::seconds(1));
    co_await settle.async_wait(use_nothrow);
    const double start_cpu = CpuSeconds() - cpu0;
    const long threads = StatusField("Threads:"), rss = StatusField("VmRSS:");
    std::vector<double> wall;
    for (int i = 0; i < opt.count; ++i) {
      const auto begin = Clock::now();
      auto err = co_await DialOnce("fast-" + std::to_string(i) + ".test", kDeadline);
      if (!err.empty()) {
        if (err != "timed out") std::fprintf(stderr, "resolvebench: fast name: %s\n", err.c_str());
        break;
      }
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::printf("%s slow slow_n %d start_cpu_ms %.1f threads %ld rss_kib %ld answered %zu",
                opt.way.c_str(), opt.slow, start_cpu * 1e3, threads, rss, wall.size());
    if (!wall.empty()) {
      std::printf(" fast_med_ms %.2f fast_max_ms %.2f", Quantile(wall, 0.5), Quantile(wall, 1));
    }
    std::printf("\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--serve-dns") return ServeDns();
    if (a == "--way")
      opt.way = next();
    else if (a == "--case")
      opt.kase = next();
    else if (a == "--count")
      opt.count = std::atoi(next().c_str());
    else if (a == "--slow")
      opt.slow = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "resolvebench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  const bool slow = opt.kase == "slow";
  if (!(opt.kase == "hosts" || opt.kase == "dns" || slow) ||
      !(opt.way == "pool" || opt.way == "gai" || opt.way == "ares" ||
        (opt.way == "literal" && !slow))) {
    std::fprintf(stderr,
                 "usage: resolvebench --serve-dns | --way W --case C [--count N] [--slow N]\n");
    return 2;
  }
  if (opt.count <= 0) opt.count = slow ? 20 : 2000;

  // getaddrinfo_a's signal stays blocked in every thread, so only its signalfd takes it.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, BenchGaiResolver::Signal());
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);

  net::io_context io(1);
  Bench bench{io, opt, {}, {}};
  if (opt.way == "gai") bench.gai.emplace(io);
  if (opt.way == "ares") bench.ares.emplace(io);
  net::co_spawn(io, slow ? bench.FastAmongSlow() : bench.OneAtATime(), [](std::exception_ptr e) {
    std::fflush(stdout);
    std::_Exit(e ? 1 : 0);
  });
  io.run();
  return 1;
}
