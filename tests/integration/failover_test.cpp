// Route failover (--failover) against three real nodes (microsocks) on the far side of a veth
// pair, each leaving from its own address, which the destination there sees. The kill switch
// checks the connected node every 5 s with a 2 s connect; a node that stops answering is replaced
// by the next of the list that answers, or locked down to when none does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/far_side.h"
#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kDest[] = "10.203.0.2";  // the destination, on the far side
constexpr char kNear[] = "10.203.0.1";  // a direct dial comes from here
// One check period, the check's time-out, and room for a slow (sanitizer) build.
constexpr auto kSwitchBound = 5s + 2s + 5s;

std::string Sh(const std::string& command) { return RunCommand({"sh", "-c", command}, 20s).out; }
std::string Chain() { return Sh("iptables -S OUTPUT 2>&1"); }
void OpenChains() { Sh("for t in iptables ip6tables; do $t -P OUTPUT ACCEPT; $t -F OUTPUT; done"); }

// Waits until `done` holds; false after `timeout`.
bool Within(Clock::duration timeout, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A microsocks node on the far side at `address`:1081, leaving from `address`.
class Node {
 public:
  Node(FarSide& far, std::string id, std::string address)
      : far_(far), id_(std::move(id)), address_(std::move(address)) {}
  ~Node() { Stop(); }
  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  std::string Entry() const {
    return R"({"ID":")" + id_ + R"(","Host":")" + address_ +
           R"(","Port":1081,"Type":"SOCKS5","Region":"R"})";
  }

  // Starts it and waits until it listens (asked from the far side, which no lockdown holds up).
  bool Start() {
    const std::vector<std::string> argv =
        far_.Command({"microsocks", "-i", address_, "-p", "1081", "-b", address_});
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      far_.Run([&] {
        const int fd = Connect(1081, address_);
        up = fd >= 0;
        if (up) Close(fd);
      });
      if (!up) std::this_thread::sleep_for(50ms);
    }
    return up;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  FarSide& far_;
  const std::string id_, address_;
  pid_t pid_ = -1;
};

// The destination on the far side: answers with the address each connection came from.
class Destination {
 public:
  explicit Destination(FarSide& far) {
    far.Run([this] {
      server_ = std::make_unique<Server>(
          [this](int fd) {
            ++hits;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) {
              head += c;
            }
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(ip)) +
                            "\r\nConnection: close\r\n\r\n" + ip);
          },
          kDest);
    });
  }
  uint16_t port() const { return server_->port(); }
  std::atomic<int> hits{0};

 private:
  std::unique_ptr<Server> server_;
};

// A GET to the destination through the engine's SOCKS5 port: the address the destination saw the
// tunnel come from, or "" when the engine refused it.
std::string Get(uint16_t port) {
  int fd = Connect(1080);
  in_addr a{};
  ::inet_pton(AF_INET, kDest, &a);
  SendAll(fd, "\x05\x01\x00\x05\x01\x00\x01"s + std::string(reinterpret_cast<const char*>(&a), 4) +
                  static_cast<char>(port >> 8) + static_cast<char>(port & 0xff));
  const std::string reply = RecvN(fd, 12, 10s);
  std::string body;
  if (reply.size() == 12 && reply.substr(2, 2) == "\x05\x00"s) {
    SendAll(fd, "GET / HTTP/1.1\r\nHost: d\r\n\r\n");
    const std::string answer = RecvAll(fd, 5s);
    if (auto at = answer.find("\r\n\r\n"); at != std::string::npos) body = answer.substr(at + 4);
  }
  Close(fd);
  return body;
}

std::string API(const std::string& method, const std::string& path, const std::string& body = "") {
  int fd = Connect(1080);
  SendAll(fd, method + " " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  std::string answer = RecvAll(fd, 5s);
  Close(fd);
  return answer;
}

// The chain while locked down to `address` and loopback.
bool LockedTo(const std::string& chain, const std::string& address) {
  const std::string own = " -m comment --comment veltrane -j ACCEPT";
  return chain.starts_with("-P OUTPUT DROP\n") &&
         chain.find("-A OUTPUT -o lo" + own) != std::string::npos &&
         chain.find("-A OUTPUT -d " + address + "/32" + own) != std::string::npos;
}

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(far_.ok());
    OpenChains();
    for (Node* n : {&n1_, &n2_, &n3_}) ASSERT_TRUE(n->Start()) << n->id();
  }
  void TearDown() override { OpenChains(); }

  // The engine in route mode with the three nodes and one at its own proxy port, and `failover`.
  std::unique_ptr<Engine> Start(const std::string& failover) {
    char tmpl[] = "/tmp/vt-failover-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    fs::create_directory(dir + "/configs");
    std::ofstream(dir + "/configs/nodes.json")
        << "[" << n1_.Entry() << "," << n2_.Entry() << "," << n3_.Entry()
        << R"(,{"ID":"self","Host":"127.0.0.1","Port":1080,"Type":"SOCKS5","Region":"R"}])";
    Engine::Options options;
    options.workdir = dir;
    options.args = {"--route", "--failover", failover};
    return std::make_unique<Engine>(options);
  }
  static void Stop(std::unique_ptr<Engine>& engine) {
    engine->Signal(SIGTERM);
    EXPECT_EQ(engine->Wait(), 0);
    fs::remove_all(engine->workdir());
  }
  static std::string Label(const Node& n) { return "R (" + n.address() + ":1081)"; }

  FarSide far_;
  Destination dest_{far_};
  Node n1_{far_, "n1", "10.203.0.3"}, n2_{far_, "n2", "10.203.0.4"}, n3_{far_, "n3", "10.203.0.5"};
};

TEST_F(Failover, TheNextNodeOfTheListTakesOverAndTheKillSwitchFollowsIt) {
  auto engine = Start("ghost,n1,self,n2,n3");
  EXPECT_TRUE(engine->WaitForLine("[WARN] --failover: no node \"ghost\" in the registry; skipped"));
  EXPECT_TRUE(
      engine->WaitForLine("[WARN] --failover: \"self\" is one of the engine's own listeners"));
  const std::string open = Chain();
  const uint16_t port = dest_.port();
  API("POST", "/connect", R"({"node_id":"n1"})");
  ASSERT_EQ(Get(port), n1_.address());

  // The connected node stops: the next of the list takes over within a check period and its
  // time-out, with no lockdown on the way.
  n1_.Stop();
  const auto stopped = Clock::now();
  ASSERT_TRUE(engine->WaitForLine("[ROUTE] Failover: n1 -> n2 (connect: connection refused)",
                                  std::chrono::duration_cast<milliseconds>(kSwitchBound)));
  const auto switched = Clock::now();
  EXPECT_LT(switched - stopped, kSwitchBound);
  EXPECT_EQ(Get(port), n2_.address());
  EXPECT_NE(API("GET", "/status").find("\"active_node\":\"" + Label(n2_) + "\""),
            std::string::npos);
  EXPECT_EQ(Chain(), open);
  EXPECT_EQ(engine->Stdout().find("Tunnel drop detected"), std::string::npos);

  // The next node stops half a second after that switch, so the kill switch finds out about 4.5 s
  // later; tunnels set up meanwhile fail at that node, wait, and each is retried once through the
  // node that takes over, within its own deadline.
  std::this_thread::sleep_until(switched + 500ms);
  n2_.Stop();
  std::vector<std::string> got(20);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < got.size(); ++i) {
    std::this_thread::sleep_until(switched + 1500ms + i * 100ms);
    clients.emplace_back([&got, i, port] { got[i] = Get(port); });
  }
  for (auto& c : clients) c.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], n3_.address()) << i;
  EXPECT_TRUE(engine->WaitForLine("[ROUTE] Failover: n2 -> n3 ("));
  EXPECT_EQ(CountOf(engine->Stdout(), "[ROUTE] Failover: "), 2u);

  // The last one stops: n1 and n2 failed less than 30 s ago, so nobody qualifies and the lockdown
  // holds, to n3's address.
  n3_.Stop();
  EXPECT_TRUE(Within(kSwitchBound, [&] { return LockedTo(Chain(), n3_.address()); })) << Chain();
  const int hits = dest_.hits;
  EXPECT_EQ(Get(port), "");
  EXPECT_EQ(dest_.hits, hits);
  // It comes back: the next check lifts the lockdown and traffic resumes through it.
  ASSERT_TRUE(n3_.Start());
  EXPECT_TRUE(Within(kSwitchBound, [&] { return Chain() == open; })) << Chain();
  EXPECT_EQ(Get(port), n3_.address());

  // Locked down again; n1, whose failure is now more than 30 s old, comes back and is probed
  // through the lockdown: it takes over and the lockdown is lifted.
  n3_.Stop();
  EXPECT_TRUE(Within(kSwitchBound, [&] { return LockedTo(Chain(), n3_.address()); })) << Chain();
  ASSERT_TRUE(n1_.Start());
  const auto held_back = std::max(Clock::duration(0), stopped + 5s + 30s - Clock::now());
  ASSERT_TRUE(
      engine->WaitForLine("[ROUTE] Failover: n3 -> n1 (",
                          std::chrono::duration_cast<milliseconds>(held_back + kSwitchBound)));
  EXPECT_TRUE(Within(kSwitchBound, [&] { return Chain() == open; })) << Chain();
  EXPECT_EQ(Get(port), n1_.address());

  // After a disconnect nothing fails over: tunnels go direct.
  API("POST", "/disconnect");
  n1_.Stop();
  ASSERT_TRUE(n2_.Start());
  std::this_thread::sleep_for(kSwitchBound);
  EXPECT_EQ(CountOf(engine->Stdout(), "[ROUTE] Failover: "), 3u);
  EXPECT_EQ(Chain(), open);
  EXPECT_EQ(Get(port), kNear);
  if (HasFailure()) std::cerr << engine->Stdout();
  Stop(engine);
}

// Every node of the list dead at once: each is probed, none answers, and the lockdown holds, with
// nothing dialled directly; the first to come back resumes traffic at the next check.
TEST_F(Failover, EveryNodeDeadAtOnceHoldsTheLockdown) {
  auto engine = Start("n1,n2,n3");
  const std::string open = Chain();
  const uint16_t port = dest_.port();
  API("POST", "/connect", R"({"node_id":"n1"})");
  ASSERT_EQ(Get(port), n1_.address());
  for (Node* n : {&n1_, &n2_, &n3_}) n->Stop();
  EXPECT_TRUE(Within(kSwitchBound, [&] { return LockedTo(Chain(), n1_.address()); })) << Chain();
  const int hits = dest_.hits;
  EXPECT_EQ(Get(port), "");
  EXPECT_EQ(dest_.hits, hits);
  EXPECT_EQ(CountOf(engine->Stdout(), "Tunnel drop detected"), 1u);
  EXPECT_EQ(engine->Stdout().find("[ROUTE] Failover:"), std::string::npos);

  ASSERT_TRUE(n1_.Start());
  EXPECT_TRUE(Within(kSwitchBound, [&] { return Chain() == open; })) << Chain();
  EXPECT_EQ(Get(port), n1_.address());
  EXPECT_EQ(engine->Stdout().find("[ROUTE] Failover:"), std::string::npos);
  if (HasFailure()) std::cerr << engine->Stdout();
  Stop(engine);
}

TEST(FailoverOption, NeedsRoute) {
  CommandResult r = RunCommand({EngineBinary(), "--failover", "n1"}, 10s);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("veltrane: --failover needs --route\nUsage: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace veltrane::testing
