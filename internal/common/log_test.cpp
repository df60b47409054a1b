#include "internal/common/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
    FlushLogs();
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

// Reads everything written to `fd` until `want` bytes have arrived or nothing more comes for
// `quiet`.
std::string ReadFor(int fd, size_t want, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(LineWriter, KeepsEachThreadsLinesWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 4, kLines = 2000;
  std::string out;
  // A reader keeps the pipe drained while the writers run, so full pipes show up as short writes.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  {
    LineWriter writer(fds[1], std::chrono::microseconds(200));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) {
          writer.Write("[T" + std::to_string(t) + "] ",
                       std::to_string(i) + std::string(i % 300, 'x'));
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the destructor writes what is left
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size(); ++lines) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "last line cut short";
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    int t = -1, i = -1, rest = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "[T%d] %d%n", &t, &i, &rest), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << "out of order: " << line;
    EXPECT_EQ(line.substr(rest), std::string(i % 300, 'x')) << "mixed with another line: " << line;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST(LineWriter, LinesReachTheDescriptorWithoutAFlush) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineWriter writer(fds[1]);
  for (const char* line : {"first", "second"}) {
    writer.Write("", line);
    // Generous: the bound is about a millisecond, but a loaded machine may hold the thread back.
    EXPECT_EQ(ReadFor(fds[0], std::strlen(line) + 1, std::chrono::seconds(10)),
              std::string(line) + "\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineWriter, KeepsWritingAfterAFlushEmptiedTheQueueItWasWokenFor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineWriter writer(fds[1]);
  // A flush right after the line that wakes the sleeping helper thread leaves it nothing to write
  // when it runs; later lines must still wake it.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the helper goes back to sleep
    writer.Write("", "flushed");
    writer.Flush();
    ASSERT_EQ(ReadFor(fds[0], 8, std::chrono::seconds(10)), "flushed\n");
  }
  writer.Write("", "later");
  EXPECT_EQ(ReadFor(fds[0], 6, std::chrono::seconds(10)), "later\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineWriter, FlushWritesEverythingBeforeItReturns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The helper thread would hold these lines for an hour: only Flush can have written them.
  LineWriter writer(fds[1], std::chrono::hours(1));
  writer.Write("a ", "1");
  writer.Write("b ", "2");
  writer.Flush();
  EXPECT_EQ(ReadFor(fds[0], 8, std::chrono::milliseconds(0)), "a 1\nb 2\n");
  writer.Write("c ", "3");
  writer.Flush();
  EXPECT_EQ(ReadFor(fds[0], 4, std::chrono::milliseconds(0)), "c 3\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// A descriptor nobody reads (a paused terminal, a stalled pipe) must neither grow the queue without
// bound nor block a logger; when it is read again, one line counts what was dropped and logging
// goes on.
TEST(LineWriter, StalledDescriptorKeepsTheQueueBoundedAndCountsDroppedLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr size_t kBound = 1 << 20;
  LineWriter writer(fds[1], std::chrono::milliseconds(1), kBound);
  const std::string method(60000, 'M');
  size_t most = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    writer.Write("[HTTP] Unsupported method: ", method);
    most = std::max(most, writer.Queued());
  }
  EXPECT_LE(most, kBound);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << "Write blocked";
  EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(200)));  // bounded wait on a stalled console

  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  writer.Write("", "after");
  EXPECT_TRUE(writer.Flush(std::chrono::seconds(20)));
  ::close(fds[1]);  // the writer's thread no longer writes: everything queued is out
  reader.join();
  ::close(fds[0]);
  size_t whole = 0;
  for (size_t pos = 0;
       (pos = out.find("[HTTP] Unsupported method: " + method + "\n", pos)) != std::string::npos;
       pos += method.size()) {
    ++whole;
  }
  const std::string dropped = DroppedLinesLine(1000 - whole) + "\n";
  EXPECT_NE(out.find(dropped), std::string::npos) << whole << " lines came through";
  EXPECT_TRUE(out.ends_with(dropped + "after\n")) << "the count is not where the gap is";
  EXPECT_LT(whole, 1000u);
  EXPECT_EQ(out.size(), whole * (27 + method.size() + 1) + dropped.size() + 6) << "a line was cut";
}

TEST(ErrorLog, PrefixIsLocalDateAndTime) {
  std::string p = ErrorLogPrefix(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

}  // namespace
}  // namespace veltrane
