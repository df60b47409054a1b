// Opening listening sockets, and system error texts, for the engine's two servers.
#pragma once

#include <string>

#include "internal/common/net.h"

namespace veltrane {

// The text of a system error the way the engine prints it: "connection refused",
// "address already in use", ... (the C library's text with a lower-case first letter).
std::string ErrnoText(const error_code& ec);

// Opens `acceptor` on `endpoint` with address reuse and the system's largest backlog. Returns ""
// on success, otherwise `prefix` followed by the failed step and its cause
// ("listen tcp 127.0.0.1:1080: bind: address already in use").
std::string OpenListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                         const std::string& prefix);

// A byte as two lower-case hexadecimal digits.
std::string HexByte(uint8_t b);

}  // namespace veltrane
