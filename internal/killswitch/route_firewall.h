// The firewall of the route-mode kill switch: a lockdown to loopback and the active node's
// addresses that can move from one node to another without opening, that restores the chain's
// own policy, and that keeps a record on disk so a lockdown left by a crash can be undone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/log.h"
#include "internal/killswitch/firewall_linux.h"
#include "internal/killswitch/record_file.h"

namespace veltrane::killswitch {

struct UndoResult;

// The host's packet filters on the OUTPUT chain, IPv4 through `iptables` and IPv6 through
// `ip6tables`, each locked down and restored on its own. Every rule it adds carries the comment
// "veltrane", so deleting one never touches an identical rule of the host's.
//
// The record file holds, while any change is in place, each chain's policy before the lockdown and
// every rule that may be in place (a superset while a change is under way): it is written before
// each change and again after rules are removed, replaced whole by a rename each time (see
// WriteRecordFile), and removed when Restore has undone everything. UndoLockdownRecord undoes what
// a record lists. A record that cannot be written (its directory cannot be made or is not the
// engine's own, or it would list more than kMaxRecordRules rules) never holds a lockdown back:
// the lockdown goes on unrecorded, and the logger is told once, until a write succeeds again,
// "[KILLSWITCH] Crash recovery is off: cannot write the lockdown record (<why>)."
//
// Not thread-safe: one thread owns an instance at a time. In the engine that is the route
// monitor's helper thread while its loop runs, then the thread in the monitor's Stop once the loop
// has ended (the loop's end orders the two).
class RouteFirewall : public Firewall {
 public:
  // `record_path`: where the record lives (the engine's is LockdownRecordPath()). `kernel_ipv6`
  // tells whether the kernel speaks IPv6 at all. `logger` hears that a record could not be written.
  explicit RouteFirewall(std::string record_path, std::function<bool()> kernel_ipv6 = KernelHasIPv6,
                         Logger logger = {});

  // Allows outgoing traffic on the loopback interface and to each of `addresses` (IP addresses as
  // text, each in its own family's chain) and drops all other outgoing traffic, IPv4 first, then
  // IPv6. The first lockdown reads each chain's policy (`iptables -S OUTPUT`) and records it;
  // but where a record of this boot is still on disk (an earlier run's lockdown whose undo
  // failed), it adopts that record's policies instead, which the chains may no longer show, and
  // those of its rules that `-C` finds in place. While locked down, a call with other addresses
  // appends their rules first, keeps the policy DROP and only then deletes the rules of addresses
  // no longer listed; a call with the same addresses runs no command. A failure stops at that step
  // ("iptables read policy: ...", "ip6tables allow rule: ...", "iptables drop rule: ...", "iptables
  // flush: ..."); what was done stays recorded and a later call carries on
  // from there. An IPv6 failure comes after the IPv4 lockdown is complete. When `ip6tables` cannot
  // read its chain and the kernel has no IPv6, no IPv6 traffic can leave: that chain is left alone
  // and it is no failure.
  FirewallResult Lockdown(const std::vector<std::string>& addresses) override;

  // For IPv4, then IPv6: sets the policy back to the one recorded at the first lockdown (when this
  // firewall had set it to DROP or adopted it), then deletes this firewall's rules oldest first;
  // then removes the record file. Stops at the first failure, keeping the rest recorded. With
  // nothing in place, runs no command.
  FirewallResult Restore() override;

  // True while any change of this firewall's is in place (a lockdown, or part of one).
  bool Engaged() const;

  // True unless creating an IPv6 socket fails for want of the address family.
  static bool KernelHasIPv6();

 private:
  // Takes a leftover record's lockdown as its own and undoes it with Restore.
  friend UndoResult UndoLockdownRecord(const std::string& record_path);

  // One family's OUTPUT chain as this firewall changed it.
  struct Chain {
    // The policy before the first lockdown, once read.
    std::optional<std::string> prior;
    bool dropped = false;  // This firewall set the policy to DROP.
    bool adopted = false;  // The prior policy came from an earlier run's record.
    bool absent = false;   // The kernel has no such family: nothing to lock down.
    // Rules in place, oldest first: "lo" or an address.
    std::vector<std::string> rules;
    // The rules are a leftover record's as written, some perhaps never put in: each is looked for
    // (-C) before it is deleted.
    bool unchecked = false;
  };
  // Indexes chains_.
  enum Family { kIPv4 = 0, kIPv6 = 1 };

  FirewallResult LockChain(Family f, const std::vector<std::string>& addresses);
  // The one undo of a chain, of a live lockdown and of a leftover record's alike: sets the prior
  // policy back where this firewall changed it, then deletes the rules oldest first, each
  // forgotten once it is gone. Stops at the first failure, keeping the rest.
  // The rules it deletes are added to `removed`, when given.
  FirewallResult RestoreChain(Family f, std::vector<std::string>* removed = nullptr);
  // Takes the record of this boot left at record_path_, if there is one, as the chains' state.
  void Adopt();
  // Writes the record with the rules in place plus `extra` in family `f`'s chain; a failure is
  // logged (once) and goes no further.
  void WriteRecord(Family f, const std::vector<std::string>& extra);

  // Constant after construction.
  const std::string record_path_;
  const std::function<bool()> kernel_ipv6_;
  const Logger logger_;

  Chain chains_[2];  // IPv4, IPv6
  // A record of this firewall's may be on disk (written, or adopted): Restore removes it.
  bool recorded_ = false;
  // The last write failed and was logged.
  bool unrecorded_ = false;
};

// What UndoLockdownRecord found and did.
struct UndoResult {
  bool found = false;         // a record was there
  bool earlier_boot = false;  // written before the last boot: removed without any command
  FirewallResult error;       // no value: nothing left to undo (the record is gone)
  // What the undo set back, one line per chain it touched: "iptables: policy ACCEPT, removed
  // lo 10.203.0.2" (the rules that were in place).
  std::vector<std::string> undone;
};

// Undoes the lockdown described by the record at `record_path`, left by a process that ended
// without restoring: for IPv4, then IPv6 when the record has it, sets the recorded policy and
// deletes each recorded rule that is present (`-C` first, so a rule that never went in is no
// failure), then removes the record.
// A record written before the machine last booted describes nothing that still exists: it is
// removed without any command. A record that ReadRecordFile refuses ("lockdown record: refused
// <path>: a symbolic link"), or that does not parse or lists more than kMaxRecordRules rules
// ("lockdown record: Bad message", "lockdown record: more than 64 rules"), is left alone; its
// contents never reach a command but as an address or policy that was checked.
UndoResult UndoLockdownRecord(const std::string& record_path);

}  // namespace veltrane::killswitch
