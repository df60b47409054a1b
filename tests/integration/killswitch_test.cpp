// The engine's kill switch: it watches with an always-up check, so it never touches the firewall,
// and its stop, the first shutdown step, reports the (empty) restore.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/integration/harness.h"

namespace veltrane::testing {
namespace {

TEST(KillSwitch, ShutdownRestoresWithoutRunningIptables) {
  // A stand-in iptables first on the engine's PATH leaves a mark whenever it runs.
  char tmpl[] = "/tmp/killswitch-engine-XXXXXX";
  const std::string bin = ::mkdtemp(tmpl);
  const std::string calls = bin + "/calls";
  {
    std::ofstream script(bin + "/iptables");
    script << "#!/bin/sh\necho \"$*\" >>'" << calls << "'\n";
  }
  ::chmod((bin + "/iptables").c_str(), 0755);

  Engine::Options options;
  options.path_prefix = bin;
  Engine engine(options);
  // Let at least one check period (5 s) pass, so the monitor's loop has run.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.Wait(), 0);

  const std::string out = engine.Stdout();
  const std::string shutdown =
      "\n\n[SYS] Shutdown signal received. Initiating zero-trace purge...\n";
  const std::string restored = "\n[KILLSWITCH] Firewall routing restored.\n";
  auto at = out.find(shutdown);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(restored, at + shutdown.size() - 1), std::string::npos) << out;
  size_t lines = 0;
  for (size_t i = out.find("[KILLSWITCH]"); i != std::string::npos;
       i = out.find("[KILLSWITCH]", i + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_FALSE(std::filesystem::exists(calls)) << "iptables ran";
  std::filesystem::remove_all(bin);
}

}  // namespace
}  // namespace veltrane::testing
