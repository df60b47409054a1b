// The firewall the kill switch locks down and restores, and its iptables implementation.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "internal/common/mutex.h"

namespace veltrane::killswitch {

// Why an external command failed: it could not be started or waited for (`error` holds the
// reason, such as "No such file or directory" when the program is not on the search path), or it
// ran and did not exit with status 0 (`status` is the wait status as waitpid reports it).
struct CommandError {
  std::string program;
  bool started = false;
  std::error_code error;
  int status = 0;
  // A failure that is no command's (empty `program`) and has no errno: its text.
  std::string message = {};

  // "start iptables: No such file or directory", "exit status 2", "signal: Killed"; a failure
  // that is no command's (empty `program`) is `message`, or else the error's message alone.
  std::string Text() const;
};

// A failed firewall step: a fixed prefix naming the step and the command failure that caused it,
// which stays attached.
struct FirewallError {
  std::string prefix;  // "iptables allow rule", ...
  CommandError cause;

  // The prefix, ": " and the cause's text: "iptables allow rule: exit status 1".
  std::string Text() const;
};

// A firewall operation's outcome: no value on success.
using FirewallResult = std::optional<FirewallError>;

// Runs `argv[0]`, found through the executable search path, with the arguments `argv`, never
// through a shell. Its standard input, output and error are /dev/null and it inherits no other
// descriptor. Blocks the calling thread until the program has ended. Returns no value when it
// exited with status 0.
std::optional<CommandError> RunCommand(const std::vector<std::string>& argv);
// The same, with the program's standard output collected into `*output` (replacing what it
// held) instead of discarded.
std::optional<CommandError> RunCommand(const std::vector<std::string>& argv, std::string* output);

// Locks outgoing traffic down to a few destinations, and undoes that: the firewall of either
// kill-switch mode.
//
// Lockdown takes a list because that is what both modes have to give: the default mode its one
// target (a list of one), route mode every address its node's name resolved to, in both families,
// resolved before the lockdown since names may no longer resolve under it. What else a firewall
// lets out (route mode: loopback) and what a second Lockdown does with the first one's
// destinations (added to, or replaced), each implementation states.
class Firewall {
 public:
  virtual ~Firewall() = default;

  // Allows outgoing traffic to each of `allowed` and drops all other outgoing traffic, but for
  // what the implementation states it also allows. May block while commands run.
  virtual FirewallResult Lockdown(const std::vector<std::string>& allowed) = 0;

  // Undoes what Lockdown did, and nothing else. May block while commands run.
  virtual FirewallResult Restore() = 0;
};

// The host's IPv4 packet filter, driven through the `iptables` program on the OUTPUT chain. It
// records exactly what it changed, so Restore undoes that and leaves every other rule and the
// policy it found alone. Lockdown and Restore are thread-safe, but meant to run one at a time:
// each holds the lock only to read or update its records, never while a command runs.
class linuxFirewall : public Firewall {
 public:
  // Appends `-A OUTPUT -d target -j ACCEPT` (`target`: an IP address or host name), then sets
  // `-P OUTPUT DROP`. A failure of the first command changes nothing ("iptables allow rule: ...");
  // a failure of the second leaves the allow rule recorded ("iptables drop rule: ...").
  FirewallResult Lockdown(const std::string& target);

  // Lockdown(target) for a list: an allow rule for each of `allowed` in turn, then one
  // `-P OUTPUT DROP`, so a list of one runs exactly Lockdown(target)'s commands. A failed allow
  // rule stops there, the ones before it recorded. The rules of earlier calls stay in place.
  FirewallResult Lockdown(const std::vector<std::string>& allowed) override;

  // Sets `-P OUTPUT ACCEPT` only when this firewall set the policy to DROP ("iptables restore
  // policy: ..."), then deletes each allow rule it appended, oldest first ("iptables flush: ...").
  // Stops at the first failure, keeping what is not yet undone recorded. With nothing recorded,
  // runs no command.
  FirewallResult Restore() override;

 private:
  Mutex mu_;
  // Allow-rule targets not yet removed, oldest first.
  std::vector<std::string> appended_ GUARDED_BY(mu_);
  bool dropped_ GUARDED_BY(mu_) = false;  // This firewall set the policy to DROP.
};

}  // namespace veltrane::killswitch
