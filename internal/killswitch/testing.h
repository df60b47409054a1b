// Helpers for the kill-switch tests, which drive the real iptables. They refuse to run in the
// machine's own network namespace: the tests change the OUTPUT chain, which must never be the
// host's. ctest runs them through scripts/netns-run.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::killswitch::testing {

// True when the process's network namespace holds no interface but loopback, as the fresh
// namespace of scripts/netns-run does; the machine's own namespace has real interfaces.
inline bool InOwnNetworkNamespace() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int interfaces = 0;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // two header lines
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name != "lo:") return false;
    ++interfaces;
  }
  return interfaces == 1;
}

// Output of a shell command line (test-side only).
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// `iptables -S OUTPUT` (or ip6tables') through the real program: the chain's policy and rules,
// one a line.
inline std::string OutputChain(const std::string& iptables) {
  return Shell(iptables + " -S OUTPUT 2>&1");
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fills `s` with address:port (an IPv6 address, else IPv4) and returns the length to pass with it.
inline socklen_t SocketAddress(const std::string& address, uint16_t port, sockaddr_storage* s) {
  *s = {};
  if (auto* a6 = reinterpret_cast<sockaddr_in6*>(s);
      ::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    return sizeof *a6;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(s);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
  return sizeof *a;
}

// A listening TCP socket on address:port (an IPv4 or IPv6 address; port 0: any free one), -1 on
// failure. Its backlog is deep because health checks connect to it and leave without being
// accepted.
inline int ListenTCP(const char* address, uint16_t port) {
  sockaddr_storage s{};
  const socklen_t len = SocketAddress(address, port, &s);
  int fd = ::socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

// A fresh directory under /tmp, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/killswitch-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary directory put first on PATH while the object lives, holding a stand-in `program`
// that appends its arguments to a log, exits with `fail_status` when its arguments are exactly
// `fail_args`, and otherwise runs the real program (or, with `real` empty, exits 0).
class StandIn {
 public:
  StandIn(const std::string& real, const std::string& fail_args = "", int fail_status = 1,
          const std::string& program = "iptables") {
    char tmpl[] = "/tmp/killswitch-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/calls";
    std::ofstream script(dir_ + "/" + program);
    script << "#!/bin/sh\n"
           << "echo \"$*\" >>'" << log_ << "'\n"
           << "[ \"$*\" = '" << fail_args << "' ] && exit " << fail_status << "\n"
           << (real.empty() ? "exit 0\n" : "exec '" + real + "' \"$@\"\n");
    script.close();
    ::chmod((dir_ + "/" + program).c_str(), 0755);
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + saved_path_).c_str(), 1);
  }
  ~StandIn() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The argument lists the stand-in was called with, in order.
  std::vector<std::string> Calls() const { return ReadLines(log_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, log_, saved_path_;
};

// Puts an empty directory alone on PATH while the object lives: no iptables can be found.
class NoPrograms {
 public:
  NoPrograms() {
    char tmpl[] = "/tmp/killswitch-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* path = ::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~NoPrograms() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_, saved_path_;
};

// Base fixture: makes sure the test runs in a namespace of its own, finds the real iptables and
// ip6tables and gives every test the fresh chains "-P OUTPUT ACCEPT" with no rules.
class IptablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InOwnNetworkNamespace())
        << "these tests change the OUTPUT chain; run them through scripts/netns-run";
    for (auto [program, path] : {std::pair{"iptables", &iptables_}, {"ip6tables", &ip6tables_}}) {
      *path = Shell(std::string("command -v ") + program);
      while (!path->empty() && path->back() == '\n') path->pop_back();
      ASSERT_FALSE(path->empty()) << program << " is not installed";
    }
    Reset();
  }
  void TearDown() override {
    if (InOwnNetworkNamespace()) Reset();
  }
  void Reset() {
    for (const auto& program : {iptables_, ip6tables_}) {
      Shell(program + " -P OUTPUT ACCEPT && " + program + " -F OUTPUT");
      ASSERT_EQ(OutputChain(program), "-P OUTPUT ACCEPT\n") << program;
    }
  }
  // Runs the real iptables with `args` (a shell word list), for setting a chain up.
  void Iptables(const std::string& args) {
    ASSERT_EQ(::system((iptables_ + " " + args).c_str()), 0) << args;
  }
  void Ip6tables(const std::string& args) {
    ASSERT_EQ(::system((ip6tables_ + " " + args).c_str()), 0) << args;
  }
  std::string Chain() const { return OutputChain(iptables_); }
  std::string Chain6() const { return OutputChain(ip6tables_); }

  std::string iptables_, ip6tables_;
};

}  // namespace veltrane::killswitch::testing
