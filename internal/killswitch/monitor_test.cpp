#include "internal/killswitch/monitor.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/killswitch/testing.h"

namespace veltrane::killswitch {
namespace {

using namespace std::chrono_literals;
using testing::IptablesTest;
using testing::NoPrograms;
using testing::StandIn;
using Lines = std::vector<std::string>;

constexpr auto kPeriod = 10ms;
constexpr char kDetected[] = "[KILLSWITCH] Tunnel drop detected! Engaging firewall lockout.";
constexpr char kRestored[] = "[KILLSWITCH] Firewall routing restored.";

// Collects logged lines.
class Log {
 public:
  Logger logger() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  Lines lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  Lines lines_;
};

// A check that reports the tunnel down for its first `failures` calls and up afterwards.
class Check {
 public:
  explicit Check(int failures) : failures_(failures) {}
  std::function<bool()> fn() {
    return [this] {
      std::lock_guard lock(mu_);
      ++calls_;
      cv_.notify_all();
      return calls_ > failures_;
    };
  }
  // Waits until the check has been called `n` times in all. Checks and lockdowns run one after
  // the other, so once call failures+1 has come every lockdown has finished.
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return calls_ >= n; })) << "check never called";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  const int failures_;
};

// Records what the monitor asks of it. Lockdown can be held until the test releases it.
class FakeFirewall : public Firewall {
 public:
  FirewallResult Lockdown(const std::vector<std::string>& allowed) override {
    std::string call = "lockdown";
    for (const auto& a : allowed) call += " " + a;
    Record(call);
    if (hold_) {
      in_lockdown_ = true;
      entered_.set_value();
      release_.get_future().wait();
      in_lockdown_ = false;
    }
    if (lockdown_succeeds_) return std::nullopt;
    return FirewallError{"fake lockdown", {}};  // ignored by the monitor
  }
  FirewallResult Restore() override {
    EXPECT_FALSE(in_lockdown_) << "restore overlapped a lockdown";
    Record("restore");
    return restore_error_;
  }
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  Lines calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool hold_ = false;
  bool lockdown_succeeds_ = false;
  std::atomic<bool> in_lockdown_ = false;
  std::promise<void> entered_, release_;
  FirewallResult restore_error_;

 private:
  std::mutex mu_;
  Lines calls_;
};

// An io_context run by two threads, like the engine's.
class IoThreads {
 public:
  IoThreads() {
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  net::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  std::thread threads_[2];
};

class MonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<CheckMonitor> Make(std::function<bool()> check, std::shared_ptr<Firewall> fw,
                                     Logger logger) {
    return NewMonitor(io_.executor(), kPeriod, std::move(check), std::move(fw), std::move(logger));
  }
  IoThreads io_;
  Log log_;
};

TEST_F(MonitorTest, SecondStartIsIgnoredTargetIncluded) {
  auto fw = std::make_shared<FakeFirewall>();
  Check check(1);
  auto m = Make(check.fn(), fw, log_.logger());
  m->Start("192.0.2.1");
  m->Start("192.0.2.2");
  check.WaitForCalls(2);
  m->Stop();
  EXPECT_EQ(fw->calls(), (Lines{"lockdown 192.0.2.1", "restore"}));
  EXPECT_EQ(log_.lines(), (Lines{kDetected, kRestored}));
}

TEST_F(MonitorTest, StopOnlyActsOnARunningMonitor) {
  auto fw = std::make_shared<FakeFirewall>();
  Check first(0);
  auto m = Make(first.fn(), fw, log_.logger());
  m->Stop();  // never started
  EXPECT_TRUE(fw->calls().empty());
  EXPECT_TRUE(log_.lines().empty());

  m->Start("192.0.2.1");
  first.WaitForCalls(1);
  m->Stop();
  m->Stop();
  EXPECT_EQ(fw->calls(), Lines{"restore"});
  EXPECT_EQ(log_.lines(), Lines{kRestored});
}

TEST_F(MonitorTest, RestartsAfterStopWithTheNewTarget) {
  auto fw = std::make_shared<FakeFirewall>();
  Check check(100);  // always down for this test
  auto m = Make(check.fn(), fw, log_.logger());
  m->Start("192.0.2.1");
  check.WaitForCalls(1);
  m->Stop();
  m->Start("192.0.2.2");
  check.WaitForCalls(check.calls() + 1);
  m->Stop();
  Lines calls = fw->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), "lockdown 192.0.2.1");
  EXPECT_EQ(calls.back(), "restore");
  auto second = std::find(calls.begin(), calls.end(), "restore") + 1;
  ASSERT_NE(second, calls.end());
  EXPECT_EQ(*second, "lockdown 192.0.2.2");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "restore"), 2);
}

TEST_F(MonitorTest, StopWaitsForALockdownUnderWay) {
  auto fw = std::make_shared<FakeFirewall>();
  fw->hold_ = true;
  Check check(1);
  auto m = Make(check.fn(), fw, log_.logger());
  m->Start("192.0.2.1");
  fw->entered_.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { m->Stop(); });
  // Give a faulty Stop the chance to restore early; FakeFirewall::Restore checks for overlap.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  fw->release_.set_value();
  stopped.get();
  EXPECT_EQ(fw->calls(), (Lines{"lockdown 192.0.2.1", "restore"}));
}

TEST_F(MonitorTest, RestoreFailureIsLogged) {
  auto fw = std::make_shared<FakeFirewall>();
  fw->restore_error_ =
      FirewallError{"iptables restore policy", CommandError{"iptables", true, {}, 256}};
  Check check(0);
  auto m = Make(check.fn(), fw, log_.logger());
  m->Start("192.0.2.1");
  check.WaitForCalls(1);
  m->Stop();
  EXPECT_EQ(
      log_.lines(),
      Lines{"[KILLSWITCH] Failed to restore firewall: iptables restore policy: exit status 1"});
}

TEST_F(MonitorTest, WithoutALoggerRunsTheSameStepsSilently) {
  auto fw = std::make_shared<FakeFirewall>();
  Check check(2);
  auto m = Make(check.fn(), fw, nullptr);
  m->Start("192.0.2.1");
  check.WaitForCalls(3);
  m->Stop();
  EXPECT_EQ(fw->calls(), (Lines{"lockdown 192.0.2.1", "lockdown 192.0.2.1", "restore"}));
}

// A lockdown is reported once it is in place, and its end once the restore has succeeded; a
// failed lockdown or restore changes nothing reported.
TEST_F(MonitorTest, ReportsTheLockdownItHolds) {
  struct Case {
    std::string name;
    bool lockdown_succeeds;
    bool restore_fails;
    Lines want;
  };
  const Case kCases[] = {
      {"held and lifted", true, false, {"locked", "unlocked"}},
      {"lockdown fails", false, false, {"unlocked"}},
      {"restore fails", true, true, {"locked"}},
  };
  for (const Case& c : kCases) {
    auto fw = std::make_shared<FakeFirewall>();
    fw->lockdown_succeeds_ = c.lockdown_succeeds;
    if (c.restore_fails) fw->restore_error_ = FirewallError{"iptables restore policy", {}};
    Check check(1);
    std::mutex mu;
    Lines reports;
    auto m = NewMonitor(io_.executor(), kPeriod, check.fn(), fw, nullptr, [&](bool on) {
      std::lock_guard lock(mu);
      reports.push_back(on ? "locked" : "unlocked");
    });
    m->Start("192.0.2.1");
    check.WaitForCalls(3);
    m->Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, c.want) << c.name;
  }
}

// The monitor driving the real iptables through a logging stand-in.
class MonitorWithIptables : public IptablesTest {
 protected:
  IoThreads io_;
};

TEST_F(MonitorWithIptables, LocksDownOnEachFailedCheckAndRestoresOnStop) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    int failures;
  };
  const Case kCases[] = {
      {"never fails, own rules and policy DROP",
       {"-A OUTPUT -d 10.1.1.1/32 -j ACCEPT", "-P OUTPUT DROP"},
       0},
      {"fails once, own rule", {"-A OUTPUT -p tcp --dport 25 -j DROP"}, 1},
      {"fails three times", {}, 3},
  };
  const std::string target = "192.0.2.53";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& args : c.setup) Iptables(args);
    const std::string before = Chain();
    StandIn iptables(iptables_);
    Log log;
    Check check(c.failures);
    auto m = NewMonitor(io_.executor(), kPeriod, check.fn(), std::make_shared<linuxFirewall>(),
                        log.logger());
    m->Start(target);
    check.WaitForCalls(c.failures + 2);

    std::string locked = before;
    Lines calls, lines;
    for (int i = 0; i < c.failures; ++i) {
      locked += "-A OUTPUT -d " + target + "/32 -j ACCEPT\n";
      calls.insert(calls.end(), {"-A OUTPUT -d " + target + " -j ACCEPT", "-P OUTPUT DROP"});
      lines.push_back(kDetected);
    }
    if (c.failures > 0) locked.replace(0, locked.find('\n'), "-P OUTPUT DROP");
    EXPECT_EQ(Chain(), locked);

    m->Stop();
    EXPECT_EQ(Chain(), before);
    if (c.failures > 0) calls.push_back("-P OUTPUT ACCEPT");
    for (int i = 0; i < c.failures; ++i) calls.push_back("-D OUTPUT -d " + target + " -j ACCEPT");
    EXPECT_EQ(iptables.Calls(), calls);
    lines.push_back(kRestored);
    EXPECT_EQ(log.lines(), lines);
  }
}

TEST_F(MonitorWithIptables, MissingIptablesLocksNothingDown) {
  Log log;
  Check check(1);
  {
    NoPrograms none;
    auto m = NewMonitor(io_.executor(), kPeriod, check.fn(), std::make_shared<linuxFirewall>(),
                        log.logger());
    m->Start("192.0.2.53");
    check.WaitForCalls(2);
    m->Stop();
  }
  EXPECT_EQ(log.lines(), (Lines{kDetected, kRestored}));
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
}

}  // namespace
}  // namespace veltrane::killswitch

namespace veltrane::killswitch {
namespace {

using namespace std::chrono_literals;
using testing::IptablesTest;
using testing::StandIn;
using Lines = std::vector<std::string>;

constexpr char kOwn[] = " -m comment --comment veltrane -j ACCEPT";

// A node on a loopback address that can be stopped and started again on the same port.
class Node {
 public:
  explicit Node(const char* address) : address_(address) {
    Up();
    port_ = testing::PortOf(fd_);
  }
  ~Node() { Down(); }
  void Up() { ASSERT_GE(fd_ = testing::ListenTCP(address_, port_), 0); }
  void Down() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  const char* address_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The engine's side of route mode: the target the monitor asks for, settable by the test, and a
// resolver with two names. Counts the monitor's questions so the test can wait for checks.
class Route {
 public:
  RouteOptions options(std::shared_ptr<RouteFirewall> fw) {
    RouteOptions o;
    o.firewall = std::move(fw);
    o.target = [this] {
      std::lock_guard lock(mu_);
      ++asked_;
      cv_.notify_all();
      return target_;
    };
    o.resolve = [this](const std::string& host) -> Lines {
      std::lock_guard lock(mu_);
      resolved_.push_back(host);
      if (host == "node-a") return {"127.0.0.1"};
      if (host == "node-b") return {"127.0.0.2"};
      return {};
    };
    return o;
  }
  void Set(std::optional<Target> t) {
    std::lock_guard lock(mu_);
    target_ = std::move(t);
  }
  // Failover as the engine does it, in short: after a failed check, `candidate` is probed, and
  // when it answers it becomes the target. Records each check's cause and each probe's outcome;
  // `after_probe` runs once each probe is over.
  void Failover(RouteOptions& o, Target candidate, std::function<void()> after_probe) {
    o.after_check = [this, candidate, after_probe](const std::string& cause, const Probe& probe) {
      std::vector<std::string> causes;
      if (!cause.empty()) causes = probe({candidate});
      if (!cause.empty() && after_probe) after_probe();
      std::lock_guard lock(mu_);
      checks_.push_back(cause);
      if (causes.empty()) return false;
      probes_.push_back(causes[0]);
      if (!causes[0].empty()) return false;
      target_ = candidate;
      return true;
    };
  }
  Lines checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  Lines probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }
  // Waits until `n` more checks have asked; the one before the last has then finished.
  void WaitForChecks(int n) {
    std::unique_lock lock(mu_);
    const int until = asked_ + n;
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return asked_ >= until; })) << "no check";
  }
  Lines resolved() {
    std::lock_guard lock(mu_);
    return resolved_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Target> target_;
  int asked_ = 0;
  Lines resolved_;
  Lines checks_, probes_;
};

class RouteMonitorTest : public IptablesTest {
 protected:
  std::unique_ptr<RouteMonitor> Make() {
    return NewRouteMonitor(io_.executor(), kPeriod,
                           route_.options(std::make_shared<RouteFirewall>(record_)), log_.logger());
  }
  auto MakeWithFailover(Target candidate, std::function<void()> after_probe = nullptr) {
    RouteOptions options = route_.options(std::make_shared<RouteFirewall>(record_));
    route_.Failover(options, std::move(candidate), std::move(after_probe));
    return NewRouteMonitor(io_.executor(), kPeriod, std::move(options), log_.logger());
  }
  static std::string Locked(const std::string& before, const std::string& address) {
    std::string chain =
        before + "-A OUTPUT -o lo" + kOwn + "\n-A OUTPUT -d " + address + "/32" + kOwn + "\n";
    return chain.replace(0, chain.find('\n'), "-P OUTPUT DROP");
  }
  testing::TempDir dir_;
  const std::string record_ = dir_.path() + "/lockdown";
  IoThreads io_;
  Log log_;
  Route route_;
};

TEST_F(RouteMonitorTest, LocksDownOnceAndRestoresWhenTheNodeAnswersOrTheEngineDisconnects) {
  // A host that drops by default and allows its own loopback.
  Iptables("-A OUTPUT -o lo -j ACCEPT");
  Iptables("-A OUTPUT -p tcp --dport 25 -j DROP");
  Iptables("-P OUTPUT DROP");
  const std::string before = Chain();
  Node node("127.0.0.1");
  route_.Set(Target{"node-a", node.port()});
  StandIn iptables(iptables_);
  auto m = Make();
  m->Start();
  route_.WaitForChecks(3);
  EXPECT_TRUE(iptables.Calls().empty());  // the node answers: nothing to do

  node.Down();
  route_.WaitForChecks(4);  // three failing checks, one lockdown
  EXPECT_EQ(Chain(), Locked(before, "127.0.0.1"));
  EXPECT_EQ(iptables.Calls().size(), 4u);  // read policy, two allow rules, drop
  EXPECT_EQ(log_.lines(), Lines{kDetected});
  // Resolved before the lockdown, then pinned: the failing checks under it resolve nothing.
  const size_t resolved = route_.resolved().size();
  route_.WaitForChecks(2);
  EXPECT_EQ(route_.resolved().size(), resolved);

  node.Up();
  route_.WaitForChecks(2);
  EXPECT_EQ(Chain(), before);  // the host's own DROP policy included
  EXPECT_EQ(log_.lines(), (Lines{kDetected, kRestored}));

  node.Down();
  route_.WaitForChecks(2);
  EXPECT_EQ(Chain(), Locked(before, "127.0.0.1"));
  route_.Set(std::nullopt);  // disconnected
  route_.WaitForChecks(2);
  EXPECT_EQ(Chain(), before);
  m->Stop();
  EXPECT_EQ(log_.lines(), (Lines{kDetected, kRestored, kDetected, kRestored, kRestored}));
  EXPECT_EQ(Chain(), before);
}

TEST_F(RouteMonitorTest, NewActiveNodeGetsItsRuleBeforeTheOldOneGoesAndStopRestores) {
  const std::string before = Chain();
  Node a("127.0.0.1"), b("127.0.0.2");
  a.Down();
  b.Down();
  route_.Set(Target{"node-a", a.port()});
  auto m = Make();
  m->Start();
  route_.WaitForChecks(2);
  ASSERT_EQ(Chain(), Locked(before, "127.0.0.1"));

  StandIn iptables(iptables_);
  route_.Set(Target{"node-b", b.port()});
  route_.WaitForChecks(3);
  EXPECT_EQ(Chain(), Locked(before, "127.0.0.2"));
  EXPECT_EQ(iptables.Calls(), (Lines{std::string("-A OUTPUT -d 127.0.0.2") + kOwn,
                                     std::string("-D OUTPUT -d 127.0.0.1") + kOwn}));
  EXPECT_EQ(log_.lines(), Lines{kDetected});

  m->Stop();
  EXPECT_EQ(Chain(), before);
  EXPECT_FALSE(std::filesystem::exists(record_));
  EXPECT_EQ(log_.lines(), (Lines{kDetected, kRestored}));
}

// With failover, a failed check is reported first; when the engine moves to a node that answers,
// nothing is locked down.
TEST_F(RouteMonitorTest, AMoveToAnAnsweringNodeTakesThePlaceOfALockdown) {
  const std::string before = Chain();
  Node a("127.0.0.1"), b("127.0.0.2");
  a.Down();
  route_.Set(Target{"node-a", a.port()});
  StandIn iptables(iptables_);
  auto m = MakeWithFailover(Target{"node-b", b.port()});
  m->Start();
  route_.WaitForChecks(4);
  m->Stop();
  EXPECT_EQ(Chain(), before);
  EXPECT_TRUE(iptables.Calls().empty());
  Lines checks = route_.checks();
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0], "connect: connection refused");
  EXPECT_EQ(checks[1], "");  // the new node's check
  EXPECT_EQ(route_.probes(), Lines{""});
  EXPECT_EQ(log_.lines(), Lines{kRestored});  // Stop's, with nothing to restore
}

// Under a lockdown a probe lets the candidate out for its own time only; once the candidate
// answers, the engine moves to it and the lockdown is lifted.
TEST_F(RouteMonitorTest, ProbesUnderALockdownOpenTheCandidateForTheirTimeOnly) {
  const std::string before = Chain();
  Node a("127.0.0.1"), b("127.0.0.2");
  a.Down();
  b.Down();
  route_.Set(Target{"node-a", a.port()});
  // In place before the monitor's thread starts and until it has stopped: PATH must not change
  // while that thread runs iptables.
  StandIn iptables(iptables_);
  std::mutex mu;
  Lines after_probes;  // the chain as each probe left it
  auto m = MakeWithFailover(Target{"node-b", b.port()}, [&] {
    const std::string chain = Chain();
    std::lock_guard lock(mu);
    after_probes.push_back(chain);
  });
  m->Start();
  // Between probes the lockdown is the locked-down node's alone.
  std::string chain;
  for (int i = 0; i < 600 && (chain = Chain()) != Locked(before, "127.0.0.1"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(chain, Locked(before, "127.0.0.1"));

  {
    route_.WaitForChecks(3);
    // Each probe adds the candidate's rule and deletes it again (the window may cut a pair).
    Lines calls;
    for (std::string& call : iptables.Calls()) {
      if (call.find("127.0.0.2") != std::string::npos) calls.push_back(std::move(call));
    }
    const std::string add = std::string("-A OUTPUT -d 127.0.0.2") + kOwn;
    const std::string del = std::string("-D OUTPUT -d 127.0.0.2") + kOwn;
    if (!calls.empty() && calls.front() == del) calls.erase(calls.begin());
    if (!calls.empty() && calls.back() == add) calls.pop_back();
    ASSERT_GE(calls.size(), 2u);
    ASSERT_EQ(calls.size() % 2, 0u);
    for (size_t i = 0; i < calls.size(); i += 2) {
      EXPECT_EQ(calls[i], add);
      EXPECT_EQ(calls[i + 1], del);
    }
  }
  {
    std::lock_guard lock(mu);
    ASSERT_GE(after_probes.size(), 2u);
    // The first probe came before the lockdown; each later one left it as it found it.
    for (size_t i = 1; i < after_probes.size(); ++i) {
      EXPECT_EQ(after_probes[i], Locked(before, "127.0.0.1"));
    }
  }
  for (const std::string& p : route_.probes()) EXPECT_EQ(p, "connect: connection refused");

  b.Up();
  route_.WaitForChecks(2);
  EXPECT_EQ(Chain(), before);
  m->Stop();
  EXPECT_EQ(Chain(), before);
  EXPECT_EQ(route_.probes().back(), "");
  EXPECT_EQ(log_.lines(), (Lines{kDetected, kRestored, kRestored}));  // the move's, then Stop's
}

// The engine state hears of every check of the watched node and of the lockdown it leads to.
TEST_F(RouteMonitorTest, ReportsEachCheckAndTheLockdown) {
  Node node("127.0.0.1");
  const Target target{"node-a", node.port()};
  route_.Set(target);
  RouteOptions options = route_.options(std::make_shared<RouteFirewall>(record_));
  control::EngineState state;
  options.checked = [&state](const control::NodeCheck& c) { state.RecordCheck(c); };
  options.locked = [&state](bool on) { state.SetLockdown(on); };
  auto m = NewRouteMonitor(io_.executor(), kPeriod, std::move(options), log_.logger());
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t start = now_ms();
  m->Start();
  route_.WaitForChecks(2);
  std::optional<control::NodeCheck> check = state.LastCheck();
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->target, target);
  EXPECT_TRUE(check->alive);
  EXPECT_GE(check->latency_ms, 0);
  EXPECT_LT(check->latency_ms, 2000);
  EXPECT_GE(check->at_ms, start);
  EXPECT_LE(check->at_ms, now_ms());
  EXPECT_FALSE(state.Lockdown());

  node.Down();
  route_.WaitForChecks(2);
  EXPECT_FALSE(state.LastCheck()->alive);
  EXPECT_TRUE(state.Lockdown());
  node.Up();
  route_.WaitForChecks(2);
  EXPECT_TRUE(state.LastCheck()->alive);
  EXPECT_FALSE(state.Lockdown());

  node.Down();
  route_.WaitForChecks(2);
  EXPECT_TRUE(state.Lockdown());
  m->Stop();
  EXPECT_FALSE(state.Lockdown());
}

// A TLS server on 127.0.0.1 with `cert` and `key` that takes handshakes and nothing more.
class TLSServer {
 public:
  TLSServer(const std::string& cert, const std::string& key)
      : fd_(testing::ListenTCP("127.0.0.1", 0)), ctx_(SSL_CTX_new(TLS_server_method())) {
    // A handshake the client has given up on fails with EPIPE, not a signal ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        SSL* s = SSL_new(ctx_);
        SSL_set_fd(s, c);
        SSL_accept(s);
        SSL_free(s);
        ::close(c);
      }
    });
  }
  ~TLSServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return testing::PortOf(fd_); }

 private:
  int fd_;
  SSL_CTX* ctx_;
  std::thread thread_;
};

TEST(CheckNode, ConnectsAndForAnHTTPSNodeCompletesAVerifiedHandshake) {
  // Two self-signed certificates for 127.0.0.1; only the first is trusted (before the first TLS
  // context of this process reads SSL_CERT_FILE).
  testing::TempDir dir;
  for (const char* name : {"trusted", "stranger"}) {
    const std::string base = dir.path() + "/" + name;
    ASSERT_EQ(::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                        "-subj /CN=node -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout '" +
                        base + ".key' -out '" + base + ".pem' 2>/dev/null")
                           .c_str()),
              0);
  }
  ::setenv("SSL_CERT_FILE", (dir.path() + "/trusted.pem").c_str(), 1);
  TLSServer trusted(dir.path() + "/trusted.pem", dir.path() + "/trusted.key");
  TLSServer stranger(dir.path() + "/stranger.pem", dir.path() + "/stranger.key");
  const int silent = testing::ListenTCP("127.0.0.1", 0);  // connects, never speaks
  const int gone = testing::ListenTCP("127.0.0.1", 0);
  const uint16_t gone_port = testing::PortOf(gone);
  ::close(gone);

  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    uint16_t port;
    bool tls;
    std::string want;  // the cause, or its start for TLS errors
  };
  const Case kCases[] = {
      {"plain connect", {"127.0.0.1"}, testing::PortOf(silent), false, ""},
      {"trusted", {"127.0.0.1"}, trusted.port(), true, ""},
      {"second address answers", {"127.0.0.3", "127.0.0.1"}, trusted.port(), true, ""},
      {"untrusted", {"127.0.0.1"}, stranger.port(), true, "tls: certificate verify failed"},
      {"silent", {"127.0.0.1"}, testing::PortOf(silent), true, "tls: i/o timeout"},
      {"refused", {"127.0.0.1"}, gone_port, true, "connect: connection refused"},
      {"no address", {}, gone_port, false, "lookup node: no address"},
  };
  for (const Case& c : kCases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string cause = CheckNode(c.addresses, Target{"node", c.port, true}, 500ms, c.tls);
    EXPECT_TRUE(cause.starts_with(c.want) && (c.want.empty() == cause.empty()))
        << c.name << ": " << cause;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
  ::close(silent);
}

}  // namespace
}  // namespace veltrane::killswitch
