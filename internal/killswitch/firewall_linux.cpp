/*
 * Runs external programs without a shell and, on top of that, drives iptables to lock outgoing
 * traffic down and to undo the lockdown. RunCommand spawns the child with /dev/null streams (or a
 * pipe for stdout), a clean signal state and no extra descriptors, then waits and turns any
 * failure into a CommandError that Text formats. linuxFirewall records each change only after its
 * command succeeds, holding mu_ only while it touches the records, so a failed step leaves exactly
 * the undone work recorded for a later Restore.
 */
#include "internal/killswitch/firewall_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::killswitch {

namespace {

constexpr char kProgram[] = "iptables";

// Takes the arguments by value so that the program name can be put in front of them.
std::optional<CommandError> Iptables(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  return RunCommand(args);
}

}  // namespace

// The branch order matters: a message without a program comes first, then an errno without a
// program, then start or wait failures chosen by started; only after that is the wait status
// decoded.
std::string CommandError::Text() const {
  if (program.empty() && !message.empty()) return message;
  if (error && program.empty()) return error.message();
  if (error) return (started ? "wait " : "start ") + program + ": " + error.message();
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Gives the signal's description, such as "Killed" for SIGKILL; when it returns null, the
    // signal number is used instead.
    const char* name = ::sigdescr_np(WTERMSIG(status));
    return "signal: " + (name ? std::string(name) : std::to_string(WTERMSIG(status)));
  }
  return "wait status " + std::to_string(status);
}

std::string FirewallError::Text() const { return prefix + ": " + cause.Text(); }

std::optional<CommandError> RunCommand(const std::vector<std::string>& argv) {
  return RunCommand(argv, nullptr);
}

std::optional<CommandError> RunCommand(const std::vector<std::string>& argv, std::string* output) {
  CommandError failure;
  // An empty argv leaves program empty, so Text shows the invalid-argument message alone.
  if (!argv.empty()) failure.program = argv[0];
  if (argv.empty()) {
    failure.error = std::make_error_code(std::errc::invalid_argument);
    return failure;
  }
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers; the pointers stay valid because argv outlives the
  // spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // With `output`, the child's standard output is the write end of a pipe the parent reads.
  int out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of the child; the dup2 file action then gives the child its
  // stdout copy without that flag.
  if (output && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    failure.error = std::error_code(errno, std::system_category());
    return failure;
  }

  // The child gets /dev/null as its standard streams, none of the engine's other descriptors
  // (sockets included), no blocked signals and default signal dispositions.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output) {
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // An empty mask and every signal set to default, so the child does not inherit the engine's
  // blocked or ignored signals.
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, which is why rc is turned into
  // the error code below.
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading; otherwise read would never see end-of-file
  // while the parent still held a writer. output is cleared even when the spawn failed.
  if (output) {
    ::close(out_pipe[1]);
    output->clear();
    if (rc == 0) {
      char buf[4096];
      for (;;) {
        // Reads until end-of-file, retrying on EINTR; any other read error ends the loop without
        // being reported.
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n > 0) {
          output->append(buf, n);
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    }
    ::close(out_pipe[0]);
  }
  // started stays false here, so Text reports this as "start <program>: ...".
  if (rc != 0) {
    failure.error = std::error_code(rc, std::system_category());
    return failure;
  }
  failure.started = true;

  int status = 0;
  // waitpid is retried on EINTR; any other failure is reported as "wait <program>: ...", because
  // started is now true.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    failure.error = std::error_code(errno, std::system_category());
    return failure;
  }
  // A nonzero exit or a death by signal is kept as the raw wait status for Text to decode.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  failure.status = status;
  return failure;
}

FirewallResult linuxFirewall::Lockdown(const std::string& target) {
  return Lockdown(std::vector<std::string>{target});
}

FirewallResult linuxFirewall::Lockdown(const std::vector<std::string>& allowed) {
  for (const auto& target : allowed) {
    // The target is recorded only after iptables succeeds, so a failed rule is never deleted by
    // Restore.
    if (auto e = Iptables({"-A", "OUTPUT", "-d", target, "-j", "ACCEPT"})) {
      return FirewallError{"iptables allow rule", *e};
    }
    MutexLock lock(mu_);
    appended_.push_back(target);
  }
  // The DROP policy is set again on every call, even when an earlier call already set it.
  if (auto e = Iptables({"-P", "OUTPUT", "DROP"})) return FirewallError{"iptables drop rule", *e};
  MutexLock lock(mu_);
  dropped_ = true;
  return std::nullopt;
}

FirewallResult linuxFirewall::Restore() {
  bool dropped;
  {
    MutexLock lock(mu_);
    dropped = dropped_;
  }
  // The policy goes back to ACCEPT before any allow rule is removed, so the targets stay reachable
  // throughout; dropped_ is cleared only once the command has succeeded.
  if (dropped) {
    if (auto e = Iptables({"-P", "OUTPUT", "ACCEPT"})) {
      return FirewallError{"iptables restore policy", *e};
    }
    MutexLock lock(mu_);
    dropped_ = false;
  }
  // The front target is removed from the records only after its delete succeeds, and the lock is
  // released while iptables runs.
  for (;;) {
    std::string target;
    {
      MutexLock lock(mu_);
      if (appended_.empty()) break;
      target = appended_.front();
    }
    if (auto e = Iptables({"-D", "OUTPUT", "-d", target, "-j", "ACCEPT"})) {
      return FirewallError{"iptables flush", *e};
    }
    MutexLock lock(mu_);
    appended_.erase(appended_.begin());
  }
  return std::nullopt;
}

}  // namespace veltrane::killswitch
