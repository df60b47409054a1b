// Built-in addresses of the default node list, shared with the components that name the same
// hosts (the control API's fallback connect label, the kill switch's lockdown target).
#pragma once

namespace veltrane::mesh {

// Default node 1: a public SSH-tunnel service. Also the host inside the control API's fallback
// connect label.
inline constexpr char kDefaultHost1[] = "serveo.net";
// Default nodes 2 to 4: three well-known public DNS resolvers.
inline constexpr char kDefaultHost2[] = "9.9.9.9";
inline constexpr char kDefaultHost3[] = "8.8.8.8";
inline constexpr char kDefaultHost4[] = "1.1.1.1";

// The kill switch's lockdown target: the resolver of default node 3.
inline constexpr const char* kKillSwitchTarget = kDefaultHost3;

}  // namespace veltrane::mesh
