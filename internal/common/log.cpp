#include "internal/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace veltrane {
namespace {

// One write(2) for the whole line; a short write (a pipe that is nearly full) writes the rest.
void WriteLine(int fd, std::string_view prefix, std::string_view line) {
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out.append(prefix).append(line).push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void consoleLog(std::string_view line) { WriteLine(STDOUT_FILENO, {}, line); }

std::string ErrorLogPrefix(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void errorLog(std::string_view line) {
  WriteLine(STDERR_FILENO, ErrorLogPrefix(std::time(nullptr)), line);
}

}  // namespace veltrane
