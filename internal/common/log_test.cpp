#include "internal/common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane {
namespace {

// Redirects standard output into a pipe for the lifetime of the object.
class CapturedStdout {
 public:
  CapturedStdout() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  ~CapturedStdout() { Restore(); }
  std::string Finish() {
    Restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    ::close(fds_[0]);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[1]);
    saved_ = -1;
  }
  int fds_[2]{-1, -1};
  int saved_ = -1;
};

TEST(ConsoleLog, LinesFromManyThreadsNeverInterleave) {
  CapturedStdout cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::string line = "[TEST] " + std::string(200, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) consoleLog(line);
    });
  }
  for (auto& th : threads) th.join();
  std::string out = cap.Finish();
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    ASSERT_EQ(line.size(), 207u);
    EXPECT_EQ(line.find_first_not_of(line[7], 7), std::string::npos) << line;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(ErrorLog, PrefixIsLocalDateAndTime) {
  std::string p = ErrorLogPrefix(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

}  // namespace
}  // namespace veltrane
