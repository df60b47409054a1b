// The engine's kill switch. By default it watches with an always-up check, so it never touches the
// firewall, and its stop, the first shutdown step, reports the (empty) restore. In route mode it
// watches the active node and locks down when it stops answering.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/killswitch/testing.h"
#include "tests/integration/far_side.h"
#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

TEST(KillSwitch, ShutdownRestoresWithoutRunningIptables) {
  // A stand-in iptables first on the engine's PATH leaves a mark whenever it runs.
  char tmpl[] = "/tmp/killswitch-engine-XXXXXX";
  const std::string bin = ::mkdtemp(tmpl);
  const std::string calls = bin + "/calls";
  {
    std::ofstream script(bin + "/iptables");
    script << "#!/bin/sh\necho \"$*\" >>'" << calls << "'\n";
  }
  ::chmod((bin + "/iptables").c_str(), 0755);

  Engine::Options options;
  options.path_prefix = bin;
  Engine engine(options);
  // Let at least one check period (5 s) pass, so the monitor's loop has run.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.Wait(), 0);

  const std::string out = engine.Stdout();
  const std::string shutdown =
      "\n\n[SYS] Shutdown signal received. Initiating zero-trace purge...\n";
  const std::string restored = "\n[KILLSWITCH] Firewall routing restored.\n";
  auto at = out.find(shutdown);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(restored, at + shutdown.size() - 1), std::string::npos) << out;
  size_t lines = 0;
  for (size_t i = out.find("[KILLSWITCH]"); i != std::string::npos;
       i = out.find("[KILLSWITCH]", i + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_FALSE(std::filesystem::exists(calls)) << "iptables ran";
  std::filesystem::remove_all(bin);
}

}  // namespace
}  // namespace veltrane::testing

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

// The record of this process's network namespace, which the engines it starts share.
std::string Record() {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return "";
  return "/run/veltrane/killswitch-" + std::to_string(st.st_ino) + ".record";
}
constexpr char kOwn[] = " -m comment --comment veltrane -j ACCEPT";

std::string Sh(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = ::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

std::string Chain() { return Sh("iptables -S OUTPUT 2>&1"); }
std::string Chain6() { return Sh("ip6tables -S OUTPUT 2>&1"); }

void SetChain(const std::vector<std::string>& rules, const char* program = "iptables") {
  const std::string p = program;
  ASSERT_EQ(::system((p + " -P OUTPUT ACCEPT && " + p + " -F OUTPUT").c_str()), 0);
  for (const auto& r : rules) ASSERT_EQ(::system((p + " " + r).c_str()), 0) << r;
}
void SetChain6(const std::vector<std::string>& rules) { SetChain(rules, "ip6tables"); }

// The IPv6 chain as a lockdown with no IPv6 node address leaves it.
bool Locked6(const std::string& chain) {
  return chain == "-P OUTPUT DROP\n-A OUTPUT -o lo -m comment --comment veltrane -j ACCEPT\n";
}

// Waits until the chain satisfies `want`; false after `timeout`.
bool ChainBecomes(const std::function<bool(const std::string&)>& want, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!want(Chain())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// True when a TCP connection to host:port (an IPv4 or IPv6 address) opens within `timeout`.
bool Opens(const std::string& host, uint16_t port, milliseconds timeout) {
  sockaddr_storage s{};
  const socklen_t len = killswitch::testing::SocketAddress(host, port, &s);
  int fd = ::socket(s.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&s), len) == 0;
  if (!up && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    up = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return up;
}

std::string Api(const std::string& method, const std::string& path, const std::string& body) {
  int fd = Connect(1080);
  if (fd < 0) return "";
  SendAll(fd, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:1080\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string got = RecvAll(fd, 5000ms);
  Close(fd);
  return got;
}

// Two check periods of 5 s, and the check's own time.
constexpr auto kTwoPeriods = 12000ms;

TEST(RouteKillSwitch, NodeDownLocksDownAndEveryWayOutRestoresTheChainExactly) {
  FarSide far;
  ASSERT_TRUE(far.ok());
  int node = far.Listen("10.203.0.2", 0);
  int other = far.Listen("10.203.0.3", 0);
  int other6 = far.Listen("fd00:203::3", 0);
  ASSERT_GE(node, 0);
  ASSERT_GE(other, 0);
  ASSERT_GE(other6, 0);
  const uint16_t node_port = killswitch::testing::PortOf(node),
                 other_port = killswitch::testing::PortOf(other),
                 other6_port = killswitch::testing::PortOf(other6);
  ASSERT_TRUE(Opens("10.203.0.3", other_port, 2000ms));
  ASSERT_TRUE(Opens("fd00:203::3", other6_port, 2000ms));

  char tmpl[] = "/tmp/killswitch-route-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/nodes.json") << R"([{"ID":"far","Host":"10.203.0.2","Port":)"
                                             << node_port << R"(,"Type":"SOCKS5","Region":"Far"}])";
  SetChain({"-A OUTPUT -p tcp --dport 25 -j DROP"});
  SetChain6({});
  const std::string before = Chain(), before6 = Chain6();
  auto locked = [](const std::string& chain) {
    return chain.rfind("-P OUTPUT DROP\n", 0) == 0 &&
           chain.find(std::string("-A OUTPUT -d 10.203.0.2/32") + kOwn) != std::string::npos &&
           chain.find(std::string("-A OUTPUT -o lo") + kOwn) != std::string::npos &&
           Locked6(Chain6());
  };
  // The restore ends with the IPv6 chain: both are awaited.
  auto is = [](const std::string& want, const std::string& want6) {
    return [want, want6](const std::string& chain) { return chain == want && Chain6() == want6; };
  };

  Engine::Options options;
  options.workdir = dir;
  options.args = {"--route"};
  Engine engine(options);
  ASSERT_NE(Api("POST", "/connect", R"({"node_id":"far"})").find("connected"), std::string::npos);

  // The node stops: outgoing traffic is dropped, loopback still works.
  ::close(node);
  ASSERT_TRUE(ChainBecomes(locked, kTwoPeriods)) << Chain() << Chain6();
  EXPECT_FALSE(Opens("10.203.0.3", other_port, 1000ms));
  EXPECT_FALSE(Opens("fd00:203::3", other6_port, 1000ms));
  ASSERT_TRUE(Opens("127.0.0.1", 1080, 2000ms));
  EXPECT_NE(Api("GET", "/status", "").find("\"connected\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Record()));

  // The node comes back.
  node = far.Listen("10.203.0.2", node_port);
  ASSERT_GE(node, 0);
  ASSERT_TRUE(ChainBecomes(is(before, before6), kTwoPeriods)) << Chain() << Chain6();
  EXPECT_TRUE(Opens("10.203.0.3", other_port, 2000ms));
  EXPECT_TRUE(Opens("fd00:203::3", other6_port, 2000ms));
  EXPECT_FALSE(std::filesystem::exists(Record()));

  // Down again, then the engine disconnects.
  ::close(node);
  ASSERT_TRUE(ChainBecomes(locked, kTwoPeriods)) << Chain();
  Api("POST", "/disconnect", "");
  ASSERT_TRUE(ChainBecomes(is(before, before6), kTwoPeriods)) << Chain() << Chain6();

  // A host that drops by default: locked down again, then the engine shuts down.
  SetChain({"-A OUTPUT -o lo -j ACCEPT", "-A OUTPUT -d 10.203.0.3/32 -j REJECT", "-P OUTPUT DROP"});
  SetChain6({"-A OUTPUT -o lo -j ACCEPT", "-P OUTPUT DROP"});
  const std::string host_drop = Chain(), host_drop6 = Chain6();
  Api("POST", "/connect", R"({"node_id":"far"})");
  ASSERT_TRUE(ChainBecomes(
      [](const std::string& chain) {
        return chain.find(std::string("-A OUTPUT -d 10.203.0.2/32") + kOwn) != std::string::npos &&
               Chain6().find(std::string("-A OUTPUT -o lo") + kOwn) != std::string::npos;
      },
      kTwoPeriods))
      << Chain() << Chain6();
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(), 0);
  EXPECT_EQ(Chain(), host_drop);
  EXPECT_EQ(Chain6(), host_drop6);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("[KILLSWITCH] Tunnel drop detected! Engaging firewall lockout."),
            std::string::npos);
  EXPECT_EQ(out.find("Failed to lock down"), std::string::npos) << out;
  SetChain({});
  SetChain6({});
  std::filesystem::remove_all(dir);
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Connected to no node that can carry a tunnel (an ID the registry does not hold, or a node whose
// port is out of range, so every tunnel through it is refused): the lockdown lets loopback alone
// out. The out-of-range port must not be watched as another port: 70000 wraps to 4464, where the
// far side answers.
TEST(RouteKillSwitch, NoUsableNodeLocksDownToLoopbackAlone) {
  FarSide far;
  ASSERT_TRUE(far.ok());
  int wrapped = far.Listen("10.203.0.2", 70000 - 65536);
  ASSERT_GE(wrapped, 0);
  char tmpl[] = "/tmp/killswitch-unusable-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/nodes.json")
      << R"([{"ID":"wide","Host":"10.203.0.2","Port":70000,"Type":"SOCKS5","Region":"Far"}])";
  SetChain({});
  const std::string before = Chain();
  const std::string loopback_only =
      "-P OUTPUT DROP\n" + std::string("-A OUTPUT -o lo") + kOwn + "\n";

  Engine::Options options;
  options.workdir = dir;
  options.args = {"--route"};
  Engine engine(options);
  for (const char* id : {"nowhere", "wide"}) {
    SCOPED_TRACE(id);
    Api("POST", "/connect", std::string(R"({"node_id":")") + id + R"("})");
    EXPECT_TRUE(ChainBecomes([&](const std::string& c) { return c == loopback_only; }, kTwoPeriods))
        << Chain();
    Api("POST", "/disconnect", "");
    EXPECT_TRUE(ChainBecomes([&](const std::string& c) { return c == before; }, kTwoPeriods))
        << Chain();
  }
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(), 0);
  ::close(wrapped);
  std::filesystem::remove_all(dir);
}

// Connects the route-mode engine to a node it does not have; true once the kill switch has locked
// the firewall down for it.
bool LocksDownToNowhere() {
  Api("POST", "/connect", R"({"node_id":"nowhere"})");
  return ChainBecomes([](const std::string& c) { return c.starts_with("-P OUTPUT DROP"); },
                      kTwoPeriods);
}

// A closed terminal or a dropped remote session (SIGHUP), or SIGQUIT, must not end a route-mode
// engine without its shutdown: a lockdown would stay in force with nobody told.
TEST(RouteKillSwitch, HangUpAndQuitShutDownAsTerminateDoes) {
  char tmpl[] = "/tmp/killswitch-hangup-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/nodes.json") << "[]";
  SetChain({"-A OUTPUT -p tcp --dport 25 -j DROP"});
  SetChain6({});
  const std::string before = Chain(), before6 = Chain6();
  for (int signal : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    Engine::Options options;
    options.workdir = dir;
    options.args = {"--route"};
    Engine engine(options);
    ASSERT_TRUE(LocksDownToNowhere()) << Chain();
    engine.Signal(signal);
    EXPECT_EQ(engine.Wait(), 0);
    EXPECT_EQ(Chain(), before);
    EXPECT_EQ(Chain6(), before6);
    EXPECT_NE(engine.Stdout().find("[SYS] Shutdown signal received."), std::string::npos)
        << engine.Stdout();
  }
  SetChain({});
  std::filesystem::remove_all(dir);
}

// What a crash in the middle of a lockdown leaves: our rules, policy DROP, and the record.
void LeaveLockdown() {
  SetChain({"-A OUTPUT -p tcp --dport 25 -j DROP", std::string("-A OUTPUT -o lo") + kOwn,
            std::string("-A OUTPUT -d 10.203.0.2") + kOwn, "-P OUTPUT DROP"});
  SetChain6({std::string("-A OUTPUT -o lo") + kOwn, std::string("-A OUTPUT -d fd00:203::2") + kOwn,
             "-P OUTPUT DROP"});
  std::filesystem::create_directories("/run/veltrane");
  ::chmod("/run/veltrane", 0700);
  std::ofstream(Record())
      << "boot " << BootId()
      << "\npolicy ACCEPT\nallow lo\nallow 10.203.0.2\npolicy6 ACCEPT\nallow6 lo\nallow6 "
         "fd00:203::2\n";
}

TEST(RouteKillSwitch, LeftoverLockdownIsUndoneAtStartAndByRestoreFirewall) {
  SetChain({"-A OUTPUT -p tcp --dport 25 -j DROP"});
  const std::string before = Chain(), before6 = "-P OUTPUT ACCEPT\n";
  char tmpl[] = "/tmp/killswitch-leftover-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  // --restore-firewall, from a directory that is not the engine's: only the undo, no banner, no
  // listener, and what it set back.
  LeaveLockdown();
  CommandResult r =
      RunCommand({"sh", "-c", "cd / && exec '" + EngineBinary() + "' --restore-firewall"}, 10000ms);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("VELTRANE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out,
            "[KILLSWITCH] Undid the lockdown of an earlier run.\n"
            "[KILLSWITCH] Restored iptables: policy ACCEPT, removed lo 10.203.0.2\n"
            "[KILLSWITCH] Restored ip6tables: policy ACCEPT, removed lo fd00:203::2\n");
  EXPECT_EQ(Chain(), before);
  EXPECT_EQ(Chain6(), before6);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  // Nothing left: a second run succeeds, changes nothing and says so.
  r = RunCommand({"sh", "-c", "cd / && exec '" + EngineBinary() + "' --restore-firewall"}, 10000ms);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "[KILLSWITCH] No lockdown to undo.\n");
  EXPECT_EQ(Chain(), before);

  // A record from before the last boot names nothing in place: it is removed, and said so.
  std::ofstream(Record()) << "boot 0\npolicy DROP\nallow lo\n";
  r = RunCommand(
      {"sh", "-c", "cd '" + dir + "' && exec '" + EngineBinary() + "' --restore-firewall"},
      10000ms);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "[KILLSWITCH] Removed the lockdown record of an earlier boot; nothing to undo.\n");
  EXPECT_EQ(Chain(), before);
  EXPECT_FALSE(std::filesystem::exists(Record()));

  // An engine started without options undoes it before it starts watching.
  LeaveLockdown();
  {
    Engine::Options options;
    options.workdir = dir;
    Engine engine(options);
    EXPECT_EQ(Chain(), before);
    EXPECT_EQ(Chain6(), before6);
    EXPECT_FALSE(std::filesystem::exists(Record()));
    engine.Signal(SIGTERM);
    EXPECT_EQ(engine.Wait(), 0);
  }
  SetChain({});
  SetChain6({});
  std::filesystem::remove_all(dir);
}

// What a local user may plant where root looks for a lockdown record: this namespace's record
// (root's own directory, here planted by the test), and the working directory an older version kept
// its record in, which under `make run` is the user's checkout. The engine starts and serves, says
// why it refused each, acts on none, and writes nowhere through them; --restore-firewall says why
// and fails.
TEST(KillSwitch, PlantedRecordsAreRefusedAndNeverHoldStartUp) {
  SetChain({"-A OUTPUT -p tcp --dport 25 -j DROP"});
  const std::string before = Chain();
  // Acted on, this would set the policy to DROP.
  const std::string lockdown = "boot " + BootId() + "\npolicy DROP\nallow lo\n";
  std::string many = "boot " + BootId() + "\npolicy DROP\n";
  for (int i = 0; i < 65; ++i) many += "allow lo\n";
  struct Case {
    const char* name;
    bool legacy;  // in the working directory, else at this namespace's record
    std::function<void(const std::string& path, const std::string& victim)> plant;
    std::string why;
  };
  const Case kCases[] = {
      {"link to another file", false,
       [](const std::string& path, const std::string& victim) {
         std::filesystem::create_symlink(victim, path);
       },
       "a symbolic link"},
      {"link to /dev/zero", false,
       [](const std::string& path, const std::string&) {
         std::filesystem::create_symlink("/dev/zero", path);
       },
       "a symbolic link"},
      {"FIFO", false,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"64 MiB of garbage", false,
       [](const std::string& path, const std::string&) {
         std::filesystem::resize_file((std::ofstream(path), path), 64 << 20);
       },
       "larger than 65536 bytes"},
      {"more than 64 rules", false,
       [&many](const std::string& path, const std::string&) { std::ofstream(path) << many; },
       "more than 64 rules"},
      {"another user's file", false,
       [&lockdown](const std::string& path, const std::string&) {
         std::ofstream(path) << lockdown;
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       "owned by another user (uid 65534)"},
      {"old record in a directory others can write", true,
       [&lockdown](const std::string& path, const std::string&) {
         std::ofstream(path) << lockdown;
         ::chmod(std::filesystem::path(path).parent_path().c_str(), 0777);
       },
       "is writable by others"},
      {"old record that is a link", true,
       [](const std::string& path, const std::string& victim) {
         std::filesystem::create_symlink(victim, path);
       },
       "a symbolic link"},
  };
  std::filesystem::create_directories("/run/veltrane");
  ::chmod("/run/veltrane", 0700);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/killswitch-planted-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/configs");
    std::ofstream(dir + "/configs/nodes.json") << "[]";
    const std::string victim = dir + ".victim";
    std::ofstream(victim) << lockdown;
    const std::string path = c.legacy ? dir + "/killswitch.record" : Record();
    c.plant(path, victim);
    {
      Engine::Options options;
      options.workdir = dir;
      Engine engine(options);
      EXPECT_TRUE(Opens("127.0.0.1", 1080, 2000ms));
      EXPECT_NE(engine.Stderr().find("[KILLSWITCH] Failed to undo the lockdown of an earlier run: "
                                     "lockdown record: "),
                std::string::npos)
          << engine.Stderr();
      EXPECT_NE(engine.Stderr().find(c.why), std::string::npos) << engine.Stderr();
    }
    CommandResult r = RunCommand(
        {"sh", "-c", "cd '" + dir + "' && exec '" + EngineBinary() + "' --restore-firewall"},
        10000ms);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(Chain(), before);
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), lockdown);
    // Refused is not removed: what stood there still does.
    EXPECT_TRUE(std::filesystem::symlink_status(path).type() !=
                std::filesystem::file_type::not_found);
    std::filesystem::remove(path);
    std::filesystem::remove(victim);
    std::filesystem::remove_all(dir);
  }
  SetChain({});
}

// A lockdown's record once went through a fixed temporary name beside it, and a link planted under
// that name had root write the record into any file. Neither the old name in the working directory
// nor the same beside this namespace's record is written through.
TEST(RouteKillSwitch, LockdownNeverWritesThroughAPlantedTemporaryName) {
  char tmpl[] = "/tmp/killswitch-tmp-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/nodes.json") << "[]";
  const std::string victim = dir + ".victim";
  std::ofstream(victim) << "someone else's";
  std::filesystem::create_directories("/run/veltrane");
  ::chmod("/run/veltrane", 0700);
  std::filesystem::create_symlink(victim, dir + "/killswitch.record.tmp");
  std::filesystem::create_symlink(victim, Record() + ".tmp");
  SetChain({});
  SetChain6({});
  const std::string before = Chain(), before6 = Chain6();

  Engine::Options options;
  options.workdir = dir;
  options.args = {"--route"};
  Engine engine(options);
  ASSERT_TRUE(LocksDownToNowhere()) << Chain();
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(Record())));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
  EXPECT_EQ(engine.Stdout().find("Crash recovery is off"), std::string::npos) << engine.Stdout();
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(), 0);
  EXPECT_EQ(Chain(), before);
  EXPECT_EQ(Chain6(), before6);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  std::filesystem::remove(Record() + ".tmp");
  std::filesystem::remove(victim);
  std::filesystem::remove_all(dir);
}

// An undo of a leftover lockdown that fails at start leaves its record; the engine runs on, and
// its first lockdown takes the record's prior policy instead of the DROP it finds, so a restore
// brings back the chains from before the crash.
TEST(RouteKillSwitch, LeftoverWhoseUndoFailedIsRestoredByTheNextLockdownsRestore) {
  FarSide far;
  ASSERT_TRUE(far.ok());
  int node = far.Listen("10.203.0.2", 0);
  ASSERT_GE(node, 0);
  const uint16_t node_port = killswitch::testing::PortOf(node);
  char tmpl[] = "/tmp/killswitch-adopt-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/nodes.json") << R"([{"ID":"far","Host":"10.203.0.2","Port":)"
                                             << node_port << R"(,"Type":"SOCKS5","Region":"Far"}])";
  // The first attempt to set the policy back fails, as a busy lock would make it.
  {
    std::ofstream script(dir + "/bin/iptables");
    script << "#!/bin/sh\nif [ \"$*\" = '-P OUTPUT ACCEPT' ] && [ ! -e '" << dir
           << "/failed' ]; then touch '" << dir << "/failed'; exit 4; fi\nexec "
           << Sh("command -v iptables | tr -d '\\n'") << " \"$@\"\n";
  }
  ::chmod((dir + "/bin/iptables").c_str(), 0755);
  SetChain({"-A OUTPUT -p tcp --dport 25 -j DROP"});
  SetChain6({});
  const std::string before = Chain(), before6 = Chain6();
  LeaveLockdown();

  Engine::Options options;
  options.workdir = dir;
  options.path_prefix = dir + "/bin";
  options.args = {"--route"};
  Engine engine(options);
  ASSERT_NE(Api("POST", "/connect", R"({"node_id":"far"})").find("connected"), std::string::npos);
  EXPECT_NE(engine.Stderr().find("[KILLSWITCH] Failed to undo the lockdown of an earlier run"),
            std::string::npos)
      << engine.Stderr();
  ::close(node);
  ASSERT_TRUE(ChainBecomes(
      [](const std::string& chain) {
        // The leftover's rule for an IPv6 address of the node is gone: the lockdown is done.
        return chain.find(std::string("-A OUTPUT -d 10.203.0.2/32") + kOwn) != std::string::npos &&
               Locked6(Chain6());
      },
      kTwoPeriods))
      << Chain() << Chain6();
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(), 0);
  EXPECT_EQ(Chain(), before);
  EXPECT_EQ(Chain6(), before6);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  EXPECT_NE(engine.Stdout().find("[KILLSWITCH] Firewall routing restored."), std::string::npos);
  SetChain({});
  SetChain6({});
  std::filesystem::remove_all(dir);
}

// The service's unit confines the engine (a bounding set of CAP_NET_ADMIN and CAP_NET_RAW, no new
// privileges, a read-only system but for its working directory, its runtime directory and iptables'
// lock file). Under that confinement a lockdown still takes effect and is recorded, and after a
// crash the unit's ExecStopPost, --restore-firewall, still undoes it.
TEST(RouteKillSwitch, LockdownAndItsUndoWorkUnderTheServiceConfinement) {
  const std::vector<std::string> sandbox = {VELTRANE_SERVICE_SANDBOX, VELTRANE_SERVICE_UNIT};
  auto confined = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), sandbox.begin(), sandbox.end());
    return argv;
  };
  // The confinement is real: no other capability, and the system is read-only.
  CommandResult probe = RunCommand(
      confined({"sh", "-c", "grep CapBnd /proc/self/status; touch /usr/veltrane-probe"}), 10000ms);
  EXPECT_NE(probe.status, 0);
  EXPECT_NE(probe.out.find("CapBnd:\t0000000000003000"), std::string::npos) << probe.out;
  EXPECT_NE(probe.err.find("Read-only file system"), std::string::npos) << probe.err;

  FarSide far;
  ASSERT_TRUE(far.ok());
  int node = far.Listen("10.203.0.2", 0);
  ASSERT_GE(node, 0);
  // Outside /tmp, which the unit keeps writable: here only the working directory is. Removed
  // however the test ends.
  char tmpl[] = "/var/tmp/killswitch-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::unique_ptr<const std::string, void (*)(const std::string*)> remove_dir(
      &dir, [](const std::string* d) { std::filesystem::remove_all(*d); });
  std::filesystem::create_directories(dir + "/configs");
  std::ofstream(dir + "/configs/nodes.json")
      << R"([{"ID":"far","Host":"10.203.0.2","Port":)" << killswitch::testing::PortOf(node)
      << R"(,"Type":"SOCKS5","Region":"Far"}])";
  SetChain({"-A OUTPUT -p tcp --dport 25 -j DROP"});
  SetChain6({});
  const std::string before = Chain(), before6 = Chain6();
  auto locked = [](const std::string& chain) {
    return chain.rfind("-P OUTPUT DROP\n", 0) == 0 &&
           chain.find(std::string("-A OUTPUT -d 10.203.0.2/32") + kOwn) != std::string::npos &&
           Locked6(Chain6());
  };

  Engine::Options options;
  options.workdir = dir;
  options.argv_prefix = sandbox;
  options.args = {"--route"};
  Engine engine(options);
  ASSERT_NE(Api("POST", "/connect", R"({"node_id":"far"})").find("connected"), std::string::npos);
  ::close(node);
  ASSERT_TRUE(ChainBecomes(locked, kTwoPeriods)) << Chain() << Chain6() << engine.Stdout();
  EXPECT_TRUE(std::filesystem::exists(Record()));
  EXPECT_EQ(engine.Stdout().find("Failed to lock down"), std::string::npos) << engine.Stdout();

  // A crash leaves the lockdown in place; the unit's stop command undoes it.
  engine.Signal(SIGKILL);
  engine.Wait();
  EXPECT_TRUE(locked(Chain())) << Chain() << Chain6();
  CommandResult r = RunCommand({"sh", "-c",
                                "cd '" + dir + "' && exec '" + sandbox[0] + "' '" + sandbox[1] +
                                    "' '" + EngineBinary() + "' --restore-firewall"},
                               10000ms);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Chain(), before);
  EXPECT_EQ(Chain6(), before6);
  EXPECT_FALSE(std::filesystem::exists(Record()));
  SetChain({});
}

}  // namespace
}  // namespace veltrane::testing
