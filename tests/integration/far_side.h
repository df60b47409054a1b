// A second network namespace behind a veth pair, inside the test's own namespace: its addresses
// are off this machine as far as the engine can tell (traffic to them leaves through a real
// interface, not loopback), yet nothing ever leaves the test's namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/killswitch/testing.h"

namespace veltrane::testing {

// The near side (this namespace, interface vtk0) has 10.203.0.1, 10.203.0.11 to 10.203.0.13 (for
// programs that must leave from an address of their own) and fd00:203::1; the far side has
// 10.203.0.2 to 10.203.0.9 and fd00:203::3.
class FarSide {
 public:
  FarSide() : name_("vt-far-" + std::to_string(::getpid())) {
    const std::string ns = " netns " + name_;
    const std::string far = " && ip -n " + name_ + " ";
    std::string script = "ip netns add " + name_ + " && ip link add vtk0 type veth peer name vtk1" +
                         ns + " && ip addr add 10.203.0.1/24 dev vtk0 && ip link set vtk0 up" +
                         far + "link set lo up";
    for (const char* a : {"10.203.0.11", "10.203.0.12", "10.203.0.13"}) {
      script += std::string(" && ip addr add ") + a + "/24 dev vtk0";
    }
    for (int i = 2; i <= 9; ++i) {
      script += far + "addr add 10.203.0." + std::to_string(i) + "/24 dev vtk1";
    }
    script += far + "link set vtk1 up && ip addr add fd00:203::1/64 dev vtk0 nodad" + far +
              "addr add fd00:203::3/64 dev vtk1 nodad";
    ok_ = ::system(script.c_str()) == 0;
  }
  // The pair goes first and at once: a namespace is torn down in the background, and the next
  // FarSide needs the interface names again.
  ~FarSide() {
    ::system(("ip link del vtk0 2>/dev/null; ip netns del " + name_ + " 2>/dev/null").c_str());
  }
  FarSide(const FarSide&) = delete;
  FarSide& operator=(const FarSide&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs `fn` on a thread inside the far namespace and waits for it. Sockets it makes, and threads
  // it starts (a Server's), live there.
  template <class Fn>
  void Run(Fn&& fn) {
    std::thread([&] {
      int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      std::forward<Fn>(fn)();
    }).join();
  }

  // A listening socket on the far side (-1 on failure); port 0 takes any free one.
  int Listen(const char* address, uint16_t port) {
    int fd = -1;
    Run([&] { fd = killswitch::testing::ListenTCP(address, port); });
    return fd;
  }

  // `argv` run inside the far namespace (through `ip netns exec`).
  std::vector<std::string> Command(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace veltrane::testing
