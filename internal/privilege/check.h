// The root-privilege gate that start-up passes before creating anything.
#pragma once

#include <string>

namespace veltrane::privilege {

// The refusal text: a line feed, then a boxed message of nine lines with no final line feed.
// The same object on every call; built before main runs.
const std::string& ErrInsufficientPrivileges();

// Returns nullptr when the process's real user ID is 0, otherwise the refusal text. Only the real
// user ID counts: a set-user-ID executable started by an ordinary user is refused. Asks the system
// on every call. Thread-safe.
const std::string* EnsurePrivileged();

// The test EnsurePrivileged applies, split out so both outcomes can be tested.
bool IsPrivileged(unsigned real_uid);

}  // namespace veltrane::privilege
