/*
 * Test harness for the integration tests. It starts the engine binary as a child whose stdout and
 * stderr a pump thread copies into buffers that tests poll for log lines, and it runs short
 * commands under a deadline and collects their output. It also offers blocking-socket helpers
 * bounded by a deadline: connect, send all, receive a count, a head or everything until close,
 * plus listeners, a Server with a thread per connection, and helper daemons. Every deadline is a
 * steady-clock point turned into poll's remaining milliseconds, and the engine's buffers are read
 * under the same mutex the pump writes under.
 */
#include "tests/integration/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "internal/killswitch/testing.h"

extern char** environ;

namespace veltrane::testing {
namespace {

// The tests' one way from address text to a socket address, kept with the kill switch's helpers.
using killswitch::testing::SocketAddress;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, clamped at zero so poll gets a zero timeout rather than a
// negative one, which poll would take as waiting forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// True once poll reports `fd` ready, which also covers a hangup or error, so a following recv sees
// the end. False on the deadline or a poll error; EINTR retries with the time that is left.
bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Pointers into `v`'s own buffers with a closing null, as execvp wants; `v` must outlive the
// result and stay unchanged. It takes a non-const reference because only a non-const string's
// data() gives char*.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads the pipes `out` and `err` until both have ended, handing each chunk to `sink` with 0 for
// `out` and 1 for `err`. False when the deadline came first; the pipes are left open.
bool ReadPipes(int out, int err, std::optional<Clock::time_point> deadline,
               const std::function<void(int, std::string_view)>& sink) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    const int rc = ::poll(fds, 2, deadline ? RemainingMs(*deadline) : -1);
    // Deadline reached while a pipe was still open.
    if (rc == 0) return false;
    if (rc < 0) {
      if (errno == EINTR) continue;
      // A poll error other than EINTR ends the reading and reports it as if both pipes had ended.
      return true;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so that the final read, the one returning 0 after the writer closes,
      // still happens and retires the pipe; a retired slot is -1, which poll skips.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sink(i, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }
  return true;
}

// Spawns argv with stdin/stdout/stderr connected to the given descriptors (-1: /dev/null).
pid_t Spawn(std::vector<std::string> argv, const std::string& cwd, int in, int out, int err,
            const std::vector<std::string>& extra_env) {
  // In the child each -1 descriptor is replaced by /dev/null before close_range, so the child
  // never starts with 0, 1 or 2 closed.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : null_fd, 0);
    ::dup2(out >= 0 ? out : null_fd, 1);
    ::dup2(err >= 0 ? err : null_fd, 2);
    // Only 0, 1 and 2 survive into the child.
    ::close_range(3, ~0U, 0);
    // Exit 126 for a failed chdir and 127 for a failed exec, so callers can tell the two apart
    // through StatusOf.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // putenv after fork changes only the child's environment, and the child's copy of `extra_env`
    // lives until exec. Entries are applied in order, so a later entry for the same name wins.
    for (const auto& kv : extra_env) ::putenv(const_cast<char*>(kv.c_str()));
    auto args = CStrings(argv);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// A listening socket on host:port (port 0: one the kernel chooses).
Listener ListenAt(const std::string& host, uint16_t port, int backlog) {
  sockaddr_storage ss{};
  socklen_t len = SocketAddress(host, port, &ss);
  Listener l;
  l.fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd, backlog) != 0) {
    // The cause is saved before close, which may change errno.
    const std::string cause = std::strerror(errno);
    ::close(l.fd);
    throw std::runtime_error("listen on " + host + ":" + std::to_string(port) + ": " + cause);
  }
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The port is read back through getsockname, so a port-0 request reports the port the kernel
  // picked.
  l.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

// Shell-style status: the exit code, or 128 plus the signal (SIGKILL gives 137), or -1 for
// anything else.
int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

// Overlapping matches count, because each search restarts one past the previous match: "aa" occurs
// twice in "aaa". An empty needle counts text.size() + 1.
size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string EngineBinary() {
  // VELTRANE_BIN, when set, overrides the path fixed at build time.
  if (const char* env = std::getenv("VELTRANE_BIN")) return env;
  return VELTRANE_ENGINE_PATH;
}

Engine* SharedEngine::engine_ = nullptr;

void SharedEngine::SetUpTestSuite() { engine_ = new Engine(); }

void SharedEngine::TearDownTestSuite() {
  delete engine_;
  engine_ = nullptr;
}

Engine::Engine() : Engine(Options{}) {}

Engine::Engine(Options options) {
  // Only a directory made here is removed by the destructor; a workdir the caller passed in is
  // left alone.
  if (options.workdir.empty()) {
    char tmpl[] = "/tmp/veltrane-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    workdir_ = tmpl;
    own_workdir_ = true;
  } else {
    workdir_ = options.workdir;
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // `argv_prefix` comes before the binary, so a wrapper command can run the engine.
  std::vector<std::string> argv = options.argv_prefix;
  argv.push_back(EngineBinary());
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env;
  if (!options.path_prefix.empty()) {
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + options.path_prefix + ":" +
                  (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
  }
  // Sanitizer builds: a leak report at exit would change the exit status under test.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
#if defined(__SANITIZE_THREAD__)
  // The engine's race reports go to files of their own: its standard error is part of what the
  // tests check, and most tests end by killing it. It runs on after a report, so a test sees the
  // rest of its behaviour and the destructor shows every report.
  char report_tmpl[] = "/tmp/veltrane-tsan-XXXXXX";
  if (::mkdtemp(report_tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  report_dir_ = report_tmpl;
  ::chmod(report_dir_.c_str(), 01777);  // the engine may run as another user
  const char* tsan_options = std::getenv("TSAN_OPTIONS");
  env.push_back("TSAN_OPTIONS=" + std::string(tsan_options ? tsan_options : "") +
                " halt_on_error=0 log_path=" + report_dir_ + "/engine");
#endif
  // The caller's entries come last and so override PATH, ASAN_OPTIONS or TSAN_OPTIONS set above.
  env.insert(env.end(), options.env.begin(), options.env.end());
  out_limit_ = options.stdout_limit;
  if (options.hold_stdout) {
    // Shrink the pipe and fill it; the reader starts only once the child is running, so the
    // child's first write blocks until then... or until it is killed.
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    std::string fill(4096, '#');
    // The non-blocking write fails once the pipe is full, which leaves the child's stdout with no
    // room at all.
    while (::write(out[1], fill.data(), fill.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
    hold_ = true;
  }
  // In the child, dup2 puts the pipe ends on 0 to 2 without close-on-exec; the parent's originals
  // keep it.
  pid_ = Spawn(argv, workdir_, -1, out[1], err[1], env);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (!hold_) pump_ = std::thread([this] { Pump(); });
  // If wait_ready is set, the constructor waits for this startup log line and throws with the
  // captured output when it does not appear.
  if (options.wait_ready && !WaitForLine("[PROXY] Multiplexed Listener active on")) {
    throw std::runtime_error("engine did not start; stdout:\n" + Stdout() + "\nstderr:\n" +
                             Stderr() + SanitizerReports());
  }
}

Engine::~Engine() {
  // A running engine is killed outright. A held stdout is then released so the pump can drain it
  // and reach end of file, and the pump is joined before its descriptors are closed.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(milliseconds(10000));
  }
  if (hold_) {
    hold_ = false;
    pump_ = std::thread([this] { Pump(); });
  }
  if (pump_.joinable()) pump_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  std::error_code ignored;
  if (!report_dir_.empty()) {
    // Race reports left in the report directory become a test failure here, after the engine is
    // gone.
    if (std::string reports = SanitizerReports(); !reports.empty()) {
      ADD_FAILURE() << "the engine reported data races:\n" << reports;
    }
    std::filesystem::remove_all(report_dir_, ignored);
  }
  if (own_workdir_) std::filesystem::remove_all(workdir_, ignored);
}

std::string Engine::SanitizerReports() const {
  std::string out;
  if (report_dir_.empty()) return out;
  std::error_code ec;
  // A missing or unreadable directory yields an empty result through `ec` instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(report_dir_, ec)) {
    std::ifstream in(entry.path());
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

void Engine::Pump() {
  // Runs until both pipes end and has no deadline, so joining it waits for every holder of the
  // write ends.
  ReadPipes(out_fd_, err_fd_, std::nullopt, [this](int which, std::string_view chunk) {
    std::lock_guard lock(mu_);
    (which == 0 ? out_ : err_).append(chunk);
    // Trimming starts only past twice the limit. With a limit of 1000 and 2500 bytes held, a
    // newline at 1600 cuts everything up to it and keeps 899 bytes; with no newline after 1500 it
    // keeps exactly the last 1000.
    if (which == 0 && out_limit_ > 0 && out_.size() > 2 * out_limit_) {
      // Drop the oldest lines, keeping about the last out_limit_ bytes from a line start.
      size_t cut = out_.find('\n', out_.size() - out_limit_);
      out_.erase(0, cut == std::string::npos ? out_.size() - out_limit_ : cut + 1);
    }
  });
}

// Checks at least once even with a zero timeout, then every 10 ms. It searches the whole buffer,
// so text logged before the call already satisfies it, and text trimmed by the limit can no longer
// be found.
bool Engine::WaitFor(const std::string& which, std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      const std::string& buf = which == "out" ? out_ : err_;
      if (buf.find(text) != std::string::npos) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool Engine::WaitForLine(std::string_view text, milliseconds timeout) {
  return WaitFor("out", text, timeout);
}

bool Engine::WaitForStderr(std::string_view text, milliseconds timeout) {
  return WaitFor("err", text, timeout);
}

std::string Engine::Stdout() {
  std::lock_guard lock(mu_);
  // Filler written by hold_stdout is not the engine's.
  return out_.substr(std::min(out_.find_first_not_of('#'), out_.size()));
}

std::string Engine::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

// Starting the pump drains the full pipe, which unblocks the engine's first write.
void Engine::ReleaseStdout() {
  if (!hold_) return;
  hold_ = false;
  pump_ = std::thread([this] { Pump(); });
}

void Engine::Signal(int sig) {
  // Does nothing once the child has been reaped, so the signal cannot reach a reused pid.
  if (!exited_) ::kill(pid_, sig);
}

std::optional<int> Engine::Wait(milliseconds timeout) {
  if (exited_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    // Polled with WNOHANG every 10 ms; on timeout the child keeps running and nullopt comes back.
    pid_t rc = ::waitpid(pid_, &wstatus, WNOHANG);
    if (rc == pid_) {
      exited_ = true;
      status_ = StatusOf(wstatus);
      if (hold_) {
        hold_ = false;
        pump_ = std::thread([this] { Pump(); });
      }
      // After a reap the pump is joined, so Stdout and Stderr hold the engine's complete output
      // once Wait returns a status.
      if (pump_.joinable()) pump_.join();
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// Counts /proc/<pid>/fd entries other than "." and "..", and gives 0 when the directory cannot be
// opened.
int Engine::OpenFds() const {
  int count = 0;
  std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(d);
  }
  return count;
}

// VmRSS in KiB from the first 4095 bytes of /proc/<pid>/status; -1 when the file cannot be read or
// the line is not among them.
long Engine::RssKiB() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* line = std::strstr(buf, "VmRSS:");
  return line ? std::strtol(line + 6, nullptr, 10) : -1;
}

// One attempt, with no retry; -1 on failure.
int Connect(uint16_t port, const std::string& host) {
  sockaddr_storage ss{};
  const socklen_t len = SocketAddress(host, port, &ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false return rather than a SIGPIPE that
    // would kill the test.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One deadline covers the whole read; fewer than `n` bytes come back on the deadline, end of file
// or an error.
std::string RecvN(int fd, size_t n, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n && WaitReadable(fd, deadline)) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Reads one byte at a time so nothing past the blank line is taken and the body stays for the next
// reader. Each byte gets a fresh `timeout`, so the whole head can take longer; an incomplete head
// is returned as it is.
std::string RecvHead(int fd, milliseconds timeout) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const std::string byte = RecvN(fd, 1, timeout);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

// `closed` turns true only on end of file or an error, never when the deadline passes.
std::string RecvAll(int fd, milliseconds timeout, bool* closed) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  if (closed) *closed = false;
  while (WaitReadable(fd, deadline)) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// False when the deadline passes, and also when data arrives; one byte of that data is consumed.
bool PeerClosed(int fd, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!WaitReadable(fd, deadline)) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// A check that does not wait; a hangup also counts as readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

Listener Listen(const std::string& host, int backlog) { return ListenAt(host, 0, backlog); }

// Holds a fixed loopback port so that whatever else wants it finds it taken.
Listener Occupy(uint16_t port) { return ListenAt("127.0.0.1", port, 128); }

// -1 when no connection arrives before the timeout.
int Accept(int listen_fd, milliseconds timeout) {
  if (!WaitReadable(listen_fd, Clock::now() + timeout)) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Stop comes first, so one Daemon has at most one child; its stdin and working directory are
// inherited.
void Daemon::Start(const std::vector<std::string>& argv) {
  Stop();
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);  // its chatter stays out of the test's output
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

// SIGTERM, then a wait with no deadline for the child to end.
void Daemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Up to 200 connection attempts 50 ms apart, about ten seconds in all.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      Close(fd);
      return true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// A POST to the engine's port 1080 with no Host field, read until the engine closes or five
// seconds pass.
std::string ControlAPI(const std::string& path, const std::string& body) {
  int fd = Connect(1080);
  SendAll(fd, "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  std::string answer = RecvAll(fd, milliseconds(5000));
  Close(fd);
  return answer;
}

CommandResult RunCommand(const std::vector<std::string>& argv, milliseconds timeout,
                         std::string_view input) {
  CommandResult result;
  int in[2], out[2], err[2];
  // A pipe failure returns the default result without running anything.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  pid_t pid = Spawn(argv, "", in[0], out[1], err[1], {});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input is written on its own thread so a child that fills its output pipes before it reads all
  // its input cannot deadlock against the reader; closing the write end gives the child end of
  // file.
  std::thread writer([fd = in[1], data = std::string(input)] {
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  // The deadline counts as a kill: the child gets SIGKILL and the status becomes -1.
  const bool killed =
      !ReadPipes(out[0], err[0], Clock::now() + timeout, [&](int which, std::string_view chunk) {
        (which == 0 ? result.out : result.err).append(chunk);
      });
  if (killed) ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  writer.join();
  ::close(out[0]);
  ::close(err[0]);
  result.status = killed ? -1 : StatusOf(wstatus);
  return result;
}

// The listener comes from Listen on port 0 with its default backlog.
Server::Server(std::function<void(int)> serve, const std::string& host)
    : Server(std::move(serve), Listen(host).fd) {}

// Takes ownership of `listen_fd`, which the destructor closes, and reads its port back.
Server::Server(std::function<void(int)> serve, int listen_fd) : serve_(std::move(serve)) {
  listener_.fd = listen_fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  listener_.port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      // Accept wakes every 100 ms so the thread sees stop_. The lock is held while workers are
      // added, so the destructor never walks workers_ while it grows.
      int fd = Accept(listener_.fd, milliseconds(100));
      std::lock_guard lock(mu_);
      if (stop_) {
        // A connection accepted after stop_ is closed without being served.
        Close(fd);
        return;
      }
      if (fd < 0) continue;
      // One thread per connection; the worker closes the descriptor after `serve_` returns.
      workers_.emplace_back([this, fd] {
        serve_(fd);
        ::close(fd);
      });
    }
  });
}

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  thread_.join();
  // Each worker is joined, so a handler that blocks, such as one waiting 30 seconds for its peer
  // to close, holds the destructor that long.
  for (auto& w : workers_) w.join();
  Close(listener_.fd);
}

void Echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!SendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

// A fixed seed gives the same bytes on every call, and Pattern(n) is always a prefix of Pattern(m)
// for m > n.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Big-endian: 1080 gives the bytes 0x04 0x38.
std::string PortBytes(uint16_t port) { return B({port >> 8, port & 0xff}); }

// Serves one request per connection. When the head has a "Content-Length: " field, matched
// case-sensitively, the answer is the SHA-256 of that body; otherwise it is `download`.
void ServeHTTP(int fd, const std::string& download) {
  const std::string head = RecvHead(fd, milliseconds(10000));
  if (!head.ends_with("\r\n\r\n")) return;
  std::string body;
  auto cl = head.find("Content-Length: ");
  if (cl != std::string::npos) {
    size_t n = std::stoul(head.substr(cl + 16));
    body = RecvN(fd, n, milliseconds(60000));
  }
  std::string payload = cl == std::string::npos ? download : Sha256(body);
  SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) +
                  "\r\nConnection: close\r\n\r\n" + payload);
}

// The first 64 characters of sha256sum's output, the hex digest; shorter when the command fails.
std::string Sha256(std::string_view data) {
  auto r = RunCommand({"sha256sum"}, milliseconds(30000), data);
  return r.out.substr(0, 64);
}

}  // namespace veltrane::testing
