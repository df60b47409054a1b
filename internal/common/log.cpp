#include "internal/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "internal/common/fd.h"

namespace veltrane {
namespace {

// The console's writer. Never destroyed: io threads may log while the process ends.
LineWriter& Console() {
  static LineWriter* console = [] {
    auto* w = new LineWriter(STDOUT_FILENO);
    std::atexit(FlushLogs);
    return w;
  }();
  return *console;
}

}  // namespace

LineWriter::LineWriter(int fd, std::chrono::microseconds delay)
    : fd_(fd), delay_(delay), thread_([this] { Run(); }) {}

LineWriter::~LineWriter() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
  Flush();
}

void LineWriter::Write(std::string_view prefix, std::string_view line) {
  bool wake;
  {
    MutexLock lock(mu_);
    queued_.append(prefix).append(line).push_back('\n');
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) wake_.notify_one();
}

void LineWriter::Flush() {
  MutexLock writing(write_mu_);
  WriteQueued();
}

void LineWriter::WriteQueued() {
  std::string batch;
  {
    MutexLock lock(mu_);
    batch.swap(queued_);
  }
  WriteAll(fd_, batch);
}

void LineWriter::Run() {
  MutexLock lock(mu_);
  for (;;) {
    // Set again before every wait: a Write that woke the thread cleared it, and the queue may
    // have been flushed by someone else before the thread ran.
    while (queued_.empty() && !closing_) {
      sleeping_ = true;
      lock.Wait(wake_);
    }
    sleeping_ = false;
    // Write a batch at the end of each window for as long as lines keep coming, so a busy
    // process's loggers never have to wake this thread; sleep after a window without lines.
    for (;;) {
      const auto window_end = std::chrono::steady_clock::now() + delay_;
      while (!closing_ && lock.WaitUntil(wake_, window_end)) {
      }
      if (closing_) return;
      if (queued_.empty()) break;
      lock.Unlock();
      Flush();
      lock.Lock();
    }
  }
}

void consoleLog(std::string_view line) { Console().Write({}, line); }

void FlushLogs() { Console().Flush(); }

std::string ErrorLogPrefix(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void errorLog(std::string_view line) {
  FlushLogs();
  std::string out = ErrorLogPrefix(std::time(nullptr));
  out.append(line).push_back('\n');
  WriteAll(STDERR_FILENO, out);
}

}  // namespace veltrane
