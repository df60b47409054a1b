#include "internal/control/failover.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/control/connect.h"

namespace veltrane::control {
namespace {

using namespace std::chrono_literals;
using Clock = Failover::Clock;
using Lines = std::vector<std::string>;

// An engine state whose registry holds `nodes` ("ID host:port", type SOCKS5 unless the ID starts
// with "tls"), a clock the test moves, and the lines logged.
class FailoverTest : public ::testing::Test {
 protected:
  void Nodes(const std::vector<std::tuple<std::string, std::string, int64_t>>& nodes) {
    auto registry = mesh::NewRegistry();
    for (const auto& [id, host, port] : nodes) {
      registry->AddNode(std::make_shared<mesh::Node>(
          mesh::Node{.ID = id,
                     .Host = host,
                     .Port = port,
                     .Type = id.starts_with("tls") ? "HTTPS" : "SOCKS5",
                     .Region = "R"}));
    }
    state_.SetRegistry(registry);
  }
  std::unique_ptr<Failover> Make(std::vector<std::string> ids) {
    return std::make_unique<Failover>(
        state_, std::move(ids), std::vector<uint16_t>{1080, 8080},
        [this](std::string_view line) { lines_.emplace_back(line); }, [this] { return now_; });
  }
  void Connect(const std::string& id) {
    state_.SetConnected(true, NodeLabel(*state_.GetRegistry()->GetNode(id).first), id);
  }
  static std::vector<std::string> IDs(const std::vector<std::shared_ptr<const mesh::Node>>& nodes) {
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n->ID);
    return ids;
  }
  std::string Active() const {
    ActiveNode a = state_.GetActiveNode();
    return a.node ? a.node->ID : "";
  }

  EngineState state_;
  Clock::time_point now_ = Clock::time_point() + 1h;
  Lines lines_;
};

// A probe with a fixed answer per host, recording what it was asked, in order.
struct Probe {
  std::map<std::string, std::string> causes;  // host -> cause; absent: answers
  std::vector<std::string> asked;
  Failover::Probe fn() {
    return [this](const std::vector<NodeAddress>& targets) {
      std::vector<std::string> out;
      for (const NodeAddress& t : targets) {
        asked.push_back(t.host);
        out.push_back(causes.contains(t.host) ? causes[t.host] : "");
      }
      return out;
    };
  }
};

TEST_F(FailoverTest, CandidatesFollowTheListFromTheCurrentNodeAndWrapAround) {
  Nodes({{"a", "10.0.0.1", 1}, {"b", "10.0.0.2", 1}, {"c", "10.0.0.3", 1}, {"d", "10.0.0.4", 1}});
  auto f = Make({"a", "b", "c", "a", "d"});  // a repeat counts once, where it first stands
  struct Case {
    std::string current;
    Lines want;
  };
  const Case kCases[] = {
      {"a", {"b", "c", "d"}},      {"c", {"d", "a", "b"}}, {"d", {"a", "b", "c"}},
      {"x", {"a", "b", "c", "d"}},  // connected to a node off the list: the whole list
      {"", {"a", "b", "c", "d"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(IDs(f->Candidates(c.current)), c.want) << c.current;
}

TEST_F(FailoverTest, NodesThatCanNeverTakeOverAreSkippedAndNamedAtStartUp) {
  Nodes({{"ok", "10.0.0.1", 1080},          // the listeners' port, elsewhere
         {"self", "127.0.0.1", 1080},       // the proxy port itself
         {"dash", "LOCALHOST", 8080},       // the dashboard
         {"local", "127.0.0.2", 1081},      // on this machine, another port
         {"us-east-1", "serveo.net", 443},  // a built-in default node, as the default list has it
         {"cf-warp-1", "10.0.0.9", 443},    // a default node's ID for a node of the user's own
         {"wide", "10.0.0.2", 70000},       // no tunnel can be opened through it
         {"tls", "10.0.0.3", 443}});
  auto f = Make({"ok", "self", "ghost", "dash", "local", "us-east-1", "cf-warp-1", "wide", "tls"});
  EXPECT_EQ(f->Skipped(), (Lines{
                              "\"self\" is one of the engine's own listeners; skipped",
                              "no node \"ghost\" in the registry; skipped",
                              "\"dash\" is one of the engine's own listeners; skipped",
                              "\"us-east-1\" is a built-in default node; skipped",
                              "\"wide\" is a node whose port is out of range; skipped",
                          }));
  EXPECT_EQ(IDs(f->Candidates("x")), (Lines{"ok", "local", "cf-warp-1", "tls"}));

  // A node added later under a listed ID counts from then on.
  state_.GetRegistry()->AddNode(std::make_shared<mesh::Node>(
      mesh::Node{.ID = "ghost", .Host = "10.0.0.7", .Port = 1, .Type = "SOCKS5", .Region = "R"}));
  EXPECT_EQ(IDs(f->Candidates("x")), (Lines{"ok", "ghost", "local", "cf-warp-1", "tls"}));
}

TEST_F(FailoverTest, AFailureHoldsANodeBackFor30SecondsAndASuccessEndsThat) {
  Nodes({{"a", "10.0.0.1", 1}, {"b", "10.0.0.2", 1}, {"c", "10.0.0.3", 1}});
  auto f = Make({"a", "b", "c"});
  f->Failed("b");
  const auto failed_at = now_;
  struct Case {
    std::chrono::milliseconds after;
    Lines want;
  };
  for (const Case& c : {Case{0ms, {"c"}}, Case{29999ms, {"c"}}, Case{30000ms, {"b", "c"}}}) {
    now_ = failed_at + c.after;
    EXPECT_EQ(IDs(f->Candidates("a")), c.want) << c.after.count();
  }
  f->Failed("b");  // a new failure starts the 30 s again
  now_ += 29s;
  EXPECT_EQ(IDs(f->Candidates("a")), Lines{"c"});
  f->Succeeded("b");
  EXPECT_EQ(IDs(f->Candidates("a")), (Lines{"b", "c"}));
}

TEST_F(FailoverTest, AFailedCheckMovesTheEngineToTheFirstCandidateThatAnswers) {
  Nodes(
      {{"a", "10.0.0.1", 1}, {"b", "10.0.0.2", 1}, {"tls", "10.0.0.3", 443}, {"d", "10.0.0.4", 1}});
  auto f = Make({"a", "b", "tls", "d"});
  Connect("a");
  EXPECT_EQ(f->Watch(), (NodeAddress{"10.0.0.1", 1}));
  Probe probe;
  probe.causes = {{"10.0.0.2", "connect: connection refused"}};
  std::vector<NodeAddress> targets;
  auto fn = [&](const std::vector<NodeAddress>& t) {
    targets = t;
    return probe.fn()(t);
  };
  EXPECT_TRUE(f->AfterCheck("connect: i/o timeout", fn));
  // Every candidate is probed at once; the first in order that answered takes over.
  EXPECT_EQ(targets,
            (std::vector<NodeAddress>{{"10.0.0.2", 1}, {"10.0.0.3", 443, true}, {"10.0.0.4", 1}}));
  EXPECT_EQ(Active(), "tls");
  EXPECT_EQ(state_.GetStatus(), std::make_pair(true, std::string("R (10.0.0.3:443)")));
  EXPECT_EQ(lines_, Lines{"[ROUTE] Failover: a -> tls (connect: i/o timeout)"});
  // The failed node and the candidate that did not answer are held back; the one that did is not.
  EXPECT_EQ(IDs(f->Candidates("tls")), (Lines{"d"}));

  // The kill switch follows the new node; while it answers nothing moves.
  EXPECT_EQ(f->Watch(), (NodeAddress{"10.0.0.3", 443, true}));
  EXPECT_FALSE(f->AfterCheck("", probe.fn()));
  EXPECT_EQ(Active(), "tls");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(FailoverTest, TheUsersConnectOrDisconnectWins) {
  Nodes({{"a", "10.0.0.1", 1}, {"b", "10.0.0.2", 1}, {"c", "10.0.0.3", 1}});
  struct Case {
    std::string name;
    std::function<void()> user;  // what the user does after the check began
    bool during_probe;           // ... while the candidates are being probed, or before
    std::pair<bool, std::string> status;
    size_t probed;
  };
  const Case kCases[] = {
      {"connect before", [&] { Connect("c"); }, false, {true, "R (10.0.0.3:1)"}, 0},
      {"same node before", [&] { Connect("a"); }, false, {true, "R (10.0.0.1:1)"}, 0},
      {"disconnect before", [&] { state_.SetConnected(false, ""); }, false, {false, ""}, 0},
      {"connect during", [&] { Connect("c"); }, true, {true, "R (10.0.0.3:1)"}, 2},
      {"disconnect during", [&] { state_.SetConnected(false, ""); }, true, {false, ""}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto f = Make({"a", "b", "c"});
    Connect("a");
    f->Watch();
    if (!c.during_probe) c.user();
    size_t probed = 0;
    auto probe = [&](const std::vector<NodeAddress>& targets) {
      probed = targets.size();
      if (c.during_probe) c.user();
      return std::vector<std::string>(targets.size());
    };
    EXPECT_FALSE(f->AfterCheck("connect: connection refused", probe));
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(state_.GetStatus(), c.status);
    EXPECT_TRUE(lines_.empty());
  }
}

TEST_F(FailoverTest, NothingMovesFromNoNodeOrWhenNoCandidateAnswers) {
  Nodes({{"a", "10.0.0.1", 1}, {"b", "10.0.0.2", 1}, {"c", "10.0.0.3", 1}});
  auto f = Make({"a", "b", "c"});
  Probe probe;
  // Disconnected, or connected to no node of the registry: nothing to move from.
  f->Watch();
  EXPECT_FALSE(f->AfterCheck("lookup: no address", probe.fn()));
  state_.SetConnected(true, "fallback");
  EXPECT_EQ(f->Watch(), NodeAddress{});
  EXPECT_FALSE(f->AfterCheck("lookup: no address", probe.fn()));
  EXPECT_TRUE(probe.asked.empty());

  // Every node of the list dead at once: each is probed once, nothing moves, and the next checks
  // probe nobody until the first failures are 30 s old.
  Connect("a");
  probe.causes = {{"10.0.0.2", "connect: connection refused"}, {"10.0.0.3", "connect: timeout"}};
  for (int tick = 0; tick < 6; ++tick) {
    f->Watch();
    EXPECT_FALSE(f->AfterCheck("connect: connection refused", probe.fn()));
    now_ += 5s;
  }
  EXPECT_EQ(probe.asked, (Lines{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(Active(), "a");
  f->Watch();
  EXPECT_FALSE(f->AfterCheck("connect: connection refused", probe.fn()));
  EXPECT_EQ(probe.asked, (Lines{"10.0.0.2", "10.0.0.3", "10.0.0.2", "10.0.0.3"}));
  // One comes back: the engine moves to it at the next check that may try it.
  probe.causes.erase("10.0.0.3");
  now_ += 30s;
  f->Watch();
  EXPECT_TRUE(f->AfterCheck("connect: connection refused", probe.fn()));
  EXPECT_EQ(Active(), "c");
  EXPECT_TRUE(lines_.empty() == false && lines_.back().starts_with("[ROUTE] Failover: a -> c"));
}

// Nodes that answer a probe and fail the next check, every time (a node that comes and goes every
// second looks like that at worst): the engine moves at most once to each node in 30 s, where a
// check every 5 s could otherwise move it at every check.
TEST_F(FailoverTest, FlappingNodesCauseNoSwitchStorm) {
  Nodes({{"a", "10.0.0.1", 1}, {"b", "10.0.0.2", 1}, {"c", "10.0.0.3", 1}});
  auto f = Make({"a", "b", "c"});
  Connect("a");
  Probe probe;                                         // every probe answers; every check fails
  std::map<std::string, Clock::time_point> failed_at;  // each node's last failed check
  std::map<std::string, std::vector<Clock::time_point>> chosen;
  const auto start = now_;
  while (now_ - start < 10min) {
    const std::string current = Active();
    f->Watch();
    failed_at[current] = now_;
    if (f->AfterCheck("connect: connection refused", probe.fn())) {
      const std::string next = Active();
      ASSERT_NE(next, current);
      if (failed_at.contains(next)) {
        EXPECT_GE(now_ - failed_at[next], 30s) << next;
      }
      chosen[next].push_back(now_);
    }
    now_ += 5s;
  }
  size_t switches = 0;
  for (const auto& [id, times] : chosen) {
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 30s) << id;
    switches += times.size();
  }
  EXPECT_GT(switches, 0u);
  EXPECT_LE(switches, 3u * (10 * 60 / 30 + 1));  // against 120 without the hold-back
  EXPECT_EQ(switches, lines_.size());
}

}  // namespace
}  // namespace veltrane::control
