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

LineWriter::LineWriter(int fd, std::chrono::microseconds delay, size_t max_queued)
    : fd_(fd), delay_(delay), max_queued_(max_queued), thread_([this] { Run(); }) {}

LineWriter::~LineWriter() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LineWriter::Write(std::string_view prefix, std::string_view line) {
  bool wake;
  {
    MutexLock lock(mu_);
    const size_t size = prefix.size() + line.size() + 1;
    if (queued_.size() + size > max_queued_) {
      // Reported by the helper where the gap begins; it may be asleep if the line alone is too
      // long.
      if (dropped_++ == 0) gap_at_ = queued_.size();
    } else {
      queued_.append(prefix).append(line).push_back('\n');
      taken_ += size;
    }
    wake = sleeping_;
    sleeping_ = false;
  }
  if (wake) wake_.notify_one();
}

bool LineWriter::Flush(std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  const uint64_t target = taken_;
  if (done_ >= target) return true;
  flush_ = true;
  sleeping_ = false;
  wake_.notify_one();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done_ < target) {
    if (!lock.WaitUntil(written_, deadline)) return done_ >= target;
  }
  return true;
}

size_t LineWriter::Queued() {
  MutexLock lock(mu_);
  return queued_.size();
}

void LineWriter::Run() {
  MutexLock lock(mu_);
  for (;;) {
    // Set again before every wait: a Write that woke the thread cleared it.
    while (queued_.empty() && dropped_ == 0 && !closing_) {
      sleeping_ = true;
      lock.Wait(wake_);
    }
    sleeping_ = false;
    if (queued_.empty() && dropped_ == 0) return;  // closing, nothing left
    // Write a batch at the end of each window for as long as lines keep coming, so a busy
    // process's loggers never have to wake this thread; sleep after a window without lines.
    for (;;) {
      const auto window_end = std::chrono::steady_clock::now() + delay_;
      while (!flush_ && !closing_ && lock.WaitUntil(wake_, window_end)) {
      }
      flush_ = false;
      if (queued_.empty() && dropped_ == 0) break;
      std::string batch;
      batch.swap(queued_);
      if (dropped_ > 0) {
        batch.insert(gap_at_, DroppedLinesLine(dropped_) + "\n");
        dropped_ = 0;
      }
      const uint64_t upto = taken_;
      lock.Unlock();
      WriteAll(fd_, batch);
      batch = std::string();
      lock.Lock();
      done_ = upto;
      written_.notify_all();
      if (closing_ && queued_.empty() && dropped_ == 0) return;
    }
  }
}

std::string DroppedLinesLine(uint64_t count) {
  return "[WARN] Console output stalled: " + std::to_string(count) + " lines dropped";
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
  Console().Flush(std::chrono::milliseconds(100));
  std::string out = ErrorLogPrefix(std::time(nullptr));
  out.append(line).push_back('\n');
  WriteAll(STDERR_FILENO, out);
}

}  // namespace veltrane
