#include "internal/killswitch/monitor.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "internal/common/errno_text.h"
#include "internal/common/wakeup.h"
#include "internal/upstream/upstream.h"

namespace veltrane::killswitch {

namespace {

constexpr char kDetected[] = "[KILLSWITCH] Tunnel drop detected! Engaging firewall lockout.";

// Opens a TCP connection to `address`:`port` before `deadline`: its descriptor, or -1 with the
// cause in `cause`.
int ConnectFd(const std::string& address, uint16_t port,
              std::chrono::steady_clock::time_point deadline, std::string& cause) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    cause = "connect: bad address " + address;
    return -1;
  }
  int err = ETIMEDOUT;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
  } else if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
    err = 0;
  } else if (errno != EINPROGRESS) {
    err = errno;
  } else {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
      } else if (n == 1) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
      break;
    }
  }
  ::freeaddrinfo(found);
  if (err == 0) return fd;
  if (fd >= 0) ::close(fd);
  cause = err == ETIMEDOUT
              ? "connect: i/o timeout"
              : "connect: " + ErrnoText(error_code(err, boost::system::system_category()));
  return -1;
}

// The TLS handshake on `fd`, a connection to an HTTPS node at `host` that this call takes over,
// verified as tunnels verify it; "" or the cause. Runs a loop of its own on the calling thread.
std::string Handshake(int fd, const std::string& host,
                      std::chrono::steady_clock::time_point deadline) {
  net::io_context io;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  error_code ec;
  tcp::socket socket(io);
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return "tls: " + ec.message();
  }
  auto tls = upstream::NewTLSClient(std::move(socket), host);
  std::string cause;
  bool timed_out = false;
  net::steady_timer timer(io, deadline);
  tls->async_handshake(net::ssl::stream_base::client, [&](error_code hec) {
    if (hec) cause = timed_out ? "tls: i/o timeout" : "tls: " + hec.message();
    timer.cancel();
  });
  timer.async_wait([&](error_code tec) {
    if (tec) return;
    timed_out = true;
    error_code ignored;
    tls->next_layer().cancel(ignored);
  });
  io.run();
  return cause;
}

void Log(const Logger& logger, const std::string& line) {
  if (logger) logger(line);
}

// Has `firewall` restore and logs the outcome; true when it is restored.
bool Restore(Firewall& firewall, const Logger& logger) {
  if (FirewallResult err = firewall.Restore()) {
    Log(logger, "[KILLSWITCH] Failed to restore firewall: " + err->Text());
    return false;
  }
  Log(logger, "[KILLSWITCH] Firewall routing restored.");
  return true;
}

// Runs `check` where the coroutine is spawned: the loop's helper thread.
net::awaitable<void> RunCheck(const std::function<void()>& check) {
  check();
  co_return;
}

}  // namespace

std::vector<std::string> ResolveHost(const std::string& host) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool Reachable(const std::vector<std::string>& addresses, uint16_t port, Duration timeout) {
  Target target;
  target.port = port;
  return CheckNode(addresses, target, timeout, false).empty();
}

std::string CheckNode(const std::vector<std::string>& addresses, const Target& target,
                      Duration timeout, bool tls) {
  if (addresses.empty()) return "lookup " + target.host + ": no address";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string first;
  for (const auto& address : addresses) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (first.empty()) first = "connect: i/o timeout";
      break;
    }
    std::string cause;
    const int fd = ConnectFd(address, target.port, deadline, cause);
    if (fd >= 0 && tls) {
      cause = Handshake(fd, target.host, deadline);
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (cause.empty()) return "";
    if (first.empty()) first = std::move(cause);
  }
  return first;
}

// One Start's loop: its ticker, its stop flag and the signal that it has ended. The ticker and
// the flag are touched only on the loop's strand.
struct CheckLoop::Run {
  explicit Run(const net::strand<net::any_io_executor>& strand) : ticker(strand) {}
  Wakeup ticker;  // woken by Stop
  bool stopped = false;
  std::promise<void> ended;
};

CheckLoop::CheckLoop(net::any_io_executor ex, Duration checkFreq)
    : checkFreq_(checkFreq), strand_(net::make_strand(ex)) {}

CheckLoop::~CheckLoop() { Stop(); }

void CheckLoop::Start(std::function<void()> check) {
  MutexLock lock(mu_);
  if (active_) return;
  active_ = true;
  stopCh_ = std::make_shared<Run>(strand_);
  auto run = stopCh_;
  net::co_spawn(strand_, loop(std::move(check), run),
                [run](std::exception_ptr) { run->ended.set_value(); });
}

bool CheckLoop::Stop() {
  std::shared_ptr<Run> run;
  {
    MutexLock lock(mu_);
    if (!active_) return false;
    active_ = false;
    run = std::move(stopCh_);
  }
  std::future<void> ended = run->ended.get_future();
  net::post(strand_, [run] {
    run->stopped = true;
    run->ticker.Notify();
  });
  ended.wait();
  return true;
}

net::awaitable<void> CheckLoop::loop(std::function<void()> check, std::shared_ptr<Run> run) {
  auto next = std::chrono::steady_clock::now() + checkFreq_;
  while (!run->stopped) {
    co_await run->ticker.WaitUntil(next);
    if (run->stopped) break;
    // Ticks keep to the period; one that is late because a check ran long comes at once, and the
    // ones it missed are dropped.
    next += checkFreq_;
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
    co_await net::co_spawn(helper_, RunCheck(check), net::use_awaitable);
  }
}

CheckMonitor::CheckMonitor(net::any_io_executor ex, Duration checkFreq,
                           std::function<bool()> checkFn, std::shared_ptr<Firewall> firewall,
                           Logger logger, std::function<void(bool)> locked)
    : checkFn_(std::move(checkFn)),
      firewall_(std::move(firewall)),
      logger_(std::move(logger)),
      locked_(std::move(locked)),
      loop_(std::move(ex), checkFreq) {}

CheckMonitor::~CheckMonitor() { Stop(); }

void CheckMonitor::Start(std::string target) {
  loop_.Start([this, target = std::move(target)] { check(target); });
}

void CheckMonitor::Stop() {
  if (loop_.Stop() && Restore(*firewall_, logger_) && locked_) locked_(false);
}

void CheckMonitor::check(const std::string& target) {
  if (checkFn_()) return;
  Log(logger_, kDetected);
  // Its error is not logged; the next failing check tries again. A lockdown in force stays.
  const FirewallResult err = firewall_->Lockdown({target});
  if (!err && locked_) locked_(true);
}

RouteMonitor::RouteMonitor(net::any_io_executor ex, Duration checkFreq, RouteOptions route,
                           Logger logger)
    : route_(std::move(route)), logger_(std::move(logger)), loop_(std::move(ex), checkFreq) {}

RouteMonitor::~RouteMonitor() { Stop(); }

void RouteMonitor::Start() {
  loop_.Start([this] {
    check();
    reportLockdown();
  });
}

void RouteMonitor::Stop() {
  if (!loop_.Stop()) return;
  restore();
  reportLockdown();
}

void RouteMonitor::reportLockdown() {
  if (route_.locked) route_.locked(route_.firewall->Engaged());
}

void RouteMonitor::restore() {
  if (Restore(*route_.firewall, logger_)) locked_.reset();
}

bool RouteMonitor::lockdown(const std::vector<std::string>& addresses) {
  if (auto err = route_.firewall->Lockdown(addresses)) {
    Log(logger_, "[KILLSWITCH] Failed to lock down firewall: " + err->Text());
    return false;
  }
  return true;
}

std::vector<std::string> RouteMonitor::probe(const std::vector<Target>& targets) {
  std::vector<std::vector<std::string>> addresses;
  for (const Target& t : targets) addresses.push_back(route_.resolve(t.host));
  // A lockdown would drop the probes: their addresses go out beside the locked-down node's for as
  // long as the probe lasts.
  const bool widen = locked_ && route_.firewall->Engaged();
  if (widen) {
    std::vector<std::string> allowed = locked_->pinned;
    for (const auto& list : addresses) {
      for (const auto& a : list) {
        if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) allowed.push_back(a);
      }
    }
    widened_ = true;
    lockdown(allowed);
  }
  std::vector<std::future<std::string>> checks;
  for (size_t i = 0; i < targets.size(); ++i) {
    checks.push_back(std::async(std::launch::async, CheckNode, std::cref(addresses[i]),
                                std::cref(targets[i]), route_.check_timeout,
                                route_.check_tls && targets[i].tls));
  }
  std::vector<std::string> causes;
  for (auto& c : checks) causes.push_back(c.get());
  if (widen && lockdown(locked_->pinned)) widened_ = false;
  return causes;
}

void RouteMonitor::check() {
  const std::optional<Target> target = route_.target();
  const bool engaged = route_.firewall->Engaged();
  if (!target) {
    if (engaged) restore();  // disconnected: nothing left to protect
    return;
  }
  // Under a lockdown of this target its pinned addresses serve (names may not resolve now).
  const bool same = locked_ && locked_->target == *target && !locked_->pinned.empty();
  std::vector<std::string> addresses = same ? locked_->pinned : route_.resolve(target->host);
  const auto begin = std::chrono::steady_clock::now();
  const std::string cause =
      CheckNode(addresses, *target, route_.check_timeout, route_.check_tls && target->tls);
  if (route_.checked) {
    const auto took = std::chrono::steady_clock::now() - begin;
    route_.checked(control::NodeCheck{
        *target, cause.empty(), std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count()});
  }
  if (route_.after_check &&
      route_.after_check(cause, [this](const std::vector<Target>& t) { return probe(t); })) {
    // The engine has moved to a node that has just answered.
    if (route_.firewall->Engaged()) restore();
    return;
  }
  if (cause.empty()) {
    if (engaged) restore();
    return;
  }
  // A lockdown in force is not repeated; one whose node did not resolve takes the addresses once
  // it does. A probe's addresses that could not be taken out again go now.
  if (locked_ && locked_->target == *target && (same || addresses.empty())) {
    if (widened_ && lockdown(locked_->pinned)) widened_ = false;
    return;
  }
  if (!locked_) Log(logger_, kDetected);
  if (!lockdown(addresses)) return;
  widened_ = false;
  locked_ = Lockdown{*target, std::move(addresses)};
}

std::unique_ptr<CheckMonitor> NewMonitor(net::any_io_executor ex, Duration checkFreq,
                                         std::function<bool()> checkFn,
                                         std::shared_ptr<Firewall> firewall, Logger logger,
                                         std::function<void(bool)> locked) {
  return std::make_unique<CheckMonitor>(std::move(ex), checkFreq, std::move(checkFn),
                                        std::move(firewall), std::move(logger), std::move(locked));
}

std::unique_ptr<RouteMonitor> NewRouteMonitor(net::any_io_executor ex, Duration checkFreq,
                                              RouteOptions route, Logger logger) {
  return std::make_unique<RouteMonitor>(std::move(ex), checkFreq, std::move(route),
                                        std::move(logger));
}

}  // namespace veltrane::killswitch
