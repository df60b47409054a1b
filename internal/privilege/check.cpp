/*
 * Holds the refusal text as a namespace-scope string, built during static initialization, and
 * returns that one object by reference. IsPrivileged accepts only user ID 0, so values such as 1
 * or 65534 are refused.
 */
#include "internal/privilege/check.h"

namespace veltrane::privilege {
namespace {

const std::string kRefusal =
    "\n"
    "╔══════════════════════════════════════════════════════════════╗\n"
    "║  ✗ VELTRANE — INSUFFICIENT PRIVILEGES                       ║\n"
    "║                                                              ║\n"
    "║  This binary requires elevated permissions to manipulate     ║\n"
    "║  network interfaces, routing tables, and firewall rules.     ║\n"
    "║                                                              ║\n"
    "║  Linux/macOS : Run with sudo or as root                      ║\n"
    "║  Windows     : Run as Administrator                          ║\n"
    "╚══════════════════════════════════════════════════════════════╝";

}  // namespace

const std::string& ErrInsufficientPrivileges() { return kRefusal; }

bool IsPrivileged(unsigned real_uid) { return real_uid == 0; }

}  // namespace veltrane::privilege
