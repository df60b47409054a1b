// Reliability of the real engine under abuse: many short tunnels of every kind with every byte
// checked, running out of descriptors, and a destination that reads slowly.
//
// VELTRANE_CHURN_TUNNELS sets how many tunnels the churn opens (`make soak` runs 100,000).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kProxy = 1080;
// Nothing listens on this port in the test's namespace. It lies below the ephemeral range on
// purpose: a dial to a closed port inside that range can, rarely, connect the socket to itself.
constexpr uint16_t kClosedPort = 9;
// Bound on every single read or write of a test socket, so a fault fails instead of hanging.
constexpr auto kIoTimeout = seconds(60);

enum class Proto { kHTTP, kSOCKS5, kSOCKS4 };
constexpr Proto kProtos[] = {Proto::kHTTP, Proto::kSOCKS5, Proto::kSOCKS4};

const char* Name(Proto p) {
  switch (p) {
    case Proto::kHTTP:
      return "HTTP";
    case Proto::kSOCKS5:
      return "SOCKS5";
    case Proto::kSOCKS4:
      return "SOCKS4";
  }
  return "?";
}

// The handshake asking for a tunnel to 127.0.0.1:port.
std::string Request(Proto p, uint16_t port) {
  switch (p) {
    case Proto::kHTTP: {
      const std::string dest = "127.0.0.1:" + std::to_string(port);
      return "CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest + "\r\n\r\n";
    }
    case Proto::kSOCKS5:
      return B({5, 1, 0}) + B({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(port);
    case Proto::kSOCKS4:
      return B({4, 1}) + PortBytes(port) + B({127, 0, 0, 1}) + "churn" + B({0});
  }
  return {};
}

// The engine's answer to Request: its length on success, its fixed leading bytes, and the whole
// answer to a refused dial.
struct Answer {
  size_t size;
  std::string ok_prefix;
  std::string refused;
};
Answer AnswerOf(Proto p) {
  switch (p) {
    case Proto::kHTTP:
      return {39, "HTTP/1.1 200 Connection Established\r\n\r\n",
              "HTTP/1.1 502 Bad Gateway\r\n\r\n"};
    case Proto::kSOCKS5:
      return {12, B({5, 0, 5, 0, 0, 1}), B({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0})};
    case Proto::kSOCKS4:
      return {8, B({0, 0x5a, 0, 0, 0, 0, 0, 0}), B({0, 0x5b, 0, 0, 0, 0, 0, 0})};
  }
  return {};
}

void SetTimeouts(int fd) {
  timeval tv{std::chrono::duration_cast<seconds>(kIoTimeout).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Closes with a reset instead of an orderly end of stream.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Opens a tunnel to 127.0.0.1:port and checks the engine's answer. A SOCKS client sends `early`
// in the same write as its handshake; an HTTP client waits for the answer first. Returns the
// socket, or -1 with `error` set.
int OpenTunnel(Proto p, uint16_t port, std::string_view early, std::string* error) {
  int fd = Connect(kProxy);
  if (fd < 0) {
    *error = "cannot connect to the proxy port";
    return -1;
  }
  SetTimeouts(fd);
  std::string first = Request(p, port);
  if (p != Proto::kHTTP) first += early;
  const Answer answer = AnswerOf(p);
  std::string got;
  if (SendAll(fd, first)) got = RecvN(fd, answer.size, kIoTimeout);
  if (got.size() != answer.size || !got.starts_with(answer.ok_prefix)) {
    *error = std::string(Name(p)) + " handshake answered with " + std::to_string(got.size()) +
             " bytes instead of a success";
    Close(fd);
    return -1;
  }
  if (p == Proto::kHTTP && !SendAll(fd, early)) {
    *error = "early bytes not sent";
    Close(fd);
    return -1;
  }
  return fd;
}

// Deterministic bytes, different for every seed: a byte lost, added, reordered or taken from
// another tunnel shows.
std::string Bytes(uint64_t seed, size_t n) {
  std::string s(n, '\0');
  uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, std::min<size_t>(8, n - i));
  }
  return s;
}
uint64_t UpSeed(uint32_t tunnel) { return 2ull * tunnel; }
uint64_t DownSeed(uint32_t tunnel) { return 2ull * tunnel + 1; }

// Failed checks from many threads: a count and the first few descriptions.
class Failures {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    if (++count_ <= 20) samples_ += "  " + what + "\n";
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::string samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;        // Protected by mu_.
  std::string samples_;  // Protected by mu_.
};

// --- Churn ---

// What a churn client asks of the destination, in the first 16 bytes it sends through the tunnel.
enum Mode : uint32_t {
  kTransfer = 1,   // read `up` bytes and end of stream, then send `down` bytes and close
  kStream = 2,     // send without end until the client's reset ends the tunnel
  kDestReset = 3,  // send `down` bytes, then reset
};
struct Header {
  uint32_t mode;
  uint32_t tunnel;
  uint32_t up;
  uint32_t down;
};
std::string Encode(const Header& h) {
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// The churn's destination: a fixed set of threads, each accepting and serving one connection at a
// time (a thread per connection would pile up over a long run). Wrong bytes go to `failures`.
class ChurnDestination {
 public:
  ChurnDestination(int threads, Failures& failures)
      : listener_(Listen("127.0.0.1", 4096)), failures_(failures) {
    ::fcntl(listener_.fd, F_SETFL, O_NONBLOCK);  // threads poll it side by side
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) {
          int fd = Accept(listener_.fd, milliseconds(100));
          if (fd < 0) continue;
          Serve(fd);
        }
      });
    }
  }
  ~ChurnDestination() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    Close(listener_.fd);
  }
  uint16_t port() const { return listener_.port; }

 private:
  void Serve(int fd) {
    SetTimeouts(fd);
    const std::string head = RecvN(fd, sizeof(Header), kIoTimeout);
    if (head.size() != sizeof(Header)) {
      Close(fd);  // the client went before its header; what it saw is checked on its side
      return;
    }
    Header h;
    std::memcpy(&h, head.data(), sizeof h);
    const std::string tag = "tunnel " + std::to_string(h.tunnel) + ": ";
    switch (h.mode) {
      case kTransfer: {
        const std::string up = RecvN(fd, h.up, kIoTimeout);
        if (up != Bytes(UpSeed(h.tunnel), h.up)) {
          failures_.Add(tag + "destination got " + std::to_string(up.size()) + " of " +
                        std::to_string(h.up) + " bytes, or wrong ones");
        } else if (!PeerClosed(fd, kIoTimeout)) {
          failures_.Add(tag + "no end of stream at the destination after the client's bytes");
        } else {
          SendAll(fd, Bytes(DownSeed(h.tunnel), h.down));
        }
        Close(fd);
        return;
      }
      case kStream:
        StreamUntilGone(fd, tag);
        Close(fd);
        return;
      case kDestReset:
        SendAll(fd, Bytes(DownSeed(h.tunnel), h.down));
        Reset(fd);
        return;
      default:
        failures_.Add(tag + "unknown mode; the header was mangled");
        Close(fd);
    }
  }

  // Sends until the tunnel is gone: end of stream or an error on reading, or a failed write.
  void StreamUntilGone(int fd, const std::string& tag) {
    const std::string chunk = Bytes(0, 64 * 1024);  // sent over and over, as one stream
    size_t at = 0;
    const auto deadline = Clock::now() + kIoTimeout;
    char sink[4096];
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return;
      }
      if (p.revents & POLLOUT) {
        ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) return;
        if (n > 0) at = (at + static_cast<size_t>(n)) % chunk.size();
      }
    }
    failures_.Add(tag + "the client's reset never reached the destination");
  }

  Listener listener_;
  Failures& failures_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One churn tunnel; the protocol and the kind of ending follow from its number. Checks what the
// client sees; the destination checks its side.
void ChurnOne(uint32_t tunnel, uint16_t dest, Failures& failures) {
  const Proto p = kProtos[tunnel % 3];
  const uint32_t kind = (tunnel / 3) % 16;
  uint64_t r = tunnel * 0x9E3779B97F4A7C15ull;  // the tunnel's own sizes and cut points
  r = (r ^ (r >> 31)) * 0xBF58476D1CE4E5B9ull;
  r ^= r >> 29;
  const std::string tag = "tunnel " + std::to_string(tunnel) + " (" + Name(p) + ", kind " +
                          std::to_string(kind) + "): ";
  std::string error;
  if (kind <= 9) {
    // A whole transfer: mostly small, sometimes large, either way possibly empty; SOCKS clients
    // sometimes send their first bytes with the handshake.
    const uint32_t span = (r & 7) == 0 ? 256 * 1024 : 8 * 1024;
    const uint32_t up = static_cast<uint32_t>((r >> 3) % span);
    const uint32_t down = static_cast<uint32_t>((r >> 23) % span);
    const std::string sent = Encode({kTransfer, tunnel, up, down}) + Bytes(UpSeed(tunnel), up);
    const bool early = kind % 2 == 1;
    int fd = OpenTunnel(p, dest, early ? sent : std::string(), &error);
    if (fd < 0) return failures.Add(tag + error);
    if (!early) SendAll(fd, sent);
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    const std::string got = RecvAll(fd, kIoTimeout, &closed);
    Close(fd);
    if (got != Bytes(DownSeed(tunnel), down)) {
      failures.Add(tag + "client got " + std::to_string(got.size()) + " of " +
                   std::to_string(down) + " bytes, or wrong ones");
    } else if (!closed) {
      failures.Add(tag + "no end of stream at the client");
    }
  } else if (kind <= 11) {
    // Gone in the middle of the handshake, at every cut point in turn, by close or by reset.
    const std::string request = Request(p, dest);
    const size_t cut = (tunnel / 48) % request.size();  // 0: connected and sent nothing
    int fd = Connect(kProxy);
    if (fd < 0) return failures.Add(tag + "cannot connect to the proxy port");
    SendAll(fd, std::string_view(request).substr(0, cut));
    kind == 10 ? Close(fd) : Reset(fd);
  } else if (kind == 12) {
    // Reset by the client while the destination is sending; what arrived before is in order.
    const uint32_t take = 1 + static_cast<uint32_t>(r % (16 * 1024));
    int fd = OpenTunnel(p, dest, Encode({kStream, tunnel, 0, 0}), &error);
    if (fd < 0) return failures.Add(tag + error);
    const std::string got = RecvN(fd, take, kIoTimeout);
    if (got != Bytes(0, take)) failures.Add(tag + "stream bytes wrong before the reset");
    Reset(fd);
  } else if (kind == 13) {
    // Reset by the destination: the client sees the end, after a prefix of what was sent.
    const uint32_t down = static_cast<uint32_t>(r % (64 * 1024));
    int fd = OpenTunnel(p, dest, Encode({kDestReset, tunnel, 0, down}), &error);
    if (fd < 0) return failures.Add(tag + error);
    bool closed = false;
    const std::string got = RecvAll(fd, kIoTimeout, &closed);
    Close(fd);
    if (!closed) failures.Add(tag + "the destination's reset never reached the client");
    if (got != Bytes(DownSeed(tunnel), got.size()) || got.size() > down) {
      failures.Add(tag + "bytes before the destination's reset are wrong");
    }
  } else {
    // Kinds 14 and 15: a destination that refuses: the exact refusal, then the end.
    int fd = Connect(kProxy);
    if (fd < 0) return failures.Add(tag + "cannot connect to the proxy port");
    SetTimeouts(fd);
    SendAll(fd, Request(p, kClosedPort));
    bool closed = false;
    const std::string got = RecvAll(fd, kIoTimeout, &closed);
    Close(fd);
    if (got != AnswerOf(p).refused || !closed) {
      failures.Add(tag + "refusal answered with " + std::to_string(got.size()) + " bytes");
    }
  }
}

// Waits until the engine holds at most `fds` descriptors; the count last seen.
int SettleFds(Engine& engine, int fds, milliseconds timeout = milliseconds(60000)) {
  const auto deadline = Clock::now() + timeout;
  int now = engine.OpenFds();
  while (now > fds && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    now = engine.OpenFds();
  }
  return now;
}

// The engine's descriptor count at rest: the least of a few looks, since the auditor's probes
// open sockets for a moment.
int RestingFds(Engine& engine) {
  int least = engine.OpenFds();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    least = std::min(least, engine.OpenFds());
  }
  return least;
}

// What the engine's descriptors are, for failure messages: "socket:12 pipe:2 ...".
std::string FdKinds(const Engine& engine) {
  std::map<std::string, int> kinds;
  const std::string dir = "/proc/" + std::to_string(engine.pid()) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    ++kinds[target.substr(0, target.find_first_of(":["))];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += kind + ":" + std::to_string(n) + " ";
  return out;
}

// The short form: about a minute under AddressSanitizer on two busy cores.
uint32_t ChurnTunnels() {
#if defined(__SANITIZE_THREAD__)
  constexpr uint32_t kShort = 5000;  // ThreadSanitizer runs everything several times slower
#else
  constexpr uint32_t kShort = 30000;
#endif
  const char* env = std::getenv("VELTRANE_CHURN_TUNNELS");
  return env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : kShort;
}

TEST(Reliability, ChurnLeavesNoDescriptorsOrMemoryBehind) {
  const uint32_t total = ChurnTunnels();
  ASSERT_GE(total, 1000u);
  // Over 100,000 tunnels the engine logs some 30 MB: keep only the tail. Sanitizer builds hold
  // freed memory back in a quarantine that would take a long run to fill; a small one lets the
  // resident size settle early, so a growth of 10% means a leak, not the quarantine filling.
  Engine::Options options;
  options.stdout_limit = 1 << 20;
  options.env = {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16"};
  Engine engine(options);

  Failures failures;
  ChurnDestination dest(96, failures);
  constexpr int kWorkers = 48;
  // Every kind of ending once before the baseline, so what the engine opens on first use counts in.
  for (uint32_t t = 0; t < 48; ++t) ChurnOne(t, dest.port(), failures);
  ASSERT_EQ(failures.count(), 0) << failures.samples();
  const int baseline = RestingFds(engine);
  const std::string baseline_kinds = FdKinds(engine);

  // The resident size is taken once the first 10,000 tunnels (or half of a shorter run) are
  // through: by then every allocator cache the churn uses has grown to its working size.
  const uint32_t reference_at = std::min<uint32_t>(10000, total / 2);
  std::atomic<uint32_t> next{48}, done{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (uint32_t t; (t = next++) < total;) {
        ChurnOne(t, dest.port(), failures);
        ++done;
      }
    });
  }
  long reference_rss = -1;
  uint32_t reported = 0;
  while (done + 48 < total && failures.count() < 1000) {
    std::this_thread::sleep_for(milliseconds(100));
    if (reference_rss < 0 && done >= reference_at) reference_rss = engine.RssKiB();
    if (done >= reported + total / 10) {
      reported = done;
      std::fprintf(stderr, "churn: %u tunnels, %.0f s, engine RSS %ld KiB, %d descriptors\n",
                   reported, std::chrono::duration<double>(Clock::now() - start).count(),
                   engine.RssKiB(), engine.OpenFds());
    }
  }
  if (failures.count() >= 1000) next = total;  // give up early; the samples tell why
  for (auto& w : workers) w.join();
  if (reference_rss < 0) reference_rss = engine.RssKiB();
  EXPECT_EQ(failures.count(), 0) << failures.samples();

  const int fds = SettleFds(engine, baseline);
  EXPECT_LE(fds, baseline) << "descriptors still open after " << total
                           << " tunnels: " << FdKinds(engine) << "(at the start " << baseline_kinds
                           << ")";
  const long rss = engine.RssKiB();
  std::fprintf(stderr,
               "churn: %u tunnels in %.0f s; descriptors %d (baseline %d); RSS %ld KiB "
               "(%ld KiB after %u)\n",
               total, std::chrono::duration<double>(Clock::now() - start).count(), fds, baseline,
               rss, reference_rss, reference_at);
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LE(rss, reference_rss + reference_rss / 10)
      << "RSS grew from " << reference_rss << " KiB to " << rss << " KiB";
#else
  // ThreadSanitizer's runtime grows its own resident memory in large steps as the run goes on
  // (seen: +70 MB at once), which says nothing about the engine; the other builds check it.
  (void)rss;
#endif
  EXPECT_FALSE(engine.Wait(milliseconds(0)).has_value()) << engine.Stderr();
}

// --- Shared by the other tests ---

// Pushes `data` through a tunnel to an echo destination while reading the echo back; passes when
// the echo is exactly `data`, followed by the end of stream after the client's own end.
::testing::AssertionResult EchoThrough(Proto p, uint16_t echo_port, const std::string& data) {
  std::string error;
  int fd = OpenTunnel(p, echo_port, "", &error);
  if (fd < 0) return ::testing::AssertionFailure() << error;
  std::thread writer([&] {
    SendAll(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  bool closed = false;
  const std::string got = RecvAll(fd, kIoTimeout, &closed);
  writer.join();
  Close(fd);
  if (got != data) {
    return ::testing::AssertionFailure() << Name(p) << ": echo of " << got.size() << " of "
                                         << data.size() << " bytes, or wrong ones";
  }
  if (!closed) return ::testing::AssertionFailure() << Name(p) << ": no end of stream";
  return ::testing::AssertionSuccess();
}

// One HTTP/1.1 GET answered on `port`: the status line, or empty.
std::string StatusLine(uint16_t port, const std::string& path) {
  int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got = RecvAll(fd, seconds(30));
  Close(fd);
  return got.substr(0, got.find("\r\n"));
}

// --- Descriptor exhaustion ---

TEST(Reliability, OutOfDescriptorsBacksOffAndRecoversByItself) {
  constexpr int kLimit = 96;
  Engine::Options options;
  options.argv_prefix = {"prlimit",
                         "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--"};
  Engine engine(options);
  Server echo(Echo);
  // Every ending once while descriptors are plenty. Sanitizer builds need this: UBSan checks the
  // type of an object the first time it meets it by probing memory through a pipe, and with no
  // descriptor left that probe fails and it reports a fault that is not there.
  for (Proto p : kProtos) ASSERT_TRUE(EchoThrough(p, echo.port(), "warm-up"));
  Close(Connect(kProxy));
  const int baseline = RestingFds(engine);
  ASSERT_LT(baseline, kLimit / 2);

  // Tunnels open before the flood must carry on through it.
  std::vector<int> held;
  for (Proto p : kProtos) {
    std::string error;
    int fd = OpenTunnel(p, echo.port(), "", &error);
    ASSERT_GE(fd, 0) << error;
    held.push_back(fd);
  }
  auto held_echo = [&](const std::string& word) {
    for (int fd : held) {
      SendAll(fd, word);
      EXPECT_EQ(RecvN(fd, word.size(), kIoTimeout), word);
    }
  };

  // Idle connections, twice as many as the engine has descriptors: it takes them until it runs
  // out, the rest wait in the listen queue.
  std::vector<int> flood;
  for (int i = 0; i < 2 * kLimit; ++i) {
    int fd = Connect(kProxy);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  const std::string kError =
      "[PROXY] Accept error: accept tcp 127.0.0.1:1080: accept4: too many open files";
  ASSERT_TRUE(engine.WaitForLine(kError, milliseconds(30000))) << engine.Stdout();
  // A client that comes while descriptors are out waits in the queue and is served later.
  int late = Connect(kProxy);
  ASSERT_GE(late, 0);
  SetTimeouts(late);
  SendAll(late, Request(Proto::kSOCKS5, echo.port()));

  const size_t before = CountOf(engine.Stdout(), "[PROXY] Accept error:");
  std::this_thread::sleep_for(seconds(3));
  const size_t logged = CountOf(engine.Stdout(), "[PROXY] Accept error:") - before;
  std::fprintf(stderr, "out of descriptors: %zu accept errors logged in 3 s\n", logged);
  // The listener backs off while descriptors are out (a line a second at most once it has
  // ramped up); an accept retried at once would log thousands here.
  EXPECT_LT(logged, 100u) << "accept errors logged in 3 s";
  held_echo("during the flood");

  for (int fd : flood) Close(fd);
  // Served by itself once descriptors are free: the client that waited, then new tunnels of
  // every kind, the control API and the dashboard.
  const Answer a = AnswerOf(Proto::kSOCKS5);
  const std::string answer = RecvN(late, a.size, kIoTimeout);
  EXPECT_TRUE(answer.size() == a.size && answer.starts_with(a.ok_prefix)) << answer.size();
  SendAll(late, "waited");
  EXPECT_EQ(RecvN(late, 6, kIoTimeout), "waited");
  Close(late);
  // The held tunnels' sockets, and at most one empty pipe per live direction that the relay
  // keeps for reuse while tunnels are open (none once the last one ends: checked at the end).
  const int with_held =
      baseline + 2 * static_cast<int>(held.size()) + 4 * static_cast<int>(held.size());
  EXPECT_LE(SettleFds(engine, with_held), with_held) << FdKinds(engine);
  for (Proto p : kProtos) EXPECT_TRUE(EchoThrough(p, echo.port(), Bytes(7, 1 << 20)));
  EXPECT_EQ(StatusLine(kProxy, "/status"), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(8080, "/manifest.json"), "HTTP/1.1 200 OK");
  held_echo("after the flood");
  for (int fd : held) Close(fd);
  EXPECT_LE(SettleFds(engine, baseline), baseline) << FdKinds(engine);
  EXPECT_FALSE(engine.Wait(milliseconds(0)).has_value()) << engine.Stderr() << engine.Stdout();
}

// --- Slow peers ---

TEST(Reliability, SlowReaderHoldsUpOnlyItsOwnTunnel) {
  Engine engine;
  Server echo(Echo);
  for (Proto p : kProtos) ASSERT_TRUE(EchoThrough(p, echo.port(), Bytes(1, 1 << 20)));
  const int baseline = RestingFds(engine);
  const std::string baseline_kinds = FdKinds(engine);
  const long start_rss = engine.RssKiB();

  // The destination reads 1 KiB every 50 ms and checks that what it reads comes in order.
  const std::string data = Bytes(2, 64 << 20);
  Listener slow = Listen();
  std::atomic<bool> stop{false}, wrong{false};
  std::atomic<size_t> consumed{0}, sent{0};
  std::thread reader([&] {
    int fd = Accept(slow.fd, seconds(30));
    char buf[1024];
    while (fd >= 0 && !stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (std::memcmp(buf, data.data() + consumed, static_cast<size_t>(n)) != 0) wrong = true;
      consumed += static_cast<size_t>(n);
      std::this_thread::sleep_for(milliseconds(50));
    }
    Close(fd);
  });

  std::string error;
  int fd = OpenTunnel(Proto::kSOCKS5, slow.port, "", &error);
  ASSERT_GE(fd, 0) << error;
  std::thread writer([&] {
    // As fast as the tunnel takes it; ends when everything is sent or the socket is shut down.
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, std::min<size_t>(64 * 1024, data.size() - sent),
                         MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;  // EAGAIN: the send time-out
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  long peak_rss = start_rss;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak_rss = std::max(peak_rss, engine.RssKiB());
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  // Backed up: megabytes sent that the reader has not taken, and the sender down to a trickle.
  const auto deadline = Clock::now() + seconds(120);
  size_t last = 0;
  bool backed_up = false;
  while (!backed_up && sent < data.size() && Clock::now() < deadline) {
    last = sent;
    std::this_thread::sleep_for(milliseconds(1000));
    backed_up = sent - consumed > (2u << 20) && sent - last < (256u << 10);
  }
  EXPECT_TRUE(backed_up) << "sent " << sent << " bytes, destination read " << consumed;

  // Meanwhile other tunnels run at full speed, whatever their protocol.
  for (Proto p : kProtos) EXPECT_TRUE(EchoThrough(p, echo.port(), Bytes(3, 8 << 20)));
  EXPECT_LT(sent.load(), data.size()) << "the engine took all 64 MiB in: no back-pressure";

  sampling = false;
  sampler.join();
  std::fprintf(stderr,
               "slow reader: sent %zu, read %zu; engine RSS %ld KiB at start, %ld KiB at most\n",
               sent.load(), consumed.load(), start_rss, peak_rss);
  EXPECT_LT(peak_rss - start_rss, 16 * 1024) << "engine RSS grew while a tunnel was backed up";
  EXPECT_FALSE(wrong) << "the slow destination got bytes out of order";
  EXPECT_GT(consumed.load(), 0u);

  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  reader.join();
  Close(fd);
  Close(slow.fd);
  EXPECT_LE(SettleFds(engine, baseline), baseline)
      << FdKinds(engine) << "(at the start " << baseline_kinds << ")";
}

}  // namespace
}  // namespace veltrane::testing
