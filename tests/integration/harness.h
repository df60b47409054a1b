// Test harness for driving the real engine binary: a child process in a temporary working
// directory with its console captured, plus blocking loopback socket helpers. Tests that use it
// run inside a network namespace of their own (see scripts/netns-run), so ports 1080 and 8080 are
// theirs and nothing can leave the machine.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrane::testing {

using std::chrono::milliseconds;

// Path of the engine binary under test (build dir/veltrane).
std::string EngineBinary();

// A running engine. The destructor kills it (SIGKILL) if it is still running, fails the current
// test if the engine reported a data race (ThreadSanitizer builds), and removes the working
// directory.
class Engine {
 public:
  struct Options {
    std::string workdir{};                   // empty: a fresh temporary directory
    std::vector<std::string> argv_prefix{};  // e.g. {"setpriv", "--reuid=65534", ...}
    std::vector<std::string> args{};         // the engine's own arguments, e.g. {"--route"}
    std::string path_prefix{};               // directory put first on PATH (stand-in programs)
    bool hold_stdout = false;        // start with the stdout pipe full, so the first write blocks
    bool wait_ready = true;          // wait for the proxy listener's line
    std::vector<std::string> env{};  // extra NAME=value entries; they override the defaults
    size_t stdout_limit = 0;         // keep only about the last this many bytes of stdout (0: all)
  };
  Engine();
  explicit Engine(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& workdir() const { return workdir_; }

  // Waits until standard output holds a line containing `text`; true when it does.
  bool WaitForLine(std::string_view text, milliseconds timeout = milliseconds(10000));
  // Waits until standard error holds `text`.
  bool WaitForStderr(std::string_view text, milliseconds timeout = milliseconds(10000));
  std::string Stdout();
  std::string Stderr();

  // With hold_stdout: starts reading standard output (the engine's console drains).
  void ReleaseStdout();

  void Signal(int sig);
  // Waits for the process to end; its exit status, or 128+signal, or nullopt on time-out.
  std::optional<int> Wait(milliseconds timeout = milliseconds(10000));

  // Number of open descriptors of the engine process.
  int OpenFds() const;
  // Resident set size of the engine process (VmRSS) in KiB; -1 when it cannot be read.
  long RssKiB() const;

  // ThreadSanitizer builds: the reports the engine has written so far (empty when none). The
  // engine keeps running after a report and writes it to a file of its own, not to standard
  // error; the destructor fails the current test with any report found.
  std::string SanitizerReports() const;

 private:
  void Pump();  // collects the child's output until both pipes close
  bool WaitFor(const std::string& buffer_name, std::string_view text, milliseconds timeout);

  pid_t pid_ = -1;
  bool exited_ = false;
  bool hold_ = false;  // stdout is not being read yet
  int status_ = 0;
  bool own_workdir_ = false;
  std::string workdir_;
  std::string report_dir_;  // where a ThreadSanitizer build writes its reports
  size_t out_limit_ = 0;    // Constant after construction.
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::thread pump_;
  std::mutex mu_;
  std::string out_;  // Protected by mu_.
  std::string err_;  // Protected by mu_.
};

// A fixture whose tests share one engine, started with the default options before the suite's
// first test and killed after its last; tests reach it through engine_. A suite that needs nothing
// more names it with `using`, one that does derives from it.
class SharedEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static Engine* engine_;
};

// How many times `needle` occurs in `text` (overlapping occurrences count).
size_t CountOf(std::string_view text, std::string_view needle);

// --- Blocking loopback sockets. Every call has a time-out so a fault cannot hang a test. ---

// Connects to host:port (IPv4 or IPv6 literal); -1 on failure.
int Connect(uint16_t port, const std::string& host = "127.0.0.1");
bool SendAll(int fd, std::string_view data);
// Reads until `n` bytes arrived, the peer closed, or the time-out passed.
std::string RecvN(int fd, size_t n, milliseconds timeout = milliseconds(5000));
// Reads an HTTP head through its blank line, one byte at a time so that nothing behind it is
// taken; what came, when the peer closed first or a byte took longer than the time-out.
std::string RecvHead(int fd, milliseconds timeout = milliseconds(5000));
// Reads until the peer closes or the time-out passes; `closed` tells which.
std::string RecvAll(int fd, milliseconds timeout, bool* closed = nullptr);
// True when the peer closed the connection (end of stream or reset) within the time-out, with no
// data before it.
bool PeerClosed(int fd, milliseconds timeout = milliseconds(5000));
// True when something (data or the peer's end) can be read at once, without waiting.
bool Readable(int fd);
void Close(int fd);

// A listening socket on 127.0.0.1 (or ::1) with a kernel-chosen port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
};
Listener Listen(const std::string& host = "127.0.0.1", int backlog = 128);
// A listener on 127.0.0.1:`port`, for a test that takes one of the engine's ports before it
// starts. Throws when the port cannot be had.
Listener Occupy(uint16_t port);
// Accepts one connection; -1 on time-out.
int Accept(int listen_fd, milliseconds timeout = milliseconds(5000));

// A program started for a test (searched on PATH, its output discarded), ended by its PID.
class Daemon {
 public:
  Daemon() = default;
  explicit Daemon(const std::vector<std::string>& argv) { Start(argv); }
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts `argv`, after ending what this object started before.
  void Start(const std::vector<std::string>& argv);
  // SIGTERM, then waits for it; nothing when it is not running.
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Whether something accepts connections on 127.0.0.1:`port` within 10 s.
bool WaitListening(uint16_t port);

// A POST to the engine's control API at `path` with `body`; the whole answer.
std::string ControlAPI(const std::string& path, const std::string& body = "");

// Runs a program (searched on PATH) with `input` on its standard input; collects output.
struct CommandResult {
  int status = -1;  // exit status, or 128+signal, or -1 when it had to be killed
  std::string out;
  std::string err;
};
CommandResult RunCommand(const std::vector<std::string>& argv, milliseconds timeout,
                         std::string_view input = {});

// A server on a thread: for each connection, runs `serve(fd)` on a thread of its own, then closes
// the connection. Stops accepting and joins on destruction.
class Server {
 public:
  explicit Server(std::function<void(int)> serve, const std::string& host = "127.0.0.1");
  // Serves on `listen_fd`, a listening socket it takes over (one from FarSide::Listen, say).
  Server(std::function<void(int)> serve, int listen_fd);
  ~Server();
  uint16_t port() const { return listener_.port; }

 private:
  Listener listener_;
  std::function<void(int)> serve_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  bool stop_ = false;
};

// Common serve functions: echo everything until end of stream, then close.
void Echo(int fd);

// Deterministic bytes that are not all alike, so reordering or loss shows.
std::string Pattern(size_t n);

// The bytes of a wire message written out by value, B({0x05, 0x01, 0x00}); short, because tests
// spell whole SOCKS exchanges with it.
std::string B(std::initializer_list<int> bytes);
// `port` in network byte order, as SOCKS requests carry it.
std::string PortBytes(uint16_t port);

// A tiny HTTP/1.1 origin for curl: a GET gets `download` as its body; a request with a body gets
// the body's SHA-256 in hex. Every answer carries Connection: close.
void ServeHTTP(int fd, const std::string& download);

// The SHA-256 of `data` as hex, through the system's sha256sum.
std::string Sha256(std::string_view data);

}  // namespace veltrane::testing
