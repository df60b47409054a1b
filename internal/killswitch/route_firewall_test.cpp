#include "internal/killswitch/route_firewall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/killswitch/testing.h"

namespace veltrane::killswitch {
namespace {

using testing::IptablesTest;
using testing::ReadLines;
using testing::StandIn;
using Calls = std::vector<std::string>;

constexpr char kOwn[] = " -m comment --comment veltrane -j ACCEPT";

// The chain line of one of the firewall's own rules ("lo" or an address).
std::string Rule(const std::string& rule) {
  return "-A OUTPUT " + (rule == "lo" ? std::string("-o lo") : "-d " + rule + "/32") + kOwn + "\n";
}

std::string BootId() { return ReadLines("/proc/sys/kernel/random/boot_id").at(0); }

class RouteFirewallTest : public IptablesTest {
 protected:
  testing::TempDir dir_;
  const std::string record_ = dir_.path() + "/lockdown";
};

TEST_F(RouteFirewallTest, LockdownAllowsLoopbackAndRestoreBringsBackThePriorChain) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
  };
  const Case kCases[] = {
      {"empty chain", {}},
      // The host's own loopback rule is identical to ours but for the comment: it must survive.
      {"host rules and policy DROP",
       {"-A OUTPUT -o lo -j ACCEPT", "-A OUTPUT -p tcp --dport 25 -j DROP", "-P OUTPUT DROP"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& args : c.setup) Iptables(args);
    const std::string before = Chain();

    RouteFirewall fw(record_);
    EXPECT_FALSE(fw.Engaged());
    // The IPv6 address is skipped (the filter is IPv4), the repeated one allowed once.
    auto err = fw.Lockdown({"192.0.2.7", "2001:db8::1", "192.0.2.8", "192.0.2.7"});
    ASSERT_FALSE(err) << err->Text();
    EXPECT_TRUE(fw.Engaged());
    std::string locked = before + Rule("lo") + Rule("192.0.2.7") + Rule("192.0.2.8");
    locked.replace(0, locked.find('\n'), "-P OUTPUT DROP");
    EXPECT_EQ(Chain(), locked);
    const std::string prior = before.substr(10, before.find('\n') - 10);
    EXPECT_EQ(ReadLines(record_), (Calls{"boot " + BootId(), "policy " + prior, "allow lo",
                                         "allow 192.0.2.7", "allow 192.0.2.8"}));

    err = fw.Restore();
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(Chain(), before);
    EXPECT_FALSE(fw.Engaged());
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

TEST_F(RouteFirewallTest, LockdownInForceIsNotRepeatedAndMovesAddBeforeTheyRemove) {
  StandIn iptables(iptables_);
  RouteFirewall fw(record_);
  ASSERT_FALSE(fw.Restore());  // nothing in place: no command
  ASSERT_FALSE(fw.Lockdown({"192.0.2.7"}));
  ASSERT_FALSE(fw.Lockdown({"192.0.2.7"}));
  ASSERT_FALSE(fw.Lockdown({"192.0.2.8"}));
  EXPECT_EQ(Chain(), "-P OUTPUT DROP\n" + Rule("lo") + Rule("192.0.2.8"));
  EXPECT_EQ(ReadLines(record_),
            (Calls{"boot " + BootId(), "policy ACCEPT", "allow lo", "allow 192.0.2.8"}));
  ASSERT_FALSE(fw.Restore());
  EXPECT_EQ(iptables.Calls(), (Calls{
                                  "-S OUTPUT",
                                  std::string("-A OUTPUT -o lo") + kOwn,
                                  std::string("-A OUTPUT -d 192.0.2.7") + kOwn,
                                  "-P OUTPUT DROP",
                                  // the move: the new node's rule first, the policy untouched
                                  std::string("-A OUTPUT -d 192.0.2.8") + kOwn,
                                  std::string("-D OUTPUT -d 192.0.2.7") + kOwn,
                                  "-P OUTPUT ACCEPT",
                                  std::string("-D OUTPUT -o lo") + kOwn,
                                  std::string("-D OUTPUT -d 192.0.2.8") + kOwn,
                              }));
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
}

// A process that dies at any step leaves a record that undoes what it had done.
TEST_F(RouteFirewallTest, RecordLeftAtAnyStepIsUndone) {
  const char* kFailures[] = {"-A OUTPUT -o lo -m comment --comment veltrane -j ACCEPT",
                             "-A OUTPUT -d 192.0.2.8 -m comment --comment veltrane -j ACCEPT",
                             "-P OUTPUT DROP", ""};
  for (const char* fail : kFailures) {
    SCOPED_TRACE(fail);
    Reset();
    Iptables("-A OUTPUT -p tcp --dport 25 -j DROP");
    Iptables("-P OUTPUT DROP");
    const std::string before = Chain();
    {
      StandIn iptables(iptables_, fail);
      RouteFirewall fw(record_);  // gone without a restore, as in a crash
      auto err = fw.Lockdown({"192.0.2.8"});
      EXPECT_EQ(bool(err), *fail != '\0');
    }
    ASSERT_TRUE(std::filesystem::exists(record_));
    StandIn iptables(iptables_);
    UndoResult undo = UndoLockdownRecord(record_);
    EXPECT_TRUE(undo.found);
    ASSERT_FALSE(undo.error) << undo.error->Text();
    EXPECT_EQ(Chain(), before);
    EXPECT_FALSE(std::filesystem::exists(record_));
    EXPECT_EQ(iptables.Calls().front(), "-P OUTPUT DROP");  // the recorded prior policy
  }
  EXPECT_FALSE(UndoLockdownRecord(record_).found);
}

TEST_F(RouteFirewallTest, RecordsThatMustNotBeActedOn) {
  struct Case {
    const char* name;
    std::string text;
    bool kept;  // left in place with an error
  };
  const Case kCases[] = {
      {"written before the last boot", "boot 0\npolicy ACCEPT\nallow lo\n", false},
      {"unknown policy", "boot " + BootId() + "\npolicy RETURN\n", true},
      {"rule that is no address", "boot " + BootId() + "\npolicy ACCEPT\nallow -F\n", true},
      {"unknown line", "boot " + BootId() + "\npolicy ACCEPT\nflush all\n", true},
      {"empty", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record_) << c.text;
    StandIn iptables(iptables_);
    UndoResult undo = UndoLockdownRecord(record_);
    EXPECT_TRUE(undo.found);
    EXPECT_EQ(bool(undo.error), c.kept);
    if (undo.error) {
      EXPECT_EQ(undo.error->Text(), "lockdown record: Bad message");
    }
    EXPECT_EQ(std::filesystem::exists(record_), c.kept);
    EXPECT_TRUE(iptables.Calls().empty());
    std::filesystem::remove(record_);
  }
}

}  // namespace
}  // namespace veltrane::killswitch
