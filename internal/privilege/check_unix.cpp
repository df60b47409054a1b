/*
 * Applies IsPrivileged to getuid's real user ID and returns the shared refusal text otherwise.
 */
#include <unistd.h>

#include "internal/privilege/check.h"

namespace veltrane::privilege {

const std::string* EnsurePrivileged() {
  if (IsPrivileged(::getuid())) return nullptr;
  return &ErrInsufficientPrivileges();
}

}  // namespace veltrane::privilege
