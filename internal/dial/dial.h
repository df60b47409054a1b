// Dialling a destination named by "host:port", shared by every handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/net.h"

namespace veltrane::dial {

using Duration = std::chrono::steady_clock::duration;

// A "host:port" text split the way the engine's peers write it: "[v6]:port", "host:port", ":port"
// (empty host). On failure `error` holds the reason ("missing port in address", ...).
struct HostPort {
  std::string host;
  std::string port;
  std::string error;
};
HostPort SplitHostPort(std::string_view address);

// Whether `host` can never name a destination: it holds a zero byte, another control byte (below
// 0x20) or 0x7f. Such a name is refused before any dial, direct or through a node, as a name that
// does not resolve; a C-string parser or resolver would read only part of it, and a node would
// be sent something else than the client asked for. Underscores and UTF-8 bytes are names.
bool UnusableName(std::string_view host);

// The error of a dial to a name refused by UnusableName: "dial tcp: lookup <host>: no such host",
// the host's control bytes escaped.
std::string UnusableNameError(std::string_view host);

// A node's port as a number a connection can be made to: 1 to 65535. Nothing for any other value
// (a node file or a custom node may hold one; no tunnel through it can be opened).
std::optional<uint16_t> UsablePort(int64_t port);

struct DialResult {
  tcp::socket socket;      // Connected and tuned (TuneSocket) when `error` is empty.
  std::string error;       // "dial tcp 127.0.0.1:9: connect: connection refused", ...
  bool timed_out = false;  // The deadline expired before any attempt succeeded.
  bool ok() const { return error.empty(); }
};

// Connects to `address` ("host:port"). One deadline, `timeout`, covers name resolution and
// connection set-up together. Names go to the system resolver (getaddrinfo: /etc/hosts, then DNS
// as /etc/resolv.conf says) on a pool of helper threads that grows with the lookups under way, so
// a slow lookup delays nobody else however many there are; callers asking for a name already being
// looked up share that lookup's answer. An empty host means this machine; a host or port with a
// zero byte is refused ("no such host"), never cut short. When a name has several
// addresses, a new attempt starts every 250 ms while the earlier ones are still pending (or at
// once when they have failed); the first to connect wins. On failure the error text names the
// first attempt's cause. The executor's io_context must outlive the call by the longest name lookup
// (a lookup cannot be cancelled once begun: one abandoned at the deadline finishes on its own; one
// still waiting for a thread is skipped). Must run on a
// strand or single-threaded executor: the returned socket uses the calling coroutine's executor.
net::awaitable<DialResult> Dial(std::string_view address, Duration timeout);

// Attempts connections to `endpoints` in order, starting the next one 250 ms after the previous
// (or at once when every started one has failed), until one connects or `deadline` passes. The
// building block of Dial; every attempt's socket is tuned (TuneSocket) before it connects.
net::awaitable<DialResult> ConnectFirst(const std::vector<tcp::endpoint>& endpoints,
                                        std::chrono::steady_clock::time_point deadline);

// Blocking system lookup of `host` (getaddrinfo), for the lookup pool; exposed for tests.
// Returns the addresses in the resolver's order, or an error text such as "no such host".
struct Lookup {
  std::vector<net::ip::address> addresses;
  std::string error;
};
Lookup LookupHost(const std::string& host);

// Orders addresses for connection attempts: families alternate, starting with the first one's.
std::vector<net::ip::address> InterleaveFamilies(const std::vector<net::ip::address>& addresses);

}  // namespace veltrane::dial
