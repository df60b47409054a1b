/*
 * Checks RunCommand against real programs (exit statuses, signals, a missing program, argument
 * passing and the child's descriptors) and checks linuxFirewall against the chain the IptablesTest
 * fixture reports. StandIn keeps a list of the iptables argument lines it was given, readable
 * through Calls(), and can make one given line exit with a chosen status; the failure tests use it
 * to show which commands ran and what stayed recorded. Each firewall test ends by checking that
 * the chain is back as it was found.
 */
#include "internal/killswitch/firewall_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/killswitch/testing.h"

namespace veltrane::killswitch {
namespace {

using testing::IptablesTest;
using testing::NoPrograms;
using testing::StandIn;
using Calls = std::vector<std::string>;

TEST(RunCommand, ExitStatusAndSignalAreFailures) {
  // An empty optional means the program exited with status 0.
  EXPECT_FALSE(RunCommand({"true"}));

  auto exited = RunCommand({"sh", "-c", "exit 3"});
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->started);
  EXPECT_EQ(exited->Text(), "exit status 3");

  // The shell kills itself with SIGKILL, so the status holds a signal rather than an exit code.
  auto killed = RunCommand({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->Text(), "signal: Killed");
}

TEST(RunCommand, MissingProgramIsAStartFailure) {
  auto missing = RunCommand({"veltrane-no-such-program"});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->started);
  EXPECT_EQ(missing->error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing->Text(), "start veltrane-no-such-program: No such file or directory");
}

TEST(RunCommand, ArgumentsReachTheProgramVerbatim) {
  // No shell sits between: spaces, quotes and expansions arrive as written.
  const std::string odd = "a b;'$(touch /tmp/x)' *";
  // sh gets "sh" as $0 and odd as both $1 and $2; the script succeeds only when both arrive
  // unchanged and exactly two arguments are passed.
  EXPECT_FALSE(RunCommand({"sh", "-c", "[ \"$1\" = \"$2\" ] && [ $# -eq 2 ]", "sh", odd, odd}));
}

TEST(RunCommand, ChildGetsNullStreamsAndNoOtherDescriptors) {
  // Without O_CLOEXEC, only the closefrom file action keeps this descriptor out of the child.
  int leaked = ::open("/dev/zero", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  const std::string n = std::to_string(leaked);
  // The script exits 1 if any of fds 0 to 2 is not /dev/null, and 2 if the leaked descriptor
  // number is open in the child.
  const std::string script =
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done; "
      "[ ! -e /proc/$$/fd/$1 ] || exit 2";
  auto result = RunCommand({"sh", "-c", script, "sh", n});
  ::close(leaked);
  // The streamed Text() is evaluated only when the expectation fails, that is, only when result
  // holds a value.
  EXPECT_FALSE(result) << result->Text();
}

class LinuxFirewall : public IptablesTest {};

TEST_F(LinuxFirewall, LockdownAndRestoreLeaveTheChainAsFound) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // iptables argument lists run before the test
    int lockdowns;
  };
  const Case kCases[] = {
      {"empty chain, one lockdown", {}, 1},
      {"empty chain, three lockdowns", {}, 3},
      {"own rules",
       {"-A OUTPUT -d 10.1.1.1/32 -j ACCEPT", "-A OUTPUT -p tcp --dport 25 -j DROP"},
       2},
      {"policy already DROP, no lockdown",
       {"-A OUTPUT -d 10.2.2.2/32 -j ACCEPT", "-P OUTPUT DROP"},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& args : c.setup) Iptables(args);
    const std::string before = Chain();

    linuxFirewall fw;
    std::string expected = before;
    // Repeated Lockdowns of the same target each append another rule, so three calls leave three
    // identical rules, and Restore removes one per record.
    for (int i = 0; i < c.lockdowns; ++i) {
      auto err = fw.Lockdown("192.0.2.7");
      ASSERT_FALSE(err) << err->Text();
      expected += "-A OUTPUT -d 192.0.2.7/32 -j ACCEPT\n";
    }
    // The chain dump starts with the policy line, and that line is what a lockdown changes to
    // DROP; with no lockdown, as in the case whose policy is already DROP, Restore runs nothing,
    // so the policy set up beforehand stays.
    if (c.lockdowns > 0) expected.replace(0, expected.find('\n'), "-P OUTPUT DROP");
    EXPECT_EQ(Chain(), expected);

    auto err = fw.Restore();
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(Chain(), before);
    // Nothing is left recorded: a second restore changes nothing.
    ASSERT_FALSE(fw.Restore());
    EXPECT_EQ(Chain(), before);
  }
}

TEST_F(LinuxFirewall, RunsExactlyTheCommandsOfEachStep) {
  StandIn iptables(iptables_);
  linuxFirewall fw;
  // Nothing is recorded yet, so this Restore runs no command, and Calls shows none.
  ASSERT_FALSE(fw.Restore());  // nothing recorded: no command
  ASSERT_FALSE(fw.Lockdown("192.0.2.7"));
  ASSERT_FALSE(fw.Lockdown("192.0.2.8"));
  ASSERT_FALSE(fw.Restore());
  // The policy is set to DROP once per Lockdown but back to ACCEPT once, and the deletions come
  // oldest first; the calls carry the target as given, while Chain shows it with /32.
  EXPECT_EQ(iptables.Calls(), (Calls{
                                  "-A OUTPUT -d 192.0.2.7 -j ACCEPT",
                                  "-P OUTPUT DROP",
                                  "-A OUTPUT -d 192.0.2.8 -j ACCEPT",
                                  "-P OUTPUT DROP",
                                  "-P OUTPUT ACCEPT",
                                  "-D OUTPUT -d 192.0.2.7 -j ACCEPT",
                                  "-D OUTPUT -d 192.0.2.8 -j ACCEPT",
                              }));
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
}

TEST_F(LinuxFirewall, FailedAllowRuleChangesNothing) {
  // Only the allow line fails, with exit status 4; all other lines go through.
  StandIn iptables(iptables_, "-A OUTPUT -d 192.0.2.7 -j ACCEPT", 4);
  linuxFirewall fw;
  auto err = fw.Lockdown("192.0.2.7");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "iptables allow rule: exit status 4");
  EXPECT_EQ(err->cause.Text(), "exit status 4");
  // The failed rule was never recorded, so Restore runs nothing and Calls holds the one line.
  ASSERT_FALSE(fw.Restore());
  EXPECT_EQ(iptables.Calls(), Calls{"-A OUTPUT -d 192.0.2.7 -j ACCEPT"});
}

TEST_F(LinuxFirewall, FailedDropKeepsTheAllowRuleRecorded) {
  // No status is given here, and the expected text shows exit status 1.
  StandIn iptables(iptables_, "-P OUTPUT DROP");
  linuxFirewall fw;
  auto err = fw.Lockdown("192.0.2.7");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "iptables drop rule: exit status 1");
  // The allow rule is in the chain while the policy is still ACCEPT.
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n-A OUTPUT -d 192.0.2.7/32 -j ACCEPT\n");

  // Restore removes the rule and leaves the policy alone.
  ASSERT_FALSE(fw.Restore());
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
  EXPECT_EQ(iptables.Calls(), (Calls{"-A OUTPUT -d 192.0.2.7 -j ACCEPT", "-P OUTPUT DROP",
                                     "-D OUTPUT -d 192.0.2.7 -j ACCEPT"}));
}

TEST_F(LinuxFirewall, FailedPolicyRestoreKeepsEverythingRecorded) {
  linuxFirewall fw;
  ASSERT_FALSE(fw.Lockdown("192.0.2.7"));
  {
    StandIn iptables(iptables_, "-P OUTPUT ACCEPT");
    // The failing policy command stops Restore before any rule is deleted.
    auto err = fw.Restore();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "iptables restore policy: exit status 1");
    EXPECT_EQ(iptables.Calls(), Calls{"-P OUTPUT ACCEPT"});
  }
  // The chain is exactly as the lockdown left it.
  EXPECT_EQ(Chain(), "-P OUTPUT DROP\n-A OUTPUT -d 192.0.2.7/32 -j ACCEPT\n");
  ASSERT_FALSE(fw.Restore());  // the records survived, so a later restore finishes the job
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
}

TEST_F(LinuxFirewall, FailedRuleRemovalKeepsTheRemainingRules) {
  linuxFirewall fw;
  for (const char* target : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    ASSERT_FALSE(fw.Lockdown(target));
  }
  {
    // The second of three deletions exits with status 2.
    StandIn iptables(iptables_, "-D OUTPUT -d 192.0.2.2 -j ACCEPT", 2);
    auto err = fw.Restore();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "iptables flush: exit status 2");
    EXPECT_EQ(iptables.Calls(), (Calls{"-P OUTPUT ACCEPT", "-D OUTPUT -d 192.0.2.1 -j ACCEPT",
                                       "-D OUTPUT -d 192.0.2.2 -j ACCEPT"}));
  }
  // Only the first rule has gone; the rule whose deletion failed and the one after it remain.
  EXPECT_EQ(Chain(),
            "-P OUTPUT ACCEPT\n-A OUTPUT -d 192.0.2.2/32 -j ACCEPT\n"
            "-A OUTPUT -d 192.0.2.3/32 -j ACCEPT\n");
  // The policy step already succeeded, so this Restore skips it and resumes at 192.0.2.2.
  StandIn iptables(iptables_);
  ASSERT_FALSE(fw.Restore());
  EXPECT_EQ(iptables.Calls(),
            (Calls{"-D OUTPUT -d 192.0.2.2 -j ACCEPT", "-D OUTPUT -d 192.0.2.3 -j ACCEPT"}));
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
}

TEST_F(LinuxFirewall, MissingIptablesFailsAtTheFirstStep) {
  linuxFirewall fw;
  {
    // Inside this scope iptables cannot be found, as the "No such file or directory" text shows.
    NoPrograms none;
    auto err = fw.Lockdown("192.0.2.7");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "iptables allow rule: start iptables: No such file or directory");
    EXPECT_FALSE(err->cause.started);
    // Nothing was recorded, so Restore needs no program and succeeds.
    EXPECT_FALSE(fw.Restore());
  }
  // The failed start changed nothing, and the chain keeps its ACCEPT policy.
  EXPECT_EQ(Chain(), "-P OUTPUT ACCEPT\n");
}

}  // namespace
}  // namespace veltrane::killswitch
