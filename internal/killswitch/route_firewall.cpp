#include "internal/killswitch/route_firewall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

namespace veltrane::killswitch {

namespace {

constexpr char kLoopback[] = "lo";

// What differs between the two chains: the program that drives each, the address family of its
// rules and the keys of its lines in the record.
struct Traits {
  const char* program;
  int af;
  const char* policy_key;
  const char* allow_key;
};
constexpr Traits kTraits[] = {{"iptables", AF_INET, "policy", "allow"},
                              {"ip6tables", AF_INET6, "policy6", "allow6"}};

std::optional<CommandError> Tables(const Traits& t, std::vector<std::string> args,
                                   std::string* out = nullptr) {
  args.insert(args.begin(), t.program);
  return RunCommand(args, out);
}

// The arguments after the chain name that make up one of our rules.
std::vector<std::string> RuleSpec(const std::string& rule) {
  std::vector<std::string> spec;
  if (rule == kLoopback) {
    spec = {"-o", "lo"};
  } else {
    spec = {"-d", rule};
  }
  spec.insert(spec.end(), {"-m", "comment", "--comment", "veltrane", "-j", "ACCEPT"});
  return spec;
}

std::optional<CommandError> RuleCommand(const Traits& t, const char* op, const std::string& rule) {
  std::vector<std::string> args = {op, "OUTPUT"};
  for (auto& a : RuleSpec(rule)) args.push_back(std::move(a));
  return Tables(t, std::move(args));
}

// True when `-C` finds `rule` in place. A check that cannot run counts as absent: a rule the
// program cannot see, it cannot delete either.
bool RuleExists(const Traits& t, const std::string& rule) { return !RuleCommand(t, "-C", rule); }

// True when `text` is an address of family `af` (AF_INET or AF_INET6).
bool IsAddress(int af, const std::string& text) {
  in6_addr a;
  return ::inet_pton(af, text.c_str(), &a) == 1;
}

// The policies a built-in chain can have.
bool IsPolicy(const std::string& text) { return text == "ACCEPT" || text == "DROP"; }

// This boot's identity; empty when the kernel does not tell.
std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// A failure that is not a command's: its text is the error's alone.
CommandError PlainError(int err) {
  return CommandError{"", false, std::error_code(err, std::system_category()), 0, ""};
}
CommandError PlainError(std::string text) {
  return CommandError{"", false, {}, 0, std::move(text)};
}

// Why a record past kMaxRecordRules is neither written nor acted on.
std::string TooManyRules() { return "more than " + std::to_string(kMaxRecordRules) + " rules"; }

struct Record {
  std::string boot;
  struct {
    std::string policy;  // empty: the chain was not changed (no IPv6 lines)
    std::vector<std::string> rules;
  } chains[2];
};

// Parses a record strictly: a boot line, the IPv4 policy line and one allow line per rule, then
// optionally the IPv6 policy line and its rules. A record without IPv6 lines leaves that chain.
// The cause of a refusal goes to `error`.
std::optional<Record> ParseRecord(const std::string& text, FirewallResult& error) {
  error = FirewallError{"lockdown record", PlainError(EBADMSG)};
  Record r;
  std::istringstream in(text);
  std::string line;
  int chain = -1;  // the chain whose lines are being read
  size_t rules = 0;
  for (int n = 0; std::getline(in, line); ++n) {
    auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (n == 0 && key == "boot") {
      r.boot = value;
    } else if (n > 0 && chain < 1 && key == kTraits[chain + 1].policy_key && IsPolicy(value)) {
      r.chains[++chain].policy = value;
    } else if (chain >= 0 && key == kTraits[chain].allow_key &&
               (value == kLoopback || IsAddress(kTraits[chain].af, value))) {
      if (++rules > kMaxRecordRules) {
        error = FirewallError{"lockdown record", PlainError(TooManyRules())};
        return std::nullopt;
      }
      r.chains[chain].rules.push_back(value);
    } else {
      return std::nullopt;
    }
  }
  if (chain < 0) return std::nullopt;
  error.reset();
  return r;
}

// Removes the record at `path`; one that is already gone is no failure.
FirewallResult RemoveRecord(const std::string& path) {
  if (std::string why = RemoveRecordFile(path); !why.empty()) {
    return FirewallError{"lockdown record", PlainError(std::move(why))};
  }
  return std::nullopt;
}

// Reads and parses the record at `path`: nothing when nothing is there; else the record, or with
// none, why it cannot be acted on.
std::optional<Record> LoadRecord(const std::string& path, bool& found, FirewallResult& error) {
  RecordText file = ReadRecordFile(path);
  found = file.found;
  if (!found) return std::nullopt;
  if (!file.refused.empty()) {
    error = FirewallError{"lockdown record", PlainError("refused " + path + ": " + file.refused)};
    return std::nullopt;
  }
  return ParseRecord(file.text, error);
}

}  // namespace

RouteFirewall::RouteFirewall(std::string record_path, std::function<bool()> kernel_ipv6,
                             Logger logger)
    : record_path_(std::move(record_path)),
      kernel_ipv6_(std::move(kernel_ipv6)),
      logger_(std::move(logger)) {}

bool RouteFirewall::KernelHasIPv6() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno != EAFNOSUPPORT;
  ::close(fd);
  return true;
}

bool RouteFirewall::Engaged() const {
  for (const Chain& c : chains_) {
    if (c.dropped || c.adopted || !c.rules.empty()) return true;
  }
  return false;
}

void RouteFirewall::WriteRecord(Family f, const std::vector<std::string>& extra) {
  std::string text = "boot " + BootId() + "\n";
  size_t rules = 0;
  for (int i : {kIPv4, kIPv6}) {
    const Chain& c = chains_[i];
    if (!c.prior) continue;
    text += kTraits[i].policy_key + (" " + *c.prior) + "\n";
    for (const auto& r : c.rules) text += kTraits[i].allow_key + (" " + r) + "\n";
    rules += c.rules.size();
    if (i != f) continue;
    for (const auto& r : extra) text += kTraits[i].allow_key + (" " + r) + "\n";
    rules += extra.size();
  }
  // The undo refuses a longer record whole, so none is written: a cut one would leave rules
  // behind that it does not list.
  std::string why = rules > kMaxRecordRules ? TooManyRules() : WriteRecordFile(record_path_, text);
  if (why.empty()) {
    recorded_ = true;
    unrecorded_ = false;
    return;
  }
  if (!unrecorded_ && logger_) {
    logger_("[KILLSWITCH] Crash recovery is off: cannot write the lockdown record (" + why + ").");
  }
  unrecorded_ = true;
}

FirewallResult RouteFirewall::Lockdown(const std::vector<std::string>& addresses) {
  if (!chains_[kIPv4].prior) Adopt();
  if (auto e = LockChain(kIPv4, addresses)) return e;
  return LockChain(kIPv6, addresses);
}

void RouteFirewall::Adopt() {
  bool found = false;
  FirewallResult error;
  // A record from before the last boot describes nothing in place; one that is refused or does
  // not parse cannot be acted on. Either is replaced by the first write.
  std::optional<Record> record = LoadRecord(record_path_, found, error);
  if (!record || record->boot != BootId()) return;
  recorded_ = true;
  for (Family f : {kIPv4, kIPv6}) {
    const auto& recorded = record->chains[f];
    if (recorded.policy.empty()) continue;
    // Rules that -C cannot find (never put in, or already deleted) are not ours to delete.
    std::vector<std::string> rules;
    for (const auto& rule : recorded.rules) {
      if (RuleExists(kTraits[f], rule)) rules.push_back(rule);
    }
    Chain& c = chains_[f];
    c.prior = recorded.policy;
    c.adopted = true;
    c.rules = std::move(rules);
  }
}

FirewallResult RouteFirewall::LockChain(Family f, const std::vector<std::string>& addresses) {
  const Traits& t = kTraits[f];
  const std::string program = t.program;
  Chain& c = chains_[f];
  if (c.absent) return std::nullopt;
  std::vector<std::string> want = {kLoopback};
  for (const auto& a : addresses) {
    if (IsAddress(t.af, a) && std::find(want.begin(), want.end(), a) == want.end()) {
      want.push_back(a);
    }
  }

  if (!c.prior) {
    std::string chain;
    if (auto e = Tables(t, {"-S", "OUTPUT"}, &chain)) {
      // Without IPv6 in the kernel nothing can leave over it: no chain to lock, no failure.
      if (f == kIPv6 && !kernel_ipv6_()) {
        c.absent = true;
        return std::nullopt;
      }
      return FirewallError{program + " read policy", *e};
    }
    std::string policy;
    if (chain.rfind("-P OUTPUT ", 0) == 0) policy = chain.substr(10, chain.find('\n') - 10);
    if (!IsPolicy(policy)) return FirewallError{program + " read policy", PlainError(EBADMSG)};
    c.prior = policy;
  }

  std::vector<std::string> add, remove;
  for (const auto& w : want) {
    if (std::find(c.rules.begin(), c.rules.end(), w) == c.rules.end()) add.push_back(w);
  }
  for (const auto& r : c.rules) {
    if (std::find(want.begin(), want.end(), r) == want.end()) remove.push_back(r);
  }
  if (add.empty() && remove.empty() && c.dropped) return std::nullopt;

  // The record lists every rule before it goes in, so a crash part-way leaves it restorable.
  WriteRecord(f, add);
  for (const auto& rule : add) {
    if (auto e = RuleCommand(t, "-A", rule)) return FirewallError{program + " allow rule", *e};
    c.rules.push_back(rule);
  }
  if (!c.dropped) {
    if (auto e = Tables(t, {"-P", "OUTPUT", "DROP"})) {
      return FirewallError{program + " drop rule", *e};
    }
    c.dropped = true;
  }
  // The old node's rules come out only now, with the new ones in and the policy DROP.
  for (const auto& rule : remove) {
    if (auto e = RuleCommand(t, "-D", rule)) return FirewallError{program + " flush", *e};
    c.rules.erase(std::find(c.rules.begin(), c.rules.end(), rule));
  }
  if (!remove.empty()) WriteRecord(f, {});
  return std::nullopt;
}

FirewallResult RouteFirewall::Restore() {
  if (!chains_[kIPv4].prior && !chains_[kIPv6].prior) return std::nullopt;
  for (Family f : {kIPv4, kIPv6}) {
    if (auto e = RestoreChain(f)) return e;
  }
  if (recorded_) {
    if (auto e = RemoveRecord(record_path_)) return e;
  }
  for (Chain& c : chains_) c = Chain{};
  recorded_ = false;
  unrecorded_ = false;
  return std::nullopt;
}

FirewallResult RouteFirewall::RestoreChain(Family f, std::vector<std::string>* removed) {
  const Traits& t = kTraits[f];
  const std::string program = t.program;
  Chain& c = chains_[f];
  if (!c.prior) return std::nullopt;
  if (c.dropped || c.adopted) {
    if (auto e = Tables(t, {"-P", "OUTPUT", *c.prior})) {
      return FirewallError{program + " restore policy", *e};
    }
    c.dropped = false;
    c.adopted = false;
  }
  while (!c.rules.empty()) {
    // An unchecked rule that -C does not find never went in or is gone (or cannot be seen, and
    // then -D could not delete it either).
    if (!c.unchecked || RuleExists(t, c.rules.front())) {
      if (auto e = RuleCommand(t, "-D", c.rules.front())) {
        return FirewallError{program + " flush", *e};
      }
      if (removed) removed->push_back(c.rules.front());
    }
    c.rules.erase(c.rules.begin());
  }
  return std::nullopt;
}

UndoResult UndoLockdownRecord(const std::string& record_path) {
  UndoResult result;
  std::optional<Record> record = LoadRecord(record_path, result.found, result.error);
  if (!record) return result;
  result.earlier_boot = record->boot != BootId();
  if (result.earlier_boot) {
    result.error = RemoveRecord(record_path);
    return result;
  }
  // The record's lockdown, taken as a firewall's own, is undone as any other: its policies were
  // set by that run (adopted), its rules may not all have gone in (unchecked).
  RouteFirewall leftover(record_path);
  for (RouteFirewall::Family f : {RouteFirewall::kIPv4, RouteFirewall::kIPv6}) {
    const auto& recorded = record->chains[f];
    if (recorded.policy.empty()) continue;
    RouteFirewall::Chain& c = leftover.chains_[f];
    c.prior = recorded.policy;
    c.adopted = true;
    c.rules = recorded.rules;
    c.unchecked = true;
  }
  leftover.recorded_ = true;
  for (RouteFirewall::Family f : {RouteFirewall::kIPv4, RouteFirewall::kIPv6}) {
    const auto& recorded = record->chains[f];
    if (recorded.policy.empty()) continue;
    std::vector<std::string> removed;
    if ((result.error = leftover.RestoreChain(f, &removed))) return result;
    std::string line = std::string(kTraits[f].program) + ": policy " + recorded.policy;
    line += removed.empty() ? ", no rule removed" : ", removed";
    for (const auto& r : removed) line += " " + r;
    result.undone.push_back(std::move(line));
  }
  result.error = leftover.Restore();  // the record, now that the chains are done
  return result;
}

}  // namespace veltrane::killswitch
