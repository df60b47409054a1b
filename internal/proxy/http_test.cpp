/*
 * Checks the exact lengths of the three fixed replies, and which destination ConnectDestination
 * takes from authority and origin-form targets.
 */
#include "internal/proxy/http.h"

#include <gtest/gtest.h>

namespace veltrane::proxy {
namespace {

TEST(HTTPReplies, ExactLengths) {
  EXPECT_EQ(kHTTPEstablished.size(), 39u);
  EXPECT_EQ(kHTTPBadGateway.size(), 28u);
  EXPECT_EQ(kHTTPMethodNotAllowed.size(), 35u);
}

TEST(ConnectDestination, AuthorityOrHostHeader) {
  struct Case {
    const char* target;
    const char* host;
    const char* want;
  };
  const Case kCases[] = {
      {"example.test:443", "", "example.test:443"},
      {"[::1]:8080", "", "[::1]:8080"},
      {"127.0.0.1", "", "127.0.0.1"},  // no port added: the dial fails later
      {"user@example.test:22", "", "example.test:22"},
      {"/", "example.test:80", "example.test:80"},
      {"/path", "", ""},
  };
  for (const auto& c : kCases) {
    ConnectTarget t = ConnectDestination(c.target, c.host);
    EXPECT_EQ(t.error, "") << c.target;
    EXPECT_EQ(t.destination, c.want) << c.target;
  }
  // A space is not allowed in a URL host, so parsing fails and error is non-empty.
  EXPECT_NE(ConnectDestination("bad host:80", "").error, "");
}

}  // namespace
}  // namespace veltrane::proxy
