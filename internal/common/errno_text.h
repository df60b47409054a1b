// System error texts the way the engine prints them.
#pragma once

#include <string>

#include "internal/common/net.h"

namespace veltrane {

// The text of a system error: "connection refused", "address already in use", ... (the C
// library's text with a lower-case first letter).
std::string ErrnoText(const error_code& ec);

}  // namespace veltrane
