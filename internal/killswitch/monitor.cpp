#include "internal/killswitch/monitor.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "internal/common/wakeup.h"

namespace veltrane::killswitch {

namespace {

constexpr char kDetected[] = "[KILLSWITCH] Tunnel drop detected! Engaging firewall lockout.";

// Opens a TCP connection to `address`:`port` and closes it; false when that fails or takes past
// `deadline`.
bool ConnectOnce(const std::string& address, uint16_t port,
                 std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool up = false;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      up = true;
    } else if (errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        int err = 0;
        socklen_t len = sizeof err;
        up = n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        break;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return up;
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& address : addresses) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (ConnectOnce(address, port, deadline)) return true;
  }
  return false;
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
                           Logger logger)
    : checkFn_(std::move(checkFn)),
      firewall_(std::move(firewall)),
      logger_(std::move(logger)),
      loop_(std::move(ex), checkFreq) {}

CheckMonitor::~CheckMonitor() { Stop(); }

void CheckMonitor::Start(std::string target) {
  loop_.Start([this, target = std::move(target)] { check(target); });
}

void CheckMonitor::Stop() {
  if (loop_.Stop()) Restore(*firewall_, logger_);
}

void CheckMonitor::check(const std::string& target) {
  if (checkFn_()) return;
  Log(logger_, kDetected);
  firewall_->Lockdown({target});  // Its error is not reported; the next failing check tries again.
}

RouteMonitor::RouteMonitor(net::any_io_executor ex, Duration checkFreq, RouteOptions route,
                           Logger logger)
    : route_(std::move(route)), logger_(std::move(logger)), loop_(std::move(ex), checkFreq) {}

RouteMonitor::~RouteMonitor() { Stop(); }

void RouteMonitor::Start() {
  loop_.Start([this] { check(); });
}

void RouteMonitor::Stop() {
  if (loop_.Stop()) restore();
}

void RouteMonitor::restore() {
  if (Restore(*route_.firewall, logger_)) locked_.reset();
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
  if (!addresses.empty() && Reachable(addresses, target->port, route_.check_timeout)) {
    if (engaged) restore();
    return;
  }
  // A lockdown in force is not repeated; one whose node did not resolve takes the addresses once
  // it does.
  if (locked_ && locked_->target == *target && (same || addresses.empty())) return;
  if (!locked_) Log(logger_, kDetected);
  if (auto err = route_.firewall->Lockdown(addresses)) {
    Log(logger_, "[KILLSWITCH] Failed to lock down firewall: " + err->Text());
    return;
  }
  locked_ = Lockdown{*target, std::move(addresses)};
}

std::unique_ptr<CheckMonitor> NewMonitor(net::any_io_executor ex, Duration checkFreq,
                                         std::function<bool()> checkFn,
                                         std::shared_ptr<Firewall> firewall, Logger logger) {
  return std::make_unique<CheckMonitor>(std::move(ex), checkFreq, std::move(checkFn),
                                        std::move(firewall), std::move(logger));
}

std::unique_ptr<RouteMonitor> NewRouteMonitor(net::any_io_executor ex, Duration checkFreq,
                                              RouteOptions route, Logger logger) {
  return std::make_unique<RouteMonitor>(std::move(ex), checkFreq, std::move(route),
                                        std::move(logger));
}

}  // namespace veltrane::killswitch
