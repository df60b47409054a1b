// Which destinations are this machine: in route mode they are dialled directly, since a node
// cannot reach them (its loopback is its own) and nothing on the way leaves the machine.
#pragma once

#include <string_view>

namespace veltrane::control {

// True when `host` (a destination's host as a client gave it: an IP literal without brackets, or
// a name) names this machine: an IPv4 address in 127.0.0.0/8, ::1, an IPv4-mapped IPv6 address
// in ::ffff:127.0.0.0/104, 0.0.0.0 or ::, or the name localhost or a name under .localhost, in
// any letter case, with or without one final dot. Every byte of `host` counts: a host holding a
// zero byte is never local, whatever precedes it. Empty is not local.
bool StaysLocal(std::string_view host);

// True when `host` is one of the names that StaysLocal accepts (localhost, *.localhost); such a
// name means the loopback addresses and is never given to a resolver.
bool IsLocalhostName(std::string_view host);

}  // namespace veltrane::control
