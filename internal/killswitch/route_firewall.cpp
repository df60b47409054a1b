#include "internal/killswitch/route_firewall.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace veltrane::killswitch {

namespace {

constexpr char kLoopback[] = "lo";

std::optional<CommandError> Iptables(std::vector<std::string> args, std::string* out = nullptr) {
  args.insert(args.begin(), "iptables");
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

std::optional<CommandError> RuleCommand(const char* op, const std::string& rule) {
  std::vector<std::string> args = {op, "OUTPUT"};
  for (auto& a : RuleSpec(rule)) args.push_back(std::move(a));
  return Iptables(std::move(args));
}

bool IsIPv4(const std::string& text) {
  in_addr a;
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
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
  return CommandError{"", false, std::error_code(err, std::system_category()), 0};
}

struct Record {
  std::string boot, policy;
  std::vector<std::string> rules;
};

// Parses a record strictly: a boot line, a policy line, then one allow line per rule.
std::optional<Record> ParseRecord(const std::string& text) {
  Record r;
  std::istringstream in(text);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (n == 0 && key == "boot") {
      r.boot = value;
    } else if (n == 1 && key == "policy" && IsPolicy(value)) {
      r.policy = value;
    } else if (n >= 2 && key == "allow" && (value == kLoopback || IsIPv4(value))) {
      r.rules.push_back(value);
    } else {
      return std::nullopt;
    }
  }
  if (r.policy.empty()) return std::nullopt;
  return r;
}

}  // namespace

RouteFirewall::RouteFirewall(std::string record_path) : record_path_(std::move(record_path)) {}

bool RouteFirewall::Engaged() {
  MutexLock lock(mu_);
  return dropped_ || !rules_.empty();
}

FirewallResult RouteFirewall::WriteRecord(const std::vector<std::string>& extra) {
  std::string text;
  {
    MutexLock lock(mu_);
    text = "boot " + BootId() + "\npolicy " + *prior_ + "\n";
    for (const auto& r : rules_) text += "allow " + r + "\n";
  }
  for (const auto& r : extra) text += "allow " + r + "\n";
  const std::string tmp = record_path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    out.close();
    if (!out) return FirewallError{"lockdown record", PlainError(errno ? errno : EIO)};
  }
  if (::rename(tmp.c_str(), record_path_.c_str()) != 0) {
    return FirewallError{"lockdown record", PlainError(errno)};
  }
  return std::nullopt;
}

FirewallResult RouteFirewall::Lockdown(const std::vector<std::string>& addresses) {
  std::vector<std::string> want = {kLoopback};
  for (const auto& a : addresses) {
    if (IsIPv4(a) && std::find(want.begin(), want.end(), a) == want.end()) want.push_back(a);
  }

  bool have_prior;
  {
    MutexLock lock(mu_);
    have_prior = prior_.has_value();
  }
  if (!have_prior) {
    std::string chain;
    if (auto e = Iptables({"-S", "OUTPUT"}, &chain))
      return FirewallError{"iptables read policy", *e};
    std::string policy;
    if (chain.rfind("-P OUTPUT ", 0) == 0) policy = chain.substr(10, chain.find('\n') - 10);
    if (!IsPolicy(policy)) {
      return FirewallError{"iptables read policy", PlainError(EBADMSG)};
    }
    MutexLock lock(mu_);
    prior_ = policy;
  }

  std::vector<std::string> add, remove;
  bool dropped;
  {
    MutexLock lock(mu_);
    for (const auto& w : want) {
      if (std::find(rules_.begin(), rules_.end(), w) == rules_.end()) add.push_back(w);
    }
    for (const auto& r : rules_) {
      if (std::find(want.begin(), want.end(), r) == want.end()) remove.push_back(r);
    }
    dropped = dropped_;
  }
  if (add.empty() && remove.empty() && dropped) return std::nullopt;

  // The record lists every rule before it goes in, so a crash part-way leaves it restorable.
  if (auto e = WriteRecord(add)) return e;
  for (const auto& rule : add) {
    if (auto e = RuleCommand("-A", rule)) return FirewallError{"iptables allow rule", *e};
    MutexLock lock(mu_);
    rules_.push_back(rule);
  }
  if (!dropped) {
    if (auto e = Iptables({"-P", "OUTPUT", "DROP"})) return FirewallError{"iptables drop rule", *e};
    MutexLock lock(mu_);
    dropped_ = true;
  }
  // The old node's rules come out only now, with the new ones in and the policy DROP.
  for (const auto& rule : remove) {
    if (auto e = RuleCommand("-D", rule)) return FirewallError{"iptables flush", *e};
    MutexLock lock(mu_);
    rules_.erase(std::find(rules_.begin(), rules_.end(), rule));
  }
  if (!remove.empty()) return WriteRecord({});
  return std::nullopt;
}

FirewallResult RouteFirewall::Restore() {
  bool dropped;
  std::string prior;
  {
    MutexLock lock(mu_);
    if (!prior_) return std::nullopt;
    dropped = dropped_;
    prior = *prior_;
  }
  if (dropped) {
    if (auto e = Iptables({"-P", "OUTPUT", prior})) {
      return FirewallError{"iptables restore policy", *e};
    }
    MutexLock lock(mu_);
    dropped_ = false;
  }
  for (;;) {
    std::string rule;
    {
      MutexLock lock(mu_);
      if (rules_.empty()) break;
      rule = rules_.front();
    }
    if (auto e = RuleCommand("-D", rule)) return FirewallError{"iptables flush", *e};
    MutexLock lock(mu_);
    rules_.erase(rules_.begin());
  }
  if (::unlink(record_path_.c_str()) != 0 && errno != ENOENT) {
    return FirewallError{"lockdown record", PlainError(errno)};
  }
  MutexLock lock(mu_);
  prior_.reset();
  return std::nullopt;
}

UndoResult UndoLockdownRecord(const std::string& record_path) {
  UndoResult result;
  std::ifstream in(record_path);
  if (!in) return result;
  result.found = true;
  std::stringstream text;
  text << in.rdbuf();
  std::optional<Record> record = ParseRecord(text.str());
  if (!record) {
    result.error = FirewallError{"lockdown record", PlainError(EBADMSG)};
    return result;
  }
  if (record->boot == BootId()) {
    if (auto e = Iptables({"-P", "OUTPUT", record->policy})) {
      result.error = FirewallError{"iptables restore policy", *e};
      return result;
    }
    for (const auto& rule : record->rules) {
      if (RuleCommand("-C", rule)) continue;  // not in place (or unreadable: -D would fail too)
      if (auto e = RuleCommand("-D", rule)) {
        result.error = FirewallError{"iptables flush", *e};
        return result;
      }
    }
  }
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
    result.error = FirewallError{"lockdown record", PlainError(errno)};
  }
  return result;
}

}  // namespace veltrane::killswitch
