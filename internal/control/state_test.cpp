#include "internal/control/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace veltrane::control {
namespace {

TEST(EngineState, ConnectDisconnectAndRegistry) {
  EngineState s;
  EXPECT_EQ(s.GetStatus(), std::make_pair(false, std::string()));
  EXPECT_EQ(s.GetRegistry(), nullptr);

  s.SetConnected(true, "A (h:1)");
  s.SetConnected(true, "B (h:2)");
  EXPECT_EQ(s.GetStatus(), std::make_pair(true, std::string("B (h:2)")));
  s.SetConnected(false, "");
  EXPECT_EQ(s.GetStatus(), std::make_pair(false, std::string()));

  auto reg = mesh::NewRegistry();
  s.SetRegistry(reg);
  EXPECT_EQ(s.GetRegistry(), reg);
}

TEST(EngineState, ActiveNodeIsFoundByItsID) {
  EngineState s;
  auto reg = mesh::NewRegistry();
  reg->AddNode(std::make_shared<mesh::Node>(mesh::Node{.ID = "a", .Host = "h", .Port = 1}));
  // Before a registry is stored nothing can be found, even when connected.
  s.SetConnected(true, "A (h:1)", "a");
  EXPECT_TRUE(s.GetActiveNode().connected);
  EXPECT_EQ(s.GetActiveNode().node, nullptr);
  s.SetRegistry(reg);

  struct Case {
    bool connected;
    std::string id;
    std::string want;  // the found node's ID, "" for none
  };
  const Case kCases[] = {
      {true, "a", "a"},
      {true, "", ""},      // a connect that named no node
      {true, "gone", ""},  // an ID the registry does not hold
      {false, "", ""},
  };
  for (const Case& c : kCases) {
    s.SetConnected(c.connected, c.connected ? "label" : "", c.id);
    ActiveNode active = s.GetActiveNode();
    EXPECT_EQ(active.connected, c.connected) << c.id;
    EXPECT_EQ(active.node ? active.node->ID : "", c.want) << c.id;
    EXPECT_EQ(s.GetStatus().second, c.connected ? "label" : "");
  }
}

TEST(EngineState, StatusIsReadAsOnePair) {
  // Each writer sets a flag and a label that belong together; a reader never sees them mixed.
  EngineState s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) s.SetConnected(i % 2 == 0, i % 2 == 0 ? "on" : "");
  });
  for (int i = 0; i < 20000; ++i) {
    auto [connected, node] = s.GetStatus();
    ASSERT_EQ(connected, node == "on");
  }
  stop = true;
  writer.join();
}

TEST(EngineState, RouteTargetIsTheReachableActiveNode) {
  EngineState s;
  EXPECT_FALSE(s.GetActiveNode().connected);
  EXPECT_EQ(s.RouteTarget(), std::nullopt);
  auto reg = mesh::NewRegistry();
  for (const auto& [id, port] : {std::pair<std::string, int64_t>{"ok", 1080},
                                 {"wide", 70000},
                                 {"zero", 0},
                                 {"tls", 443},
                                 {"tls-wide", -1}}) {
    auto node = std::make_shared<mesh::Node>();
    node->ID = id;
    node->Host = "h";
    node->Port = port;
    node->Type = id.starts_with("tls") ? "hTTps" : "SOCKS5";
    reg->AddNode(node);
  }
  s.SetRegistry(reg);
  struct Case {
    bool connected;
    std::string id;
    std::optional<NodeAddress> want;
  };
  const Case kCases[] = {
      {true, "ok", NodeAddress{"h", 1080}},
      {true, "tls", NodeAddress{"h", 443, true}},
      // Connected, but no tunnel can be opened: nothing but loopback may leave.
      {true, "wide", NodeAddress{}},
      {true, "tls-wide", NodeAddress{}},
      {true, "zero", NodeAddress{}},
      {true, "gone", NodeAddress{}},
      {true, "", NodeAddress{}},
      {false, "", std::nullopt},
  };
  for (const Case& c : kCases) {
    s.SetConnected(c.connected, "label", c.id);
    EXPECT_EQ(s.RouteTarget(), c.want) << c.id;
  }
}

// A switch takes effect only while the state is as it was read: any connect or disconnect in
// between, even one naming the same node, wins over it.
TEST(EngineState, SwitchNodeOnlyWhileNothingChanged) {
  struct Case {
    std::string name;
    std::function<void(EngineState&)> between;  // what happens after the version is read
    bool switched;
  };
  const Case kCases[] = {
      {"nothing", [](EngineState&) {}, true},
      {"connect elsewhere", [](EngineState& s) { s.SetConnected(true, "C", "c"); }, false},
      {"connect to the same node", [](EngineState& s) { s.SetConnected(true, "A", "a"); }, false},
      {"disconnect", [](EngineState& s) { s.SetConnected(false, ""); }, false},
      {"another switch", [](EngineState& s) { s.SwitchNode(s.Version(), "C", "c"); }, false},
  };
  for (const Case& c : kCases) {
    EngineState s;
    s.SetConnected(true, "A", "a");
    const uint64_t version = s.GetActiveNode().version;
    EXPECT_EQ(version, s.Version()) << c.name;
    c.between(s);
    const auto before = s.GetStatus();
    EXPECT_EQ(s.SwitchNode(version, "B", "b"), c.switched) << c.name;
    EXPECT_EQ(s.GetStatus(), c.switched ? std::make_pair(true, std::string("B")) : before)
        << c.name;
    EXPECT_EQ(s.Version(), version + 1) << c.name;  // one change either way
  }
  EngineState never;  // never connected: nothing to move
  EXPECT_FALSE(never.SwitchNode(never.Version(), "B", "b"));
  EXPECT_EQ(never.GetStatus(), std::make_pair(false, std::string()));
}

// A loop of its own on a thread of its own.
struct Loop {
  Loop() : thread([this] { ioc.run(); }) {}
  ~Loop() {
    work.reset();
    thread.join();
  }
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::thread thread;
};

// Waits on `loop` for a change from `seen` until `timeout` from now; the future holds how long the
// wait took.
std::future<std::chrono::steady_clock::duration> Wait(Loop& loop, EngineState& s, uint64_t seen,
                                                      std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<std::chrono::steady_clock::duration>>();
  auto result = done->get_future();
  net::co_spawn(
      loop.ioc,
      [&s, seen, timeout, done]() -> net::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        co_await s.WaitForChange(seen, start + timeout);
        done->set_value(std::chrono::steady_clock::now() - start);
      },
      net::detached);
  return result;
}

TEST(EngineState, AChangeWakesEveryWaiterOnItsOwnLoop) {
  using namespace std::chrono_literals;
  EngineState s;
  Loop a, b;
  const uint64_t seen = s.Version();
  std::vector<std::future<std::chrono::steady_clock::duration>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(Wait(a, s, seen, 60s));
    waits.push_back(Wait(b, s, seen, 60s));
  }
  std::this_thread::sleep_for(100ms);  // all six are waiting
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  s.SetConnected(true, "A", "a");
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_LT(w.get(), 10s);
  }

  // A wait for a version already gone by ends at once; one that sees no change, at its deadline.
  EXPECT_LT(Wait(a, s, seen, 60s).get(), 10s);
  auto quiet = Wait(b, s, s.Version(), 200ms);
  const auto took = quiet.get();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
}

// The kill switch's reports are shown, but they are not a connect or a disconnect: a failover
// switch read before them still takes effect, and a tunnel waiting for a move is not woken.
TEST(EngineState, KillSwitchReportsCountAsShownChangesOnly) {
  struct Case {
    std::string name;
    std::function<void(EngineState&)> report;
    uint64_t shown;  // how many shown changes it counts
  };
  const NodeCheck check{NodeAddress{"h", 1}, true, 12, 1700000000000};
  const Case kCases[] = {
      {"lockdown", [](EngineState& s) { s.SetLockdown(true); }, 1},
      {"lockdown twice",
       [](EngineState& s) {
         s.SetLockdown(true);
         s.SetLockdown(true);
       },
       1},
      {"no lockdown", [](EngineState& s) { s.SetLockdown(false); }, 0},
      {"check", [&](EngineState& s) { s.RecordCheck(check); }, 1},
      {"same check again",
       [&](EngineState& s) {
         s.RecordCheck(check);
         s.RecordCheck(check);
       },
       2},
  };
  for (const Case& c : kCases) {
    EngineState s;
    s.SetConnected(true, "A", "a");
    const uint64_t version = s.Version();
    const uint64_t shown = s.ShownVersion();
    c.report(s);
    EXPECT_EQ(s.ShownVersion(), shown + c.shown) << c.name;
    EXPECT_EQ(s.Version(), version) << c.name;
    EXPECT_TRUE(s.SwitchNode(version, "B", "b")) << c.name;
    EXPECT_EQ(s.ShownVersion(), shown + c.shown + 1) << c.name;  // the switch is shown too
  }
  EngineState s;
  EXPECT_FALSE(s.Lockdown());
  EXPECT_EQ(s.LastCheck(), std::nullopt);
  s.SetLockdown(true);
  s.RecordCheck(check);
  EXPECT_TRUE(s.Lockdown());
  EXPECT_EQ(s.LastCheck(), check);
  s.SetConnected(false, "");
  EXPECT_EQ(s.ShownVersion(), 3u);
}

TEST(EngineState, AReportWakesTheShownWaitersAlone) {
  using namespace std::chrono_literals;
  EngineState s;
  Loop loop;
  auto done = std::make_shared<std::promise<void>>();
  auto woken = done->get_future();
  net::co_spawn(
      loop.ioc,
      [&s, done, seen = s.ShownVersion()]() -> net::awaitable<void> {
        co_await s.WaitForShownChange(seen, std::chrono::steady_clock::now() + 60s);
        done->set_value();
      },
      net::detached);
  auto connect_wait = Wait(loop, s, s.Version(), 60s);
  std::this_thread::sleep_for(100ms);
  s.RecordCheck(NodeCheck{});
  EXPECT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(connect_wait.wait_for(200ms), std::future_status::timeout);
  s.SetConnected(true, "A");  // ends the other wait
  EXPECT_EQ(connect_wait.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace veltrane::control
