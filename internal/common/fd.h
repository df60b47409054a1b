// Whole writes to a file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace veltrane {

// Writes all of `data` to `fd`, however many writes that takes (a pipe that is nearly full takes
// a part at a time); a write interrupted by a signal is tried again. False on a write error, with
// the bytes before it written.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace veltrane
