/*
 * Table tests of StaysLocal over the loopback range edges, unspecified addresses, IPv4-mapped
 * forms, forms the strict parser refuses, localhost names, and hosts holding a zero byte. A second
 * test checks which hosts IsLocalhostName lets skip the resolver.
 */
#include "internal/control/local.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::control {
namespace {

using namespace std::string_literals;

TEST(StaysLocal, LoopbackAddressesAndLocalhostNames) {
  struct Case {
    std::string host;
    bool local;
  };
  // The zero-byte entries use the s suffix so the std::string keeps the bytes after the zero; a
  // plain literal would end at it.
  const Case kCases[] = {
      // 127.0.0.0/8 and its edges.
      {"126.255.255.255", false},
      {"127.0.0.0", true},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.0", false},
      // The unspecified addresses reach this machine; nothing else near them does.
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"::1%lo", true},
      // IPv4-mapped: ::ffff:127.0.0.0/104 only.
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.255.255.255", true},
      {"::FFFF:7f00:1", true},
      {"::ffff:126.255.255.255", false},
      {"::ffff:128.0.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"10.0.0.1", false},
      {"fe80::1", false},
      // Forms the strict address parser does not take are names, and not local ones.
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"2130706433", false},
      {"127.0.0.01", false},
      {"[::1]", false},
      {" 127.0.0.1", false},
      // Names.
      {"localhost", true},
      {"LOCALHOST.", true},
      {"LocalHost", true},
      {"a.localhost", true},
      {"a.localhost.", true},
      {"b.a.LOCALHOST", true},
      {"localhost..", false},
      {".localhost", false},
      {"xlocalhost", false},
      {"localhost.com", false},
      {"localhost.localdomain", false},
      {"localhos", false},
      {"example.com", false},
      {".", false},
      {"", false},
      // A zero byte never ends the host early.
      {"127.0.0.1\0.x"s, false},
      {"localhost\0.example.com"s, false},
      {"a\0.localhost"s, false},
      {"::1\0"s, false},
      {"\0"s, false},
  };
  for (const Case& c : kCases) {
    // The size is printed because a host holding a zero byte prints short, and the size tells such
    // cases apart.
    EXPECT_EQ(StaysLocal(c.host), c.local) << "\"" << c.host << "\" (" << c.host.size() << ")";
  }
}

// Loopback literals are local but are not names, so only the textual localhost forms return true
// here.
TEST(StaysLocal, OnlyLocalhostNamesSkipTheResolver) {
  for (const std::string host : {"localhost"s, "LOCALHOST."s, "a.localhost"s}) {
    EXPECT_TRUE(IsLocalhostName(host)) << host;
  }
  for (const std::string host :
       {"127.0.0.1"s, "::1"s, "0.0.0.0"s, "xlocalhost"s, "a\0.localhost"s}) {
    EXPECT_FALSE(IsLocalhostName(host)) << host;
  }
}

}  // namespace
}  // namespace veltrane::control
