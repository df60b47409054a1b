// What a hostile local client can send, against the real engine: requests meant to crash the
// dashboard server or make it hoard memory, urgent bytes inside a tunnel, name lookups that never
// answer among fast ones, names with a zero byte, a console nobody reads, and an audit of tens of
// thousands of nodes beside the proxy and the dashboard.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/dns_stub.h"
#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using std::chrono::milliseconds;

class Hostile : public SharedEngine {
 protected:
  static bool Alive() { return ::kill(engine_->pid(), 0) == 0; }
};

std::string StatusLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

TEST_F(Hostile, DashboardAnswersAndLivesOnWithBoundedMemory) {
  ASSERT_TRUE(engine_->WaitForLine("[WEBUI] Dashboard live"));
  const std::string req = "GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  const std::string post =
      "POST /manifest.json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_ranges = "Range: bytes=0-0";
  for (int i = 1; i < 2000; ++i)
    many_ranges += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  struct Case {
    std::string name;
    std::string head;   // sent first
    std::string flood;  // then sent over and over, up to 64 MiB, while the answer is read
    std::string status;
    std::string header;  // a header line the answer must carry
  };
  const Case kCases[] = {
      {"long Range", req + "Range: bytes=" + std::string(100 * 1024, '1') + "\r\n\r\n", "",
       "HTTP/1.1 431 Request Header Fields Too Large", "Connection: close"},
      {"long If-None-Match", req + "If-None-Match: \"" + std::string(70 * 1024, 'e') + "\"\r\n\r\n",
       "", "HTTP/1.1 431 Request Header Fields Too Large", "Connection: close"},
      {"long other header", req + "X-Long: " + std::string(120 * 1024, 'h') + "\r\n\r\n", "",
       "HTTP/1.1 431 Request Header Fields Too Large", "Connection: close"},
      {"long header name", req + std::string(80 * 1024, 'N') + ": v\r\n\r\n", "",
       "HTTP/1.1 431 Request Header Fields Too Large", "Connection: close"},
      {"chunk extension flood", post + "1;", std::string(64 * 1024, 'x'), "HTTP/1.1 200 OK",
       "Connection: close"},
      {"trailer flood", post + "0\r\nX-Trailer: ", std::string(64 * 1024, 't'), "HTTP/1.1 200 OK",
       "Connection: close"},
      {"long trailer field", post + "0\r\nX-T: " + std::string(80 * 1024, 't') + "\r\n\r\n", "",
       "HTTP/1.1 200 OK", "Connection: close"},
      // Many small parts: the whole file instead of a multipart answer held in memory.
      {"2,000 ranges", req + many_ranges + "\r\n\r\n", "", "HTTP/1.1 200 OK", "Content-Length: "},
  };
  const long rss_before = engine_->RssKiB();
  for (const Case& c : kCases) {
    int fd = Connect(8080);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(SendAll(fd, c.head)) << c.name;
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      for (size_t sent = 0; !c.flood.empty() && !stop && sent < (64u << 20);
           sent += c.flood.size()) {
        if (!SendAll(fd, c.flood)) break;
      }
    });
    const std::string head = RecvHead(fd);
    stop = true;
    ::shutdown(fd, SHUT_RDWR);  // a blocked send ends
    flood.join();
    Close(fd);
    EXPECT_EQ(StatusLine(head), c.status) << c.name;
    EXPECT_NE(head.find("\r\n" + c.header), std::string::npos) << c.name << "\n" << head;
    ASSERT_TRUE(Alive()) << c.name;
  }
  const long rss_after = engine_->RssKiB();
  EXPECT_LT(rss_after - rss_before, 32 * 1024)
      << "KiB before " << rss_before << ", after " << rss_after;

  // The server still answers.
  int fd = Connect(8080);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, req + "Connection: close\r\n\r\n"));
  EXPECT_EQ(StatusLine(RecvHead(fd)), "HTTP/1.1 200 OK");
  Close(fd);
}

// A SOCKS5 client that has been granted the no-authentication method; -1 on failure.
int Socks5Greeted() {
  int fd = Connect(1080);
  if (fd < 0) return -1;
  if (!SendAll(fd, B({0x05, 0x01, 0x00})) || RecvN(fd, 2) != B({0x05, 0x00})) {
    Close(fd);
    return -1;
  }
  return fd;
}

bool Socks5Request(int fd, const std::string& host, uint16_t port) {
  std::string request = B({0x05, 0x01, 0x00, 0x03});
  request += static_cast<char>(host.size());
  request += host;
  request += B({port >> 8, port & 0xff});
  return SendAll(fd, request);
}

// The first two bytes of a SOCKS5 reply: 05 00 for success.
std::string ReplyStart(int fd) { return RecvN(fd, 2, milliseconds(10000)); }

// CPU time (user + system) the process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

bool SendUrgentBetween(int fd, const std::string& before, const std::string& after) {
  return SendAll(fd, before) && ::send(fd, "!", 1, MSG_OOB) == 1 && SendAll(fd, after);
}

TEST_F(Hostile, UrgentBytesNeitherStallNorSpinATunnel) {
  // The destination's end stays open, untouched by its server thread, until the test is done
  // with it.
  std::atomic<int> dest_fd{-1};
  std::promise<void> finished;
  std::shared_future<void> done = finished.get_future().share();
  Server dest([&dest_fd, done](int fd) {
    dest_fd = fd;
    done.wait_for(std::chrono::seconds(60));
  });
  struct Finish {
    std::promise<void>& p;
    ~Finish() { p.set_value(); }
  } finish{finished};
  int fd = Socks5Greeted();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Socks5Request(fd, "127.0.0.1", dest.port()));
  ASSERT_EQ(ReplyStart(fd), B({0x05, 0x00}));
  RecvN(fd, 8);  // the rest of the reply
  for (int i = 0; i < 500 && dest_fd < 0; ++i) ::usleep(10000);
  ASSERT_GE(dest_fd.load(), 0);

  // Client to destination, then destination to client: the urgent byte is dropped, the rest
  // arrives in order.
  ASSERT_TRUE(SendUrgentBetween(fd, "up-1 ", "up-2"));
  EXPECT_EQ(RecvN(dest_fd, 9), "up-1 up-2");
  ASSERT_TRUE(SendUrgentBetween(dest_fd, "down-1 ", "down-2"));
  EXPECT_EQ(RecvN(fd, 13), "down-1 down-2");

  // With the tunnel open and quiet, the engine does nothing: a relay spinning at the urgent
  // mark used most of a core.
  const long before = CpuTicks(engine_->pid());
  ::usleep(1000 * 1000);
  const long used = CpuTicks(engine_->pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks used in one idle second: " << used;

  // And the tunnel still works both ways.
  ASSERT_TRUE(SendAll(fd, "more"));
  EXPECT_EQ(RecvN(dest_fd, 4), "more");
  Close(fd);
}

// A name server on 127.0.0.1:53 (where the namespace's resolver looks) that answers A queries for
// every name with 127.0.0.1 and AAAA queries with no address, except names that begin with
// "slow", which it never answers (the resolver gives up on them after its time-out).
class NameServer {
 public:
  NameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      const std::optional<std::string> reply = StubAnswer(q, static_cast<size_t>(n));
      if (!reply) continue;
      ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Hostile, FastNamesAreNotHeldBehindASlowOne) {
  NameServer names;
  ASSERT_TRUE(names.bound());
  Server dest([](int fd) { PeerClosed(fd, milliseconds(10000)); });
  // Two lookups at once leave two idle lookup threads behind.
  {
    int a = Socks5Greeted(), b = Socks5Greeted();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(Socks5Request(a, "warm-a.test", dest.port()));
    ASSERT_TRUE(Socks5Request(b, "warm-b.test", dest.port()));
    EXPECT_EQ(ReplyStart(a), B({0x05, 0x00}));
    EXPECT_EQ(ReplyStart(b), B({0x05, 0x00}));
    Close(a);
    Close(b);
  }
  for (int round = 0; round < 3; ++round) {
    // Two names that never resolve and one that does, asked for together.
    int slow1 = Socks5Greeted(), slow2 = Socks5Greeted(), fast = Socks5Greeted();
    ASSERT_GE(slow1, 0);
    ASSERT_GE(slow2, 0);
    ASSERT_GE(fast, 0);
    ASSERT_TRUE(Socks5Request(slow1, "slow-1.test", dest.port()));
    ASSERT_TRUE(Socks5Request(slow2, "slow-2.test", dest.port()));
    ASSERT_TRUE(Socks5Request(fast, "fast-" + std::to_string(round) + ".test", dest.port()));
    // The fast tunnel is up while the slow lookups still wait for their time-out.
    EXPECT_EQ(ReplyStart(fast), B({0x05, 0x00})) << round;
    EXPECT_FALSE(Readable(slow1) || Readable(slow2))
        << "a slow lookup failed before the fast one was served, round " << round;
    // Then the slow ones fail on their own.
    for (int slow : {slow1, slow2}) {
      const std::string reply = ReplyStart(slow);
      EXPECT_TRUE(reply.size() == 2 && reply[0] == 0x05 && reply[1] != 0x00) << round;
    }
    Close(slow1);
    Close(slow2);
    Close(fast);
  }
  EXPECT_TRUE(Alive());
}

// Timing bounds hold in the AddressSanitizer build; under ThreadSanitizer on two cores they do not.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

TEST_F(Hostile, FastNameIsNotHeldBehindAThousandSlowOnes) {
  NameServer names;
  ASSERT_TRUE(names.bound());
  Server dest([](int fd) { PeerClosed(fd, milliseconds(10000)); });
  std::vector<int> slow;
  for (int i = 0; i < 1000; ++i) {
    int fd = Socks5Greeted();
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(Socks5Request(fd, "slow-" + std::to_string(i) + ".test", dest.port()));
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));  // every slow lookup is under way
  std::chrono::steady_clock::duration worst{};
  for (int round = 0; round < 3; ++round) {
    int fast = Socks5Greeted();
    ASSERT_GE(fast, 0);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(Socks5Request(fast, "fast-many-" + std::to_string(round) + ".test", dest.port()));
    EXPECT_EQ(ReplyStart(fast), B({0x05, 0x00})) << round;
    const auto took = std::chrono::steady_clock::now() - begin;
    if (kTimed) EXPECT_LT(took, milliseconds(250)) << round;
    worst = std::max(worst, took);
    Close(fast);
  }
  RecordProperty("worst_fast_name_ms",
                 static_cast<int>(std::chrono::duration_cast<milliseconds>(worst).count()));
  for (int fd : slow) Close(fd);
  EXPECT_TRUE(Alive());
}

// Names reach the system as C strings: one with a zero byte must be refused whole, never dialled
// as the part before it.
TEST_F(Hostile, NamesWithAZeroByteAreRefusedNotCut) {
  Listener dest = Listen();
  const std::string name = std::string("127.0.0.1\0.example", 19);
  int fd = Socks5Greeted();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Socks5Request(fd, name, dest.port));
  EXPECT_EQ(ReplyStart(fd), B({0x05, 0x04}));
  Close(fd);

  const std::string body =
      R"({"host":"127.0.0.1\u0000evil","port":)" + std::to_string(dest.port) + "}";
  fd = Connect(1080);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /custom-node HTTP/1.1\r\nHost: 127.0.0.1:1080\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string answer = RecvAll(fd, milliseconds(10000));
  Close(fd);
  EXPECT_NE(answer.find(R"({"alive":false,)"), std::string::npos) << answer;
  EXPECT_EQ(Accept(dest.fd, milliseconds(300)), -1) << "the cut name was dialled";
  Close(dest.fd);
}

// Milliseconds a SOCKS5 tunnel to `port` takes to come up, or -1.
long TunnelSetUpMs(uint16_t port) {
  const auto begin = std::chrono::steady_clock::now();
  int fd = Socks5Greeted();
  if (fd < 0) return -1;
  bool up = Socks5Request(fd, "127.0.0.1", port) && ReplyStart(fd) == B({0x05, 0x00});
  Close(fd);
  if (!up) return -1;
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

// Waits up to 10 s for the proxy port to take a connection; for engines started without waiting
// for their ready line (a stalled console never shows it).
bool ProxyAccepts() {
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(1080);
    if (fd >= 0) {
      Close(fd);
      return true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// A console nobody reads must not grow the engine's memory or stall it; when it is read again one
// line says how many lines were dropped, and a stop signal still ends the engine promptly.
TEST(Console, StalledConsoleDropsLinesAndNeverStallsTheEngine) {
  Engine engine(Engine::Options{.hold_stdout = true, .wait_ready = false});
  ASSERT_TRUE(ProxyAccepts()) << "the proxy did not start with its console stalled";
  const std::string method = "C" + std::string(59999, 'M');
  for (int i = 0; i < 300; ++i) {
    int fd = Connect(1080);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, method + " / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(RecvHead(fd).starts_with("HTTP/1.1 405 ")) << i;
    Close(fd);
  }
  Server dest([](int fd) { PeerClosed(fd, milliseconds(10000)); });
  EXPECT_GE(TunnelSetUpMs(dest.port()), 0);
  engine.ReleaseStdout();
  EXPECT_TRUE(engine.WaitForLine(" lines dropped"));
  EXPECT_GE(TunnelSetUpMs(dest.port()), 0);
  EXPECT_TRUE(engine.WaitForLine("[SOCKS5] Tunnel established"));  // logging goes on
}

TEST(Console, StopSignalEndsAnEngineWhoseConsoleIsStalled) {
  Engine engine(Engine::Options{.hold_stdout = true, .wait_ready = false});
  ASSERT_TRUE(ProxyAccepts());
  std::this_thread::sleep_for(milliseconds(3000));  // past the start-up flush: signals are taken
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(milliseconds(6000)), 0);
}

// Milliseconds a dashboard GET takes to be answered 200, or -1.
long DashboardGetMs() {
  const auto begin = std::chrono::steady_clock::now();
  int fd = Connect(8080);
  if (fd < 0) return -1;
  bool ok =
      SendAll(fd,
              "GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n") &&
      StatusLine(RecvHead(fd)) == "HTTP/1.1 200 OK";
  Close(fd);
  if (!ok) return -1;
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin).count();
}

// An audit of tens of thousands of nodes runs beside the proxy and the dashboard, not in their
// way: while it runs, a tunnel set-up and a dashboard request every 100 ms are each served
// promptly. Every node points at a closed loopback port, so each probe ends at once and the
// audit's cost is the engine's own work per node.
TEST(Audit, ThirtyThousandNodesStallNeitherProxyNorDashboard) {
  constexpr int kNodes = 30000;
  Listener closed = Listen();
  const std::string port = std::to_string(closed.port);
  Close(closed.fd);
  char tmpl[] = "/tmp/veltrane-audit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_dir{dir};
  std::filesystem::create_directories(dir + "/configs");
  {
    std::ofstream nodes(dir + "/configs/nodes.json");
    nodes << "[";
    for (int i = 0; i < kNodes; ++i) {
      nodes << (i ? "," : "") << R"({"ID":"n)" << i << R"(","Host":"127.0.0.1","Port":)" << port
            << R"(,"Type":"T","Region":"R","Latency":1,"Alive":true})";
    }
    nodes << "]";
  }
  Engine engine(Engine::Options{.workdir = dir});
  ASSERT_TRUE(engine.WaitForLine("[MESH] Loaded 30000 nodes"));
  Server dest([](int fd) { PeerClosed(fd, milliseconds(10000)); });

  // Samples from before the first audit (ten seconds after start) until it has logged every node.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int during = 0;
  long worst_tunnel = 0, worst_get = 0;
  for (;;) {
    const size_t logged = CountOf(engine.Stdout(), "[AUDIT] Node ");
    if (logged >= kNodes) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << logged << " nodes audited";
    const long tunnel = TunnelSetUpMs(dest.port());
    const long get = DashboardGetMs();
    ASSERT_GE(tunnel, 0) << [&] {
      std::string out = engine.Stdout(), keep;
      for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = out.substr(at, end - at);
        if (line.find("[AUDIT]") == std::string::npos || keep.size() < 2000) keep += line + "\n";
      }
      return keep + engine.Stderr();
    }();
    ASSERT_GE(get, 0);
    if (logged > 0) {
      ++during;
      worst_tunnel = std::max(worst_tunnel, tunnel);
      worst_get = std::max(worst_get, get);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  RecordProperty("samples_during_audit", during);
  RecordProperty("worst_tunnel_ms", static_cast<int>(worst_tunnel));
  RecordProperty("worst_dashboard_ms", static_cast<int>(worst_get));
  EXPECT_GT(during, 0) << "no sample fell inside the audit";
  if (kTimed) {
    EXPECT_LT(worst_tunnel, 250) << during << " samples during the audit";
    EXPECT_LT(worst_get, 250) << during << " samples during the audit";
  }
  EXPECT_EQ(::kill(engine.pid(), 0), 0);
}

}  // namespace
}  // namespace veltrane::testing
