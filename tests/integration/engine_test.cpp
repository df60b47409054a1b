// Start-up, refusal and shutdown of the real engine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

using std::chrono::milliseconds;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kBanner = "╔" + Repeat("═", 54) + "╗\n" +
                            "║               VELTRANE CORE ENGINE                   ║\n" + "╚" +
                            Repeat("═", 54) + "╝\n";

class Shutdown : public ::testing::TestWithParam<int> {};

TEST_P(Shutdown, StartUpLinesThenOrderlyShutdown) {
  Engine engine;
  ASSERT_TRUE(engine.WaitForLine("[SYS] Press Ctrl+C to stop.\n"));
  // Give the engine a moment to subscribe after printing the line.
  std::this_thread::sleep_for(milliseconds(300));
  engine.Signal(GetParam());
  engine.Signal(GetParam());  // a second signal during shutdown changes nothing
  EXPECT_EQ(engine.Wait(), 0);

  const std::string out = engine.Stdout();
  EXPECT_TRUE(out.starts_with(kBanner +
                              "[SYS] Privilege check passed. Elevated permissions active.\n"
                              "[SYS] Zero-trace memory pipeline initialized.\n"))
      << out;
  for (const char* line : {
           "[PROXY] Multiplexed Listener active on 127.0.0.1:1080\n",
           "[SYS] Engine running. Proxy on 127.0.0.1:1080 | Dashboard on http://127.0.0.1:8080\n",
           "[SYS] Press Ctrl+C to stop.\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  const std::string shutdown =
      "\n\n[SYS] Shutdown signal received. Initiating zero-trace purge...\n";
  auto at = out.find(shutdown);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(shutdown, at + 1), std::string::npos) << "shutdown ran twice";
  EXPECT_EQ(engine.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Shutdown, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(StartUp, UnprivilegedUserIsRefused) {
  Engine engine(Engine::Options{
      .argv_prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
      .wait_ready = false});
  EXPECT_EQ(engine.Wait(), 1);
  const std::string refusal =
      "\n"
      "╔" +
      Repeat("═", 62) +
      "╗\n"
      "║  ✗ VELTRANE — INSUFFICIENT PRIVILEGES                       ║\n"
      "║" +
      std::string(62, ' ') +
      "║\n"
      "║  This binary requires elevated permissions to manipulate     ║\n"
      "║  network interfaces, routing tables, and firewall rules.     ║\n"
      "║" +
      std::string(62, ' ') +
      "║\n"
      "║  Linux/macOS : Run with sudo or as root                      ║\n"
      "║  Windows     : Run as Administrator                          ║\n"
      "╚" +
      Repeat("═", 62) + "╝\n";
  EXPECT_EQ(engine.Stdout(), kBanner + refusal);
  EXPECT_FALSE(std::filesystem::exists(engine.workdir() + "/configs"));
}

TEST(StartUp, HelpVersionAndMistakesComeBeforeTheBanner) {
  // Answered for any user, before the privilege gate: nothing is printed but the answer and
  // nothing is started (no node file is created).
  const std::vector<std::string> kNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
  struct Case {
    std::vector<std::string> args;
    bool unprivileged;
    int status;
    std::string out_start;  // standard output begins with this
    std::string err_start;  // standard error begins with this
  };
  const Case kCases[] = {
      {{"--help"}, false, 0, "Usage: veltrane ", ""},
      {{"--help"}, true, 0, "Usage: veltrane ", ""},
      {{"--version"}, true, 0, "veltrane ", ""},
      {{"--route", "--bogus"}, false, 2, "", "veltrane: unknown option: --bogus\nUsage: veltrane "},
      {{"stray"}, true, 2, "", "veltrane: unexpected argument: stray\nUsage: veltrane "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back() + (c.unprivileged ? " (unprivileged)" : ""));
    Engine engine(
        Engine::Options{.argv_prefix = c.unprivileged ? kNobody : std::vector<std::string>{},
                        .args = c.args,
                        .wait_ready = false});
    EXPECT_EQ(engine.Wait(), c.status);
    const std::string out = engine.Stdout(), err = engine.Stderr();
    EXPECT_TRUE(out.starts_with(c.out_start)) << out;
    EXPECT_TRUE(err.starts_with(c.err_start)) << err;
    EXPECT_EQ(out.empty(), c.out_start.empty()) << out;
    EXPECT_EQ(err.empty(), c.err_start.empty()) << err;
    EXPECT_EQ((out + err).find("VELTRANE CORE ENGINE"), std::string::npos);
    EXPECT_EQ((out + err).find("[SYS]"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(engine.workdir() + "/configs"));
  }
}

TEST(StartUp, ProxyPortTakenIsFatal) {
  // Hold 127.0.0.1:1080 ourselves (this namespace is the test's own).
  const Listener holder = Occupy(1080);

  Engine engine(Engine::Options{.wait_ready = false});
  EXPECT_EQ(engine.Wait(), 1);
  const std::string err = engine.Stderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[FATAL\] Proxy server failed: )"
                      R"(listen tcp 127\.0\.0\.1:1080: bind: address already in use\n)")))
      << err;
  EXPECT_EQ(engine.Stdout().find("Shutdown signal received"), std::string::npos);
  Close(holder.fd);
}

// A node file holding a password earns a warning while group or others may read it, as they may
// read the file the engine creates (0644); the line never holds the password.
TEST(StartUp, PasswordInANodeFileOthersMayReadIsWarnedAbout) {
  struct Case {
    std::string nodes;
    mode_t mode;
    bool warned;
  };
  const Case kCases[] = {
      {R"([{"ID":"a","Username":"u","Password":"pw-1"}])", 0644, true},
      {R"([{"ID":"a"},{"ID":"b","password":"pw-2"}])", 0640, true},
      {R"([{"ID":"a","Password":12345}])", 0604, true},
      {R"([{"ID":"a","Username":"u","Password":"pw-3"}])", 0600, false},
      {R"([{"ID":"a","Username":"u","Password":""}])", 0644, false},
  };
  const std::string warning =
      "[WARN] configs/nodes.json holds a password and is readable by group or others (chmod 600 "
      "configs/nodes.json)\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nodes);
    char tmpl[] = "/tmp/vt-nodes-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir + "/configs");
    const std::string path = dir + "/configs/nodes.json";
    std::ofstream(path) << c.nodes;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    {
      Engine engine(Engine::Options{.workdir = dir});
      const std::string out = engine.Stdout();
      EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
      EXPECT_NE(out.find("[MESH] Loaded "), std::string::npos) << out;
      EXPECT_EQ(out.find("pw-"), std::string::npos) << out;
      EXPECT_EQ(engine.Stderr().find("pw-"), std::string::npos);
    }
    std::filesystem::remove_all(dir);
  }
}

// A node file that is not a file once held start-up for ever (a FIFO) or ended it (/dev/zero);
// a configs link had root create the default file where it pointed. Each now starts on the
// default nodes and serves, the line says why, and nothing is written outside.
TEST(StartUp, NodeFileThatIsNoFileStartsOnTheDefaults) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& outside)> plant;
    std::string line;
  };
  const Case kCases[] = {
      {"FIFO",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directory(dir + "/configs");
         ASSERT_EQ(::mkfifo((dir + "/configs/nodes.json").c_str(), 0644), 0);
       },
       "[WARN] configs/nodes.json is a FIFO, not a regular file; using the default nodes.\n"},
      {"link to /dev/zero",
       [](const std::string& dir, const std::string&) {
         std::filesystem::create_directory(dir + "/configs");
         std::filesystem::create_symlink("/dev/zero", dir + "/configs/nodes.json");
       },
       "[WARN] configs/nodes.json is a device, not a regular file; using the default nodes.\n"},
      {"configs a link to another directory",
       [](const std::string& dir, const std::string& outside) {
         std::filesystem::create_directory_symlink(outside, dir + "/configs");
       },
       "[WARN] configs/nodes.json missing. Creating default...\n"
       "[WARN] Not creating configs/nodes.json: configs is not a directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/vt-nodefile-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string outside = dir + ".outside";
    std::filesystem::create_directory(outside);
    c.plant(dir, outside);
    Engine::Options options;
    options.workdir = dir;
    {
      Engine engine(options);
      const std::string out = engine.Stdout();
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      EXPECT_NE(out.find("[MESH] Loaded 4 nodes into routing registry.\n"), std::string::npos)
          << out;
      int fd = Connect(1080);
      EXPECT_GE(fd, 0);
      Close(fd);
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    std::filesystem::remove_all(outside);
    std::filesystem::remove_all(dir);
  }
}

TEST(StartUp, SignalBeforeSubscriptionEndsAtOnce) {
  // The engine blocks writing its first banner line into a full pipe; a SIGINT then must end it
  // the ordinary way (killed by the signal), with no shutdown steps.
  Engine engine(Engine::Options{.hold_stdout = true, .wait_ready = false});
  std::this_thread::sleep_for(milliseconds(300));
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.Wait(), 128 + SIGINT);
  EXPECT_EQ(engine.Stdout().find("[SYS]"), std::string::npos);
}

TEST(StartUp, RunsOnWhenItsConsoleHasNoReader) {
  // Standard output is a pipe whose reader has gone: every console line fails to be written, and
  // the engine must carry on serving rather than die of the broken pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  char dir[] = "/tmp/vt-console-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string bin = EngineBinary();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir) != 0) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[0]);
  ::close(out[1]);
  bool serving = false;
  for (int i = 0; i < 1000 && !serving; ++i) {
    int fd = Connect(1080);
    serving = fd >= 0;
    if (serving)
      Close(fd);
    else
      ::usleep(10000);
  }
  int status = 0;
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  ::kill(pid, SIGKILL);
  if (ended == 0) ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(serving);
  EXPECT_EQ(ended, 0) << "the engine ended, status " << status;
}

}  // namespace
}  // namespace veltrane::testing
