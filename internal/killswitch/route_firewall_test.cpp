#include "internal/killswitch/route_firewall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/killswitch/testing.h"

namespace veltrane::killswitch {
namespace {

using testing::IptablesTest;
using testing::NoPrograms;
using testing::ReadLines;
using testing::StandIn;
using Calls = std::vector<std::string>;

constexpr char kOwn[] = " -m comment --comment veltrane -j ACCEPT";

// The chain line of one of the firewall's own rules ("lo" or an address).
std::string Rule(const std::string& rule) {
  if (rule == "lo") return std::string("-A OUTPUT -o lo") + kOwn + "\n";
  const char* mask = rule.find(':') == std::string::npos ? "/32" : "/128";
  return "-A OUTPUT -d " + rule + mask + kOwn + "\n";
}

// `chain` with its policy line made "-P OUTPUT DROP".
std::string Dropped(std::string chain) {
  return chain.replace(0, chain.find('\n'), "-P OUTPUT DROP");
}

// The policy named on the first line of `chain`.
std::string Policy(const std::string& chain) { return chain.substr(10, chain.find('\n') - 10); }

std::string BootId() { return ReadLines("/proc/sys/kernel/random/boot_id").at(0); }

class RouteFirewallTest : public IptablesTest {
 protected:
  testing::TempDir dir_;
  const std::string record_ = dir_.path() + "/lockdown";
};

TEST_F(RouteFirewallTest, LockdownAllowsLoopbackAndRestoreBringsBackThePriorChains) {
  struct Case {
    const char* name;
    std::vector<std::string> setup, setup6;
  };
  const Case kCases[] = {
      {"empty chains", {}, {}},
      // The host's own loopback rule is identical to ours but for the comment: it must survive.
      {"host rules and policy DROP",
       {"-A OUTPUT -o lo -j ACCEPT", "-A OUTPUT -p tcp --dport 25 -j DROP", "-P OUTPUT DROP"},
       {"-A OUTPUT -o lo -j ACCEPT", "-A OUTPUT -p tcp --dport 25 -j DROP", "-P OUTPUT DROP"}},
      {"IPv6 alone dropping by default", {}, {"-P OUTPUT DROP"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& args : c.setup) Iptables(args);
    for (const auto& args : c.setup6) Ip6tables(args);
    const std::string before = Chain(), before6 = Chain6();

    RouteFirewall fw(record_);
    EXPECT_FALSE(fw.Engaged());
    // Each address goes to its own family's chain; a repeated one is allowed once.
    auto err = fw.Lockdown(
        {"192.0.2.7", "2001:db8::1", "192.0.2.8", "192.0.2.7", "2001:db8::1", "fe80::1%lo"});
    ASSERT_FALSE(err) << err->Text();
    EXPECT_TRUE(fw.Engaged());
    EXPECT_EQ(Chain(), Dropped(before + Rule("lo") + Rule("192.0.2.7") + Rule("192.0.2.8")));
    EXPECT_EQ(Chain6(), Dropped(before6 + Rule("lo") + Rule("2001:db8::1")));
    EXPECT_EQ(ReadLines(record_),
              (Calls{"boot " + BootId(), "policy " + Policy(before), "allow lo", "allow 192.0.2.7",
                     "allow 192.0.2.8", "policy6 " + Policy(before6), "allow6 lo",
                     "allow6 2001:db8::1"}));

    err = fw.Restore();
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(Chain(), before);
    EXPECT_EQ(Chain6(), before6);
    EXPECT_FALSE(fw.Engaged());
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

TEST_F(RouteFirewallTest, LockdownInForceIsNotRepeatedAndMovesAddBeforeTheyRemove) {
  StandIn iptables(iptables_);
  StandIn ip6tables(ip6tables_, "", 1, "ip6tables");
  RouteFirewall fw(record_);
  ASSERT_FALSE(fw.Restore());  // nothing in place: no command
  ASSERT_FALSE(fw.Lockdown({"192.0.2.7", "2001:db8::7"}));
  ASSERT_FALSE(fw.Lockdown({"192.0.2.7", "2001:db8::7"}));
  ASSERT_FALSE(fw.Lockdown({"192.0.2.8", "2001:db8::8"}));
  EXPECT_EQ(Chain(), "-P OUTPUT DROP\n" + Rule("lo") + Rule("192.0.2.8"));
  EXPECT_EQ(Chain6(), "-P OUTPUT DROP\n" + Rule("lo") + Rule("2001:db8::8"));
  EXPECT_EQ(ReadLines(record_),
            (Calls{"boot " + BootId(), "policy ACCEPT", "allow lo", "allow 192.0.2.8",
                   "policy6 ACCEPT", "allow6 lo", "allow6 2001:db8::8"}));
  ASSERT_FALSE(fw.Restore());
  for (auto [calls, address, old] : {std::tuple{&iptables, "192.0.2.8", "192.0.2.7"},
                                     {&ip6tables, "2001:db8::8", "2001:db8::7"}}) {
    EXPECT_EQ(calls->Calls(), (Calls{
                                  "-S OUTPUT",
                                  std::string("-A OUTPUT -o lo") + kOwn,
                                  std::string("-A OUTPUT -d ") + old + kOwn,
                                  "-P OUTPUT DROP",
                                  // the move: the new node's rule first, the policy untouched
                                  std::string("-A OUTPUT -d ") + address + kOwn,
                                  std::string("-D OUTPUT -d ") + old + kOwn,
                                  "-P OUTPUT ACCEPT",
                                  std::string("-D OUTPUT -o lo") + kOwn,
                                  std::string("-D OUTPUT -d ") + address + kOwn,
                              }));
  }
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
  EXPECT_EQ(Chain6(), "-P OUTPUT ACCEPT\n");
}

// A process that dies at any step leaves a record that undoes what it had done.
TEST_F(RouteFirewallTest, RecordLeftAtAnyStepIsUndone) {
  struct Failure {
    const char* program;
    const char* args;
  };
  const Failure kFailures[] = {
      {"iptables", "-A OUTPUT -o lo -m comment --comment veltrane -j ACCEPT"},
      {"iptables", "-A OUTPUT -d 192.0.2.8 -m comment --comment veltrane -j ACCEPT"},
      {"iptables", "-P OUTPUT DROP"},
      {"ip6tables", "-A OUTPUT -o lo -m comment --comment veltrane -j ACCEPT"},
      {"ip6tables", "-A OUTPUT -d 2001:db8::8 -m comment --comment veltrane -j ACCEPT"},
      {"ip6tables", "-P OUTPUT DROP"},
      {"", ""},
  };
  for (const auto& fail : kFailures) {
    SCOPED_TRACE(std::string(fail.program) + " " + fail.args);
    Reset();
    Iptables("-A OUTPUT -p tcp --dport 25 -j DROP");
    Iptables("-P OUTPUT DROP");
    Ip6tables("-A OUTPUT -p tcp --dport 25 -j DROP");
    const std::string before = Chain(), before6 = Chain6();
    {
      const bool six = std::string(fail.program) == "ip6tables";
      StandIn iptables(iptables_, six ? "" : fail.args);
      StandIn ip6tables(ip6tables_, six ? fail.args : "", 1, "ip6tables");
      RouteFirewall fw(record_);  // gone without a restore, as in a crash
      auto err = fw.Lockdown({"192.0.2.8", "2001:db8::8"});
      EXPECT_EQ(bool(err), *fail.args != '\0');
    }
    ASSERT_TRUE(std::filesystem::exists(record_));
    StandIn iptables(iptables_);
    StandIn ip6tables(ip6tables_, "", 1, "ip6tables");
    UndoResult undo = UndoLockdownRecord(record_);
    EXPECT_TRUE(undo.found);
    EXPECT_FALSE(undo.earlier_boot);
    ASSERT_FALSE(undo.error) << undo.error->Text();
    EXPECT_EQ(Chain(), before);
    EXPECT_EQ(Chain6(), before6);
    EXPECT_FALSE(std::filesystem::exists(record_));
    EXPECT_EQ(iptables.Calls().front(), "-P OUTPUT DROP");  // the recorded prior policy
  }
  EXPECT_FALSE(UndoLockdownRecord(record_).found);
}

// An earlier run's lockdown whose undo failed at start is still in place, with its record. The
// first lockdown takes the record's policies as the prior ones (the chains show its DROP) and its
// rules that are in place as its own, so a restore brings back the chains from before that run.
// A record from before the last boot describes nothing and is not taken.
TEST_F(RouteFirewallTest, FirstLockdownAdoptsARecordOfThisBootLeftOnDisk) {
  struct Case {
    const char* name;
    std::string boot;
    bool adopted;
  };
  const Case kCases[] = {
      {"record of this boot", BootId(), true},
      {"record of an earlier boot", "0", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    Iptables("-A OUTPUT -p tcp --dport 25 -j DROP");
    const std::string before = Chain(), before6 = Chain6();
    // The leftover: 192.0.2.9 and 2001:db8::9 never went in.
    Iptables(std::string("-A OUTPUT -o lo") + kOwn);
    Iptables(std::string("-A OUTPUT -d 192.0.2.7") + kOwn);
    Iptables("-P OUTPUT DROP");
    Ip6tables(std::string("-A OUTPUT -d 2001:db8::7") + kOwn);
    Ip6tables("-P OUTPUT DROP");
    std::ofstream(record_) << "boot " << c.boot
                           << "\npolicy ACCEPT\nallow lo\nallow 192.0.2.7\nallow 192.0.2.9\n"
                              "policy6 ACCEPT\nallow6 2001:db8::7\nallow6 2001:db8::9\n";

    RouteFirewall fw(record_);
    auto err = fw.Lockdown({"192.0.2.8", "2001:db8::8"});
    ASSERT_FALSE(err) << err->Text();
    if (c.adopted) {
      EXPECT_EQ(Chain(), Dropped(before + Rule("lo") + Rule("192.0.2.8")));
      EXPECT_EQ(Chain6(), Dropped(before6 + Rule("lo") + Rule("2001:db8::8")));
      EXPECT_EQ(ReadLines(record_),
                (Calls{"boot " + BootId(), "policy ACCEPT", "allow lo", "allow 192.0.2.8",
                       "policy6 ACCEPT", "allow6 lo", "allow6 2001:db8::8"}));
    } else {
      EXPECT_EQ(ReadLines(record_).at(1), "policy DROP");
    }
    err = fw.Restore();
    ASSERT_FALSE(err) << err->Text();
    if (c.adopted) {
      EXPECT_EQ(Chain(), before);
      EXPECT_EQ(Chain6(), before6);
    } else {  // the chains' own policy, whatever the record claimed
      EXPECT_EQ(Policy(Chain()), "DROP");
      EXPECT_EQ(Policy(Chain6()), "DROP");
    }
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

// A record written before IPv6 was locked down, or where it could not be, has no IPv6 lines: its
// undo is the IPv4 one alone.
TEST_F(RouteFirewallTest, RecordWithoutIPv6LinesLeavesIp6tablesAlone) {
  Iptables("-P OUTPUT DROP");
  Iptables(std::string("-A OUTPUT -o lo") + kOwn);
  Ip6tables("-P OUTPUT DROP");
  std::ofstream(record_) << "boot " << BootId() << "\npolicy ACCEPT\nallow lo\nallow 192.0.2.7\n";
  StandIn ip6tables(ip6tables_, "", 1, "ip6tables");
  UndoResult undo = UndoLockdownRecord(record_);
  ASSERT_FALSE(undo.error) << undo.error->Text();
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
  EXPECT_EQ(Chain6(), "-P OUTPUT DROP\n");
  EXPECT_TRUE(ip6tables.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// Where IPv6 cannot be locked down the IPv4 lockdown still takes effect. It is a failure only
// when the kernel has IPv6, and then a later call locks it down once ip6tables works.
TEST_F(RouteFirewallTest, IPv6ThatCannotBeLockedDownLeavesTheIPv4LockdownInForce) {
  struct Case {
    const char* name;
    bool no_program;    // ip6tables is not on the search path
    bool kernel_ipv6;   // what the kernel probe says
    const char* error;  // of the lockdown, empty for none
  };
  const Case kCases[] = {
      {"ip6tables missing", true, true,
       "ip6tables read policy: start ip6tables: No such file or directory"},
      {"chain unreadable", false, true, "ip6tables read policy: exit status 3"},
      {"kernel without IPv6", false, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    RouteFirewall fw(record_, [&c] { return c.kernel_ipv6; });
    {
      std::optional<NoPrograms> none;
      std::optional<StandIn> ip6tables;
      if (c.no_program) {
        none.emplace();
      } else {
        ip6tables.emplace(ip6tables_, "-S OUTPUT", 3, "ip6tables");
      }
      StandIn iptables(iptables_);
      auto err = fw.Lockdown({"192.0.2.7", "2001:db8::7"});
      EXPECT_EQ(err ? err->Text() : "", c.error);
      EXPECT_TRUE(fw.Engaged());
    }
    EXPECT_EQ(Chain(), "-P OUTPUT DROP\n" + Rule("lo") + Rule("192.0.2.7"));
    EXPECT_EQ(Chain6(), "-P OUTPUT ACCEPT\n");
    EXPECT_EQ(ReadLines(record_),
              (Calls{"boot " + BootId(), "policy ACCEPT", "allow lo", "allow 192.0.2.7"}));

    // With ip6tables working again, a failed IPv6 lockdown is carried out; a kernel without IPv6
    // is not asked again.
    auto err = fw.Lockdown({"192.0.2.7", "2001:db8::7"});
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(Chain6(), *c.error ? "-P OUTPUT DROP\n" + Rule("lo") + Rule("2001:db8::7")
                                 : "-P OUTPUT ACCEPT\n");
    ASSERT_FALSE(fw.Restore());
    EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
    EXPECT_EQ(Chain6(), "-P OUTPUT ACCEPT\n");
    EXPECT_FALSE(fw.Engaged());
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

TEST_F(RouteFirewallTest, RecordsThatMustNotBeActedOn) {
  const std::string boot = "boot " + BootId() + "\n";
  struct Case {
    const char* name;
    std::string text;
    bool kept;  // left in place with an error
  };
  const Case kCases[] = {
      {"written before the last boot",
       "boot 0\npolicy ACCEPT\nallow lo\npolicy6 ACCEPT\nallow6 lo\n", false},
      {"unknown policy", boot + "policy RETURN\n", true},
      {"unknown IPv6 policy", boot + "policy ACCEPT\npolicy6 RETURN\n", true},
      {"rule that is no address", boot + "policy ACCEPT\nallow -F\n", true},
      {"IPv6 address among the IPv4 rules", boot + "policy ACCEPT\nallow 2001:db8::1\n", true},
      {"IPv4 address among the IPv6 rules",
       boot + "policy ACCEPT\npolicy6 ACCEPT\nallow6 192.0.2.7\n", true},
      {"IPv4 rule after the IPv6 lines", boot + "policy ACCEPT\npolicy6 ACCEPT\nallow lo\n", true},
      {"IPv6 lines alone", boot + "policy6 ACCEPT\nallow6 lo\n", true},
      {"IPv6 policy twice", boot + "policy ACCEPT\npolicy6 ACCEPT\npolicy6 DROP\n", true},
      {"unknown line", boot + "policy ACCEPT\nflush all\n", true},
      {"empty", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record_) << c.text;
    StandIn iptables(iptables_);
    StandIn ip6tables(ip6tables_, "", 1, "ip6tables");
    UndoResult undo = UndoLockdownRecord(record_);
    EXPECT_TRUE(undo.found);
    EXPECT_EQ(undo.earlier_boot, !c.kept);
    EXPECT_EQ(bool(undo.error), c.kept);
    if (undo.error) {
      EXPECT_EQ(undo.error->Text(), "lockdown record: Bad message");
    }
    EXPECT_EQ(std::filesystem::exists(record_), c.kept);
    EXPECT_TRUE(iptables.Calls().empty());
    EXPECT_TRUE(ip6tables.Calls().empty());
    std::filesystem::remove(record_);
  }
}

}  // namespace
}  // namespace veltrane::killswitch

namespace veltrane::killswitch {
namespace {

// A record that cannot be written must not hold the lockdown back: the chains are locked down
// and restored all the same, and one line says a crash would now leave them locked.
TEST_F(RouteFirewallTest, UnwritableRecordNeverStopsTheLockdown) {
  std::filesystem::create_directory(dir_.path() + "/elsewhere");
  std::filesystem::create_directory_symlink(dir_.path() + "/elsewhere", dir_.path() + "/linked");
  struct Case {
    const char* name;
    std::string record;
    std::vector<std::string> addresses;
    std::string why;
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 64; ++i) many.push_back("192.0.2." + std::to_string(i));
  const Case kCases[] = {
      {"directory cannot be made",
       dir_.path() + "/missing/veltrane/record",
       {"192.0.2.7"},
       "mkdir " + dir_.path() + "/missing/veltrane: no such file or directory"},
      {"directory is a link",
       dir_.path() + "/linked/record",
       {"192.0.2.7"},
       dir_.path() + "/linked is not a directory"},
      // lo and 64 addresses: one rule more than an undo would accept.
      {"more rules than a record holds", record_, many, "more than 64 rules"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string before = Chain(), before6 = Chain6();
    std::vector<std::string> lines;
    RouteFirewall fw(c.record, RouteFirewall::KernelHasIPv6,
                     [&lines](std::string_view l) { lines.emplace_back(l); });
    auto err = fw.Lockdown(c.addresses);
    ASSERT_FALSE(err) << err->Text();
    EXPECT_TRUE(Chain().starts_with("-P OUTPUT DROP\n")) << Chain();
    EXPECT_TRUE(Chain6().starts_with("-P OUTPUT DROP\n")) << Chain6();
    EXPECT_FALSE(std::filesystem::exists(c.record));
    // A move: told once, not again (past the rule bound, it makes the record fit again).
    ASSERT_FALSE(fw.Lockdown({"192.0.2.9"}));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[KILLSWITCH] Crash recovery is off: cannot write the lockdown record (" +
                         c.why + ")."});
    err = fw.Restore();
    ASSERT_FALSE(err) << err->Text();
    EXPECT_FALSE(std::filesystem::exists(c.record));
    EXPECT_EQ(Chain(), before);
    EXPECT_EQ(Chain6(), before6);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() + "/elsewhere"));
}

// 100,000 repeated rules once kept the undo busy for minutes: a record past the bounds is refused
// whole, before any command, and kept.
TEST_F(RouteFirewallTest, RecordPastItsBoundsIsRefusedWhole) {
  const std::string boot = "boot " + BootId() + "\npolicy ACCEPT\n";
  std::string too_many = boot, too_large = boot;
  for (int i = 0; i < 65; ++i) too_many += "allow lo\n";
  while (too_large.size() <= kMaxRecordBytes) too_large += "allow lo\n";
  std::string just_enough = boot;
  for (int i = 0; i < 64; ++i) just_enough += "allow lo\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: undone
  };
  const Case kCases[] = {
      {"65 rules", too_many, "lockdown record: more than 64 rules"},
      {"larger than 64 KiB", too_large,
       "lockdown record: refused " + record_ + ": larger than 65536 bytes"},
      {"64 rules", just_enough, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record_) << c.text;
    StandIn iptables(iptables_, "-C OUTPUT -o lo -m comment --comment veltrane -j ACCEPT");
    StandIn ip6tables(ip6tables_, "", 1, "ip6tables");
    UndoResult undo = UndoLockdownRecord(record_);
    EXPECT_TRUE(undo.found);
    if (c.error.empty()) {
      ASSERT_FALSE(undo.error) << undo.error->Text();
      EXPECT_EQ(undo.undone, std::vector<std::string>{"iptables: policy ACCEPT, no rule removed"});
      EXPECT_FALSE(std::filesystem::exists(record_));
    } else {
      ASSERT_TRUE(undo.error);
      EXPECT_EQ(undo.error->Text(), c.error);
      EXPECT_TRUE(iptables.Calls().empty());
      EXPECT_TRUE(std::filesystem::exists(record_));
    }
    std::filesystem::remove(record_);
  }
}

}  // namespace
}  // namespace veltrane::killswitch
