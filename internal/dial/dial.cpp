#include "internal/dial/dial.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/common/errno_text.h"
#include "internal/common/hex.h"
#include "internal/common/wakeup.h"
#include "internal/dial/lookup_pool.h"
#include "internal/dial/socket.h"

namespace veltrane::dial {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

std::optional<uint16_t> ParsePort(const std::string& port) {
  if (port.find('\0') != std::string::npos) return std::nullopt;  // never cut at the zero byte
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
  }
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  // A service name such as "http".
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> UsablePort(int64_t port) {
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

HostPort SplitHostPort(std::string_view address) {
  HostPort out;
  auto fail = [&](const char* why) {
    out = {};
    out.error = std::string("address ") + std::string(address) + ": " + why;
    return out;
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                            : "missing port in address");
    }
    host = address.substr(1, close - 1);
    if (address.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  if (address.find(']', colon) != std::string_view::npos) return fail("unexpected ']' in address");
  out.host = std::string(host);
  out.port = std::string(address.substr(colon + 1));
  return out;
}

bool UnusableName(std::string_view host) {
  return std::any_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::string UnusableNameError(std::string_view host) {
  return "dial tcp: lookup " + EscapeControls(host) + ": no such host";
}

Lookup LookupHost(const std::string& host) {
  Lookup out;
  if (host.find('\0') != std::string::npos) {
    out.error = "no such host";  // the system would read only the part before the zero byte
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) {
      out.error = "no such host";
    } else if (rc == EAI_SYSTEM) {
      out.error = ErrnoText(error_code(errno, boost::system::system_category()));
    } else {
      out.error = gai_strerror(rc);
    }
    return out;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    net::ip::address a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      net::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = net::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a = net::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end()) {
      out.addresses.push_back(a);
    }
  }
  ::freeaddrinfo(list);
  if (out.addresses.empty()) out.error = "no such host";
  return out;
}

std::vector<net::ip::address> InterleaveFamilies(const std::vector<net::ip::address>& addresses) {
  if (addresses.empty()) return {};
  bool first_v6 = addresses.front().is_v6();
  std::vector<net::ip::address> same, other, out;
  for (const auto& a : addresses) (a.is_v6() == first_v6 ? same : other).push_back(a);
  for (size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

namespace {

// One caller's wait for a lookup. Its wake-up is only ever touched, and released, on the caller's
// executor: references that reach a pool thread are handed back through a post.
struct Waiter {
  explicit Waiter(const net::any_io_executor& ex) : ex(ex), wake(ex) {}
  net::any_io_executor ex;
  Wakeup wake;
  std::optional<Lookup> answer;
  std::atomic<bool> abandoned{false};  // the caller has given up
};

// Lookups under way, by name: a caller asking for a name already being looked up waits for that
// lookup's answer instead of taking a thread of its own.
struct Pending {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> names;  // Protected by mu.
};
Pending& PendingLookups() {
  static auto* pending = new Pending();  // never destroyed: pool threads may use it at exit
  return *pending;
}

// Takes the waiters of `host` out of the table; nothing when none wait or `only_if_abandoned`
// and one of them has not given up.
std::vector<std::shared_ptr<Waiter>> TakeWaiters(const std::string& host, bool only_if_abandoned) {
  Pending& pending = PendingLookups();
  std::lock_guard lock(pending.mu);
  auto it = pending.names.find(host);
  if (it == pending.names.end()) return {};
  if (only_if_abandoned) {
    for (const auto& w : it->second) {
      if (!w->abandoned.load(std::memory_order_relaxed)) return {};
    }
  }
  auto waiters = std::move(it->second);
  pending.names.erase(it);
  return waiters;
}

// Hands each waiter back to its executor, with `found` when there is an answer.
void Deliver(std::vector<std::shared_ptr<Waiter>> waiters, const std::optional<Lookup>& found) {
  for (auto& w : waiters) {
    auto ex = w->ex;
    net::post(ex, [w = std::move(w), found] {
      if (!found) return;  // released here, on its executor
      w->answer = found;
      w->wake.Notify();
    });
  }
}

// Resolves `host` on the lookup pool, waiting until `deadline` at most. Runs on the caller's
// (strand) executor; the answer is posted back to it. The executor's io_context must outlive
// lookups still running (the engine's lives as long as the process).
net::awaitable<std::optional<Lookup>> ResolveBefore(const std::string& host,
                                                    Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
  bool first;
  {
    Pending& pending = PendingLookups();
    std::lock_guard lock(pending.mu);
    auto& waiters = pending.names[host];
    first = waiters.empty();
    waiters.push_back(waiter);
  }
  if (first) {
    LookupPool::Instance().Submit([host] {
      // A lookup whose callers have all given up before it got a thread is skipped.
      if (auto gone = TakeWaiters(host, true); !gone.empty()) {
        Deliver(std::move(gone), std::nullopt);
        return;
      }
      Lookup found = LookupHost(host);
      Deliver(TakeWaiters(host, false), found);
    });
  }
  while (!waiter->answer && Clock::now() < deadline) co_await waiter->wake.WaitUntil(deadline);
  if (!waiter->answer) waiter->abandoned.store(true, std::memory_order_relaxed);
  co_return std::move(waiter->answer);
}

}  // namespace

namespace {

// One connection attempt of ConnectFirst.
struct Attempt {
  explicit Attempt(const net::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  error_code ec;
  bool done = false;
};

// The attempts of one ConnectFirst call. Shared with the handlers of the connects still under way,
// which may outlive the call; touched only on the call's executor.
struct Race {
  explicit Race(const net::any_io_executor& ex) : wake(ex) {}

  // Records how attempt `i` went and wakes ConnectFirst.
  void Finish(size_t i, error_code ec) {
    Attempt& a = *attempts[i];
    a.ec = ec;
    a.done = true;
    if (!ec && winner < 0) winner = static_cast<int>(i);
    if (ec) ++failed;
    wake.Notify();
  }

  Wakeup wake;
  std::vector<std::unique_ptr<Attempt>> attempts;
  int winner = -1;
  size_t failed = 0;
};

// A non-blocking connect of `socket` to `endpoint`. A connection to this host is usually set up by
// the time connect returns, so a second connect asks how it went before anything is handed to the
// reactor: it succeeds once the connection is up, fails with the first one's error if that failed,
// and answers EALREADY while the handshake is still under way. Returns the outcome when it is
// known, nothing while the connection is still being set up.
std::optional<error_code> ConnectAtOnce(tcp::socket& socket, const tcp::endpoint& endpoint) {
  const int fd = socket.native_handle();
  const auto* addr = endpoint.data();
  const auto addr_len = static_cast<socklen_t>(endpoint.size());
  if (::connect(fd, addr, addr_len) == 0) return error_code();
  int err = errno;
  if (err == EINPROGRESS || err == EINTR) {
    err = ::connect(fd, addr, addr_len) == 0 ? 0 : errno;
    if (err == 0 || err == EISCONN) return error_code();
    if (err == EALREADY || err == EINPROGRESS || err == EINTR) return std::nullopt;
  }
  return error_code(err, boost::system::system_category());
}

// Starts the next attempt of `race`, toward `endpoint`, on a tuned socket. Its outcome reaches
// Race::Finish at once when the connect (or opening the socket) settles it; otherwise the socket
// is watched until it becomes writable, which it does once the connection is up or has failed,
// and SO_ERROR tells which.
void StartAttempt(const std::shared_ptr<Race>& race, const tcp::endpoint& endpoint,
                  const net::any_io_executor& ex) {
  const size_t i = race->attempts.size();
  race->attempts.push_back(std::make_unique<Attempt>(ex));
  tcp::socket& socket = race->attempts.back()->socket;
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) {
    race->Finish(i, ec);
    return;
  }
  TuneSocket(socket);
  if (std::optional<error_code> settled = ConnectAtOnce(socket, endpoint)) {
    race->Finish(i, *settled);
    return;
  }
  socket.async_wait(tcp::socket::wait_write, [race, i, fd = socket.native_handle()](error_code ec) {
    if (!ec) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      ec = error_code(so_error, boost::system::system_category());
    }
    race->Finish(i, ec);
  });
}

}  // namespace

net::awaitable<DialResult> ConnectFirst(const std::vector<tcp::endpoint>& endpoints,
                                        Clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  // An attempt settled at once is seen by the loop below before it waits.
  Clock::time_point last_start = Clock::now();
  StartAttempt(race, endpoints[0], ex);
  bool timed_out = false;
  while (race->winner < 0) {
    size_t started = race->attempts.size();
    if (race->failed == endpoints.size()) break;
    auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    if (started < endpoints.size() &&
        (race->failed == started || now >= last_start + kAttemptDelay)) {
      last_start = now;
      StartAttempt(race, endpoints[started], ex);
      continue;
    }
    auto wake_at =
        started < endpoints.size() ? std::min(deadline, last_start + kAttemptDelay) : deadline;
    co_await race->wake.WaitUntil(wake_at);
  }

  DialResult result{tcp::socket(ex), {}, false};
  for (size_t i = 0; i < race->attempts.size(); ++i) {
    Attempt& a = *race->attempts[i];
    if (static_cast<int>(i) == race->winner) {
      result.socket = std::move(a.socket);
    } else {
      error_code ignored;
      a.socket.close(ignored);  // cancels a pending connect; its handler still holds `race`
    }
  }
  if (race->winner >= 0) co_return result;
  const Attempt& first = *race->attempts.front();
  result.timed_out = timed_out;
  result.error =
      "dial tcp " + EndpointString(endpoints.front()) + ": " +
      (timed_out && !first.done ? std::string("i/o timeout") : "connect: " + ErrnoText(first.ec));
  co_return result;
}

net::awaitable<DialResult> Dial(std::string_view address, Duration timeout) {
  auto ex = co_await net::this_coro::executor;
  const auto deadline = Clock::now() + timeout;
  auto failure = [&](std::string text, bool timed_out = false) {
    return DialResult{tcp::socket(ex), std::move(text), timed_out};
  };

  HostPort hp = SplitHostPort(address);
  if (!hp.error.empty()) co_return failure("dial tcp: " + hp.error);
  auto port = ParsePort(hp.port);
  if (!port) {
    co_return failure(hp.port.find_first_not_of("0123456789") == std::string::npos
                          ? "dial tcp: address " + hp.port + ": invalid port"
                          : "dial tcp: lookup tcp/" + hp.port + ": unknown port");
  }

  if (UnusableName(hp.host)) co_return failure(UnusableNameError(hp.host));
  std::vector<net::ip::address> addresses;
  error_code parse_ec;
  auto literal = net::ip::make_address(hp.host, parse_ec);
  if (hp.host.empty()) {
    addresses = {net::ip::address_v4::loopback(), net::ip::address_v6::loopback()};
  } else if (!parse_ec) {
    addresses = {literal};
  } else {
    auto found = co_await ResolveBefore(hp.host, deadline);
    if (!found) co_return failure("dial tcp: lookup " + hp.host + ": i/o timeout", true);
    if (!found->error.empty())
      co_return failure("dial tcp: lookup " + hp.host + ": " + found->error);
    addresses = InterleaveFamilies(found->addresses);
  }

  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : addresses) {
    // IPv4-mapped IPv6 addresses are dialled over IPv4.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      endpoints.emplace_back(net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()), *port);
    } else {
      endpoints.emplace_back(a, *port);
    }
  }
  co_return co_await ConnectFirst(endpoints, deadline);
}

}  // namespace veltrane::dial
