// Opening listening sockets for the engine's two servers.
#pragma once

#include <string>

#include "internal/common/net.h"

namespace veltrane {

// Opens `acceptor` on `endpoint` with address reuse and the system's largest backlog. Returns ""
// on success, otherwise `prefix` followed by the failed step and its cause
// ("listen tcp 127.0.0.1:1080: bind: address already in use").
std::string OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                         const std::string& prefix);

}  // namespace veltrane
